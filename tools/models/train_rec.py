"""Train the recogniser on the pre-rendered crops (gen_data.py rec).

    train_rec.py STEPS [INIT [GROUP]]
                             batches of 128 under a warm-up and cosine schedule,
                             writing work/rec.pt every 500 steps and at the end;
                             INIT continues from those weights (a .pt checkpoint or
                             an exported recogniser file); the crops of
                             GROUP, if named, are drawn twice as often
Per-step targets: the plate's characters, then the end class; the steps after
the end are not trained, because decoding stops at the end class.
"""

from __future__ import annotations

import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

from common import GROUPS, SEED, WORK, encode, threads
from nets import Recogniser
from trainloop import Steps, optimise, start_from

BATCH = 128


def main():
    total = int(sys.argv[1])
    torch.set_num_threads(threads())
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    x = np.load(WORK / "rec_x.npy", mmap_mode="r")
    labels = json.loads((WORK / "rec_y.json").read_text())
    y = np.array([encode(t) for t in labels], np.int64)
    pool = np.arange(len(labels))
    if len(sys.argv) > 3:
        pool = np.concatenate([pool, pool[pool % len(GROUPS) == GROUPS.index(sys.argv[3])]])
    n = len(pool)
    model = Recogniser()
    init = sys.argv[2] if len(sys.argv) > 2 else None
    peak, warm = start_from(model, init, fresh=(1.5e-3, 300), tuned=(5e-4, 50))
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=0.02)
    steps = Steps(model, opt, "rec", total, peak, warm, report=100, every=500)
    order = pool[rng.permutation(n)]
    pos = 0
    run_loss, run_acc = 0.0, 0.0
    while True:
        if pos + BATCH > n:
            order, pos = pool[rng.permutation(n)], 0
        idx = np.sort(order[pos : pos + BATCH])
        pos += BATCH
        xb = torch.from_numpy(np.ascontiguousarray(x[idx])).permute(0, 3, 1, 2).float().div_(255.0)
        yb = torch.from_numpy(y[idx])
        # Light photometric jitter on top of the rendered variety.
        gain = torch.empty(len(idx), 1, 1, 1).uniform_(0.8, 1.2)
        bias = torch.empty(len(idx), 1, 1, 1).uniform_(-0.08, 0.08)
        xb = ((xb - 0.5) * gain + 0.5 + bias).clamp_(0.0, 1.0)
        steps.begin()
        logits = model(xb)
        loss = F.cross_entropy(
            logits.reshape(-1, logits.shape[-1]), yb.reshape(-1), ignore_index=-100
        )
        optimise(opt, model, loss, 1.0)
        with torch.no_grad():
            pred = logits.argmax(-1)
            ok = ((pred == yb) | (yb == -100)).all(1).float().mean().item()
        run_loss = 0.98 * run_loss + 0.02 * loss.item()
        run_acc = 0.98 * run_acc + 0.02 * ok
        if steps.end(f"loss {run_loss:.4f} plate-acc {run_acc:.4f}"):
            break


if __name__ == "__main__":
    main()

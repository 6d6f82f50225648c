"""Fine-tune the general text recogniser (PP-OCRv4 mobile) on plate crops.

    train_pp.py STEPS            fine-tune on work/pp_x.npy (gen_data.py pprec) for STEPS
                                 batches; resumes from work/pp_state.pt if it is there
    train_pp.py STEPS INIT       the same from the graph INIT and its weights (an
                                 edition's general reader, for example
                                 wrap_ocr.shipped_general_reader(), folded as the
                                 committed files hold it) at a lower rate, with the
                                 "don't forget" term below (work/text_x.npy from
                                 gen_data.py text)
    train_pp.py STEPS INIT TEACHER
                                 the same with the graph TEACHER as the recogniser
                                 not to forget (INIT itself, for example, to keep
                                 what its fine-tuning learnt) instead of the
                                 unmodified one
    train_pp.py export [CKPT]    write work/pp_rec.onnx: the trained graph (the wheel's or INIT's) with the
                                 weights of CKPT (default work/pp_state.pt)

CTC over the recogniser's own 6,625 classes (targets: the plate's characters,
capitals and digits as drawn), on the package's input prepared the way the
wrapped graph prepares it (pp_net.GeneralReader). The recogniser learnt to read
real text; to keep that, the learning rate is low, the first FREEZE convolutions
(the early backbone stages) are frozen and batch norms keep their statistics.
Going on from INIT, a "don't forget" term also distils the unmodified recogniser
(or TEACHER) into the trained one: the per-frame KL divergence from its
distribution, on crops of ordinary text (work/text_x.npy,
TEXT_BATCH per step, weight KD_TEXT) and on the plate crops it already reads
right (weight KD_PLATE, from KT_KD_PLATE, default 0.5), beside DISTIL_BATCH
plate crops.
Batches are drawn from a generator seeded by the step number, so a run stopped
at a checkpoint resumes where it stood (checkpoints every 100 steps).
"""

from __future__ import annotations

import json
import os
import sys
import time

import numpy as np
import onnx
import torch
import torch.nn.functional as F

from common import SEED, WORK, threads
from gen_data import PP_GROUPS_ST
from pp_net import GeneralReader
from trainloop import set_lr
from wrap_ocr import PP_W, general_reader_path, general_vocab

BATCH = 64
DISTIL_BATCH, TEXT_BATCH = 48, 16
KD_TEXT = 1.0
KD_PLATE = float(os.environ.get("KT_KD_PLATE", "0.5"))
# With KT_LEARN_GROUP (a group of gen_data.py pprec-st, such as euplus_stickers)
# only that group's crops are learnt from their labels; the other plate crops
# are all distilled from the teacher.
LEARN_GROUP = os.environ.get("KT_LEARN_GROUP", "")
PEAK_LR, WARM = 1e-4, 50
INIT_LR, INIT_WARM = 5e-5, 20  # going on from fine-tuned weights
FREEZE = 16  # of 38 convolutions
STATE = WORK / "pp_state.pt"
EXPORTED = WORK / "pp_rec.onnx"


def model(source=None) -> GeneralReader:
    """The general reader to train: the wheel's graph, or the graph `source`."""
    net = GeneralReader(source or general_reader_path(), PP_W)
    for params in net.net.conv_params()[:FREEZE]:
        for p in params:
            p.requires_grad_(False)
    return net


def targets(labels, vocab):
    index = {c: i for i, c in enumerate(vocab)}
    flat = [index[c] for text in labels for c in text]
    return torch.tensor(flat, dtype=torch.int64), torch.tensor(
        [len(t) for t in labels], dtype=torch.int64
    )


def greedy(logits, vocab) -> list[str]:
    out = []
    for row in logits.argmax(-1).tolist():
        text, prev = [], 0
        for k in row:
            if k != prev and k != 0:
                text.append(vocab[k])
            prev = k
        out.append("".join(text).upper())
    return out


def _kl(student_logits, teacher_logits):
    """Per-crop mean over frames of KL(teacher || student)."""
    t = F.log_softmax(teacher_logits, -1)
    return (t.exp() * (t - F.log_softmax(student_logits, -1))).sum(-1).mean(-1)


def _batch(x, idx, rng):
    xb = torch.from_numpy(np.ascontiguousarray(x[idx])).permute(0, 3, 1, 2).float().div_(255.0)
    gain = torch.from_numpy(rng.uniform(0.8, 1.2, (len(idx), 1, 1, 1)).astype(np.float32))
    bias = torch.from_numpy(rng.uniform(-0.08, 0.08, (len(idx), 1, 1, 1)).astype(np.float32))
    return ((xb - 0.5) * gain + 0.5 + bias).clamp_(0.0, 1.0)


def train(total: int, init=None, keep=None):
    torch.set_num_threads(threads())
    x = np.load(WORK / "pp_x.npy", mmap_mode="r")
    labels = json.loads((WORK / "pp_y.json").read_text())
    vocab = general_vocab()
    # Going on from INIT trains INIT's own graph: the committed files hold the
    # general reader folded (fold.py), whose constants the wheel's graph lacks.
    net = model(init)
    peak, warm, batch = PEAK_LR, WARM, BATCH
    teacher = text_x = None
    if init:  # going on, with the "don't forget" term
        peak, warm, batch = INIT_LR, INIT_WARM, DISTIL_BATCH
        text_x = np.load(WORK / "text_x.npy", mmap_mode="r")
        teacher = GeneralReader(keep or general_reader_path(), PP_W).eval()
        for p in teacher.parameters():
            p.requires_grad_(False)
    params = [p for p in net.parameters() if p.requires_grad]
    opt = torch.optim.AdamW(params, lr=peak, weight_decay=1e-4)
    step = 0
    if STATE.exists():
        state = torch.load(STATE, map_location="cpu")
        net.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        print("resumed at step", step, flush=True)
    net.eval()  # inference-form batch norms; gradients still flow
    start = time.time()
    run_loss = run_acc = None
    while step < total:
        rng = np.random.default_rng([SEED, 55, step])
        idx = np.sort(rng.choice(len(labels), batch, replace=False))
        xb = _batch(x, idx, rng)
        if teacher is not None:
            xb = torch.cat(
                [
                    xb,
                    _batch(
                        text_x, np.sort(rng.choice(len(text_x), TEXT_BATCH, replace=False)), rng
                    ),
                ]
            )
        texts = [labels[i] for i in idx]
        tgt, tgt_len = targets(texts, vocab)
        lr = set_lr(opt, step, total, peak, warm)
        all_logits = net(xb)  # N x T x C
        logits = all_logits[:batch]
        logp = F.log_softmax(logits, -1).transpose(0, 1)
        in_len = torch.full((batch,), logp.shape[0], dtype=torch.int64)
        if LEARN_GROUP:
            learn = torch.tensor(
                [PP_GROUPS_ST[i % len(PP_GROUPS_ST)] == LEARN_GROUP for i in idx],
                dtype=torch.float32,
            )
            ctc = F.ctc_loss(
                logp, tgt, in_len, tgt_len, blank=0, zero_infinity=True, reduction="none"
            )
            loss = (ctc / tgt_len.clamp(min=1) * learn).sum() / learn.sum().clamp(min=1)
        else:
            loss = F.ctc_loss(logp, tgt, in_len, tgt_len, blank=0, zero_infinity=True)
        if teacher is not None:
            with torch.no_grad():
                teacher_logits = teacher(xb)
                right = torch.tensor(
                    [a == b for a, b in zip(greedy(teacher_logits[:batch], vocab), texts)],
                    dtype=torch.float32,
                )
                if LEARN_GROUP:  # the other plates are kept as the teacher reads them
                    right = 1 - learn
            kl = _kl(all_logits, teacher_logits)
            loss = loss + KD_PLATE * (kl[:batch] * right).mean() + KD_TEXT * kl[batch:].mean()
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 5.0)
        opt.step()
        acc = float(np.mean([a == b for a, b in zip(greedy(logits.detach(), vocab), texts)]))
        run_loss = loss.item() if run_loss is None else 0.95 * run_loss + 0.05 * loss.item()
        run_acc = acc if run_acc is None else 0.95 * run_acc + 0.05 * acc
        step += 1
        if step % 20 == 0:
            print(
                f"step {step} loss {run_loss:.4f} plate-acc {run_acc:.3f} lr {lr:.2e} "
                f"{(time.time() - start) / 60:.1f}min",
                flush=True,
            )
        if step % 100 == 0 or step >= total:
            tmp = STATE.with_suffix(".tmp")
            torch.save(
                {
                    "model": net.state_dict(),
                    "opt": opt.state_dict(),
                    "step": step,
                    "source": str(init) if init else None,
                },
                tmp,
            )
            tmp.replace(STATE)


def export(ckpt=STATE):
    state = torch.load(ckpt, map_location="cpu")
    net = model(state.get("source"))
    net.load_state_dict(state["model"])
    out = net.net.write_back(net.source)
    onnx.save(out, str(EXPORTED))
    print("wrote", EXPORTED, file=sys.stderr)


def main():
    if sys.argv[1] == "export":
        export(*sys.argv[2:3])
    else:
        train(int(sys.argv[1]), *sys.argv[2:4])


if __name__ == "__main__":
    main()

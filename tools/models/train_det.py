"""Train the detector on the pre-rendered scenes (gen_data.py det 320 / det 640).

    train_det.py STEPS [INIT [NEG_WEIGHT]]
                             warm-up and cosine schedule; work/det.pt every 200 steps
                             and at the end; INIT continues from those weights (a .pt
                             checkpoint, or an exported detector file whose batch
                             norms are folded into its convolutions), and
                             NEG_WEIGHT scales the loss of the background cells
                             (above 1 it trades a little recall for fewer false boxes)
Plates narrower than SMALL of the picture's width weigh more in the loss, the
narrower the more (at most SMALL_MAX times), both their centre and their box:
they are the plates the detector finds least often.
Three of every four steps use 320-pixel scenes (some zoomed in, so plates also
appear as large as they do at 640), the fourth uses 640-pixel scenes, so one
set of weights serves both exported sizes.
"""

from __future__ import annotations

import json
import math
import sys

import numpy as np
import torch
from PIL import Image

from common import DET_STRIDE, SEED, WORK, threads
from nets import Detector
from trainloop import Steps, optimise, start_from

BATCH = {320: 24, 640: 6}
SMALL, SMALL_MAX = 0.06, 3.0


class Parts:
    """The rendered parts of one size (det320_x.npy, det320_14000_x.npy, ...) as one list."""

    def __init__(self, size):
        self.xs, self.boxes = [], []
        for path in sorted(WORK.glob(f"det{size}*_x.npy")):
            labels = path.with_name(path.name.replace("_x.npy", "_y.json"))
            if labels.exists():  # a part still being rendered has no labels yet
                self.xs.append(np.load(path, mmap_mode="r"))
                self.boxes.append(json.loads(labels.read_text()))
        self.n = sum(len(b) for b in self.boxes)

    def __getitem__(self, i):
        for x, b in zip(self.xs, self.boxes):
            if i < len(b):
                return x[i], b[i]
            i -= len(b)
        raise IndexError(i)


def augment(rng, img, boxes, size):
    """Horizontal flip and, at 320, a random zoom-in crop stretched back to size."""
    boxes = np.array(boxes, np.float32).reshape(-1, 4)
    if rng.random() < 0.5:
        img = img[:, ::-1]
        boxes = boxes[:, [2, 1, 0, 3]].copy()
        boxes[:, [0, 2]] = 1 - boxes[:, [0, 2]]
    if size == 320 and rng.random() < 0.35:
        sw, sh = rng.uniform(0.45, 1.0), rng.uniform(0.45, 1.0)
        x0, y0 = rng.uniform(0, 1 - sw), rng.uniform(0, 1 - sh)
        px = [int(x0 * size), int(y0 * size), int((x0 + sw) * size), int((y0 + sh) * size)]
        img = np.asarray(
            Image.fromarray(np.ascontiguousarray(img)).crop(px).resize((size, size), Image.BILINEAR)
        )
        x0, y0 = px[0] / size, px[1] / size
        sw, sh = (px[2] - px[0]) / size, (px[3] - px[1]) / size
        nb = (boxes - [x0, y0, x0, y0]) / [sw, sh, sw, sh]
        keep = []
        for b, o in zip(np.clip(nb, 0, 1), nb):
            area = (o[2] - o[0]) * (o[3] - o[1])
            if area > 0 and (b[2] - b[0]) * (b[3] - b[1]) > 0.6 * area:
                keep.append(b)
            elif (b[2] - b[0]) * (b[3] - b[1]) > 0:
                keep.append(np.concatenate([b, [-1.0]]))  # mostly cut off: ignore region
        boxes = keep
    out = []
    for b in boxes:
        b = np.asarray(b, np.float32)
        out.append((b[:4], len(b) == 5))
    return np.ascontiguousarray(img), out


def targets(boxes, g):
    """Heat (elliptic Gaussians), regression targets on the 3x3 cells round each centre
    and their weights (times the plate's weight, see SMALL)."""
    heat = np.zeros((g, g), np.float32)
    ignore = np.zeros((g, g), np.float32)
    reg = np.zeros((4, g, g), np.float32)
    wreg = np.zeros((g, g), np.float32)
    ys, xs = np.mgrid[0:g, 0:g].astype(np.float32) + 0.5
    for b, ign in sorted(boxes, key=lambda t: -(t[0][2] - t[0][0]) * (t[0][3] - t[0][1])):
        x0, y0, x1, y1 = b * g
        w, h = x1 - x0, y1 - y0
        if w <= 0.2 or h <= 0.2:
            continue
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        if ign:
            ignore[max(int(y0), 0) : int(math.ceil(y1)), max(int(x0), 0) : int(math.ceil(x1))] = 1
            continue
        weight = min(max(SMALL * g / w, 1.0), SMALL_MAX)
        sx, sy = max(w / 6, 0.6), max(h / 6, 0.6)
        gauss = np.exp(-((xs - cx) ** 2 / (2 * sx * sx) + (ys - cy) ** 2 / (2 * sy * sy)))
        heat = np.maximum(heat, gauss)
        icx, icy = min(int(cx), g - 1), min(int(cy), g - 1)
        heat[icy, icx] = 1.0
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                jx, jy = icx + dx, icy + dy
                if 0 <= jx < g and 0 <= jy < g:
                    reg[:, jy, jx] = [cx - jx, cy - jy, math.log(w), math.log(h)]
                    wreg[jy, jx] = weight * (1.0 if (dx, dy) == (0, 0) else 0.3)
    ignore[heat > 0.99] = 0
    return heat, ignore, reg, wreg


def loss_fn(out, heat, ignore, reg, wreg, neg_weight=1.0):
    p = torch.sigmoid(out[:, 0]).clamp(1e-4, 1 - 1e-4)
    pos = (heat >= 1.0).float()
    neg = (1 - pos) * (1 - ignore)
    npos = pos.sum().clamp(min=1)
    # The centre cell's regression weight is its plate's weight.
    lp = -(torch.log(p) * (1 - p) ** 2 * pos * wreg.clamp(min=1.0)).sum()
    ln = -(torch.log(1 - p) * p**2 * (1 - heat) ** 4 * neg).sum()
    focal = (lp + neg_weight * ln) / npos
    r = out[:, 1:5]
    l1 = (
        torch.nn.functional.smooth_l1_loss(r, reg, reduction="none", beta=0.1).sum(1) * wreg
    ).sum() / wreg.sum().clamp(min=1)
    return focal + l1, focal.item(), l1.item()


def main():
    total = int(sys.argv[1])
    torch.set_num_threads(threads())
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED + 1)
    data = {s: Parts(s) for s in (320, 640)}
    model = Detector()
    init = sys.argv[2] if len(sys.argv) > 2 else None
    peak, warm = start_from(model, init, fresh=(2e-3, 200), tuned=(8e-4, 50))
    neg_weight = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    print("scenes:", {s: d.n for s, d in data.items()}, flush=True)
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3, weight_decay=1e-4)
    steps = Steps(model, opt, "det", total, peak, warm, report=50, every=200)
    run = [0.0, 0.0]
    while True:
        size = 640 if steps.step % 4 == 3 else 320
        idx = rng.integers(data[size].n, size=BATCH[size])
        g = size // DET_STRIDE
        imgs, tg = [], [[], [], [], []]
        for i in idx:
            img, bx = augment(rng, *data[size][i], size)
            imgs.append(img)
            for k, t in enumerate(targets(bx, g)):
                tg[k].append(t)
        xb = torch.from_numpy(np.stack(imgs)).permute(0, 3, 1, 2).float().div_(255.0)
        tg = [torch.from_numpy(np.stack(t)) for t in tg]
        steps.begin()
        loss, lf, lr1 = loss_fn(model(xb), *tg, neg_weight=neg_weight)
        optimise(opt, model, loss, 5.0)
        run = [0.98 * run[0] + 0.02 * lf, 0.98 * run[1] + 0.02 * lr1]
        if steps.end(f"focal {run[0]:.4f} reg {run[1]:.4f}"):
            break


if __name__ == "__main__":
    main()

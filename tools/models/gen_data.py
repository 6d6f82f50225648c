"""Pre-render the training sets into tools/models/work/ as uint8 memory maps.

Sample i is drawn from its own generator seeded with (SEED, stream, i), so the
sets are identical whatever the number of worker processes.

    gen_data.py rec N        recogniser crops, REC_H x REC_W, with labels
    gen_data.py det SIZE N   detector scenes stretched to SIZE x SIZE, with boxes
"""

from __future__ import annotations

import json
import sys
from multiprocessing import Pool

import numpy as np
from PIL import Image

from common import GROUPS, REC_H, REC_W, SEED, WORK
from scenes import make_crop, make_scene, scene_size

STREAM_REC, STREAM_DET = 1, 2


def rec_sample(i):
    rng = np.random.default_rng([SEED, STREAM_REC, i])
    return make_crop(rng, GROUPS[i % len(GROUPS)])


def det_sample(args):
    i, size = args
    rng = np.random.default_rng([SEED, STREAM_DET, size, i])
    w, h = scene_size(rng)
    # Training sees a wider range of plate sizes than the held-out scenes.
    img, plates = make_scene(rng, w, h, rel_width=(0.04, 0.6) if size == 320 else (0.04, 0.3))
    arr = np.asarray(img.resize((size, size), Image.BILINEAR), np.uint8)
    boxes = [[b[0] / w, b[1] / h, b[2] / w, b[3] / h] for b, _, _ in plates]
    return arr, boxes


def main():
    kind = sys.argv[1]
    procs = int(__import__("os").environ.get("KT_GEN_PROCS", "4"))
    WORK.mkdir(parents=True, exist_ok=True)
    if kind == "rec":
        n = int(sys.argv[2])
        x = np.lib.format.open_memmap(WORK / "rec_x.npy", "w+", np.uint8, (n, REC_H, REC_W, 3))
        labels = []
        with Pool(procs) as pool:
            for i, (arr, label) in enumerate(pool.imap(rec_sample, range(n), chunksize=64)):
                x[i] = arr
                labels.append(label)
                if i % 10000 == 0:
                    print("rec", i, flush=True)
        x.flush()
        (WORK / "rec_y.json").write_text(json.dumps(labels, ensure_ascii=False))
    else:
        size, n = int(sys.argv[2]), int(sys.argv[3])
        x = np.lib.format.open_memmap(WORK / f"det{size}_x.npy", "w+", np.uint8, (n, size, size, 3))
        boxes = []
        with Pool(procs) as pool:
            for i, (arr, b) in enumerate(pool.imap(det_sample, [(i, size) for i in range(n)], chunksize=16)):
                x[i] = arr
                boxes.append(b)
                if i % 1000 == 0:
                    print("det", size, i, flush=True)
        x.flush()
        (WORK / f"det{size}_y.json").write_text(json.dumps(boxes))


if __name__ == "__main__":
    main()

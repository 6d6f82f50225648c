"""Pre-render the training sets into tools/models/work/ as uint8 memory maps.

Sample i is drawn from its own generator seeded with (SEED, stream, i), so the
sets are identical whatever the number of worker processes.

    gen_data.py rec N [GROUP...]
                             recogniser crops, REC_H x REC_W, with labels; naming
                             groups re-renders only their samples in existing sets
    gen_data.py det SIZE N [START]
                             detector scenes START..START+N-1 stretched to SIZE x SIZE,
                             with boxes (a START above 0 adds a further part)
    gen_data.py prec N
                             recogniser crops of photograph-like plates (photo.py),
                             every fourth one a plain crop as above, with labels
    gen_data.py photo SIZE N
                             photograph-like detector scenes (photo.py), as the part
                             det<SIZE>_photo
    gen_data.py small SIZE N [START]
                             photograph-like scenes of small plates (2-8 % of the
                             width) with extra close-up car parts and signs that are
                             not plates, as the part det<SIZE>_small
    gen_data.py rear SIZE N [START]
                             North American car rears in 16:9 and 4:3 frames (rears.py),
                             plates 3.5-13 % of the width, as the part det<SIZE>_rear
    gen_data.py pprec N
                             crops of Latin and Chinese plates for the general text
                             recogniser (work/pp_x.npy, pp_y.json): photograph-like,
                             every sixth one a plain crop
    gen_data.py pprec-br N
                             the same with Brazilian plates as a fourth group (the
                             data of the fine-tuning tried for the fifth edition)
    gen_data.py pprec-st N
                             the same with Brazilian plates and European plates
                             carrying a coloured sticker or seal between two groups
                             as a fourth and a fifth group
    gen_data.py text N
                             crops of ordinary text, no plates (work/text_x.npy), for
                             the general recogniser's "don't forget" term
"""

from __future__ import annotations

import json
import sys
from multiprocessing import Pool

import numpy as np
from PIL import Image

from common import GROUPS, REC_H, REC_W, SEED, WORK
from photo import make_photo_crop, make_photo_scene, make_text_crop
from rears import make_rear_scene
from scenes import make_crop, make_scene, scene_size

STREAM_REC, STREAM_DET, STREAM_PHOTO, STREAM_PREC, STREAM_PPREC, STREAM_SMALL, STREAM_TEXT = (
    1,
    2,
    3,
    4,
    5,
    6,
    7,
)
STREAM_REAR = 8
# The groups the general text recogniser reads (Korean and Japanese plates stay with
# the slot reader), and with Brazilian plates (plates.py's "brazil" style) for the
# further fine-tuning tried for the fifth edition.
PP_GROUPS = ("euplus", "na", "china")
PP_GROUPS_BR = PP_GROUPS + ("brazil",)
PP_GROUPS_ST = PP_GROUPS_BR + ("euplus_stickers",)


def rec_sample(i):
    rng = np.random.default_rng([SEED, STREAM_REC, i])
    return make_crop(rng, GROUPS[i % len(GROUPS)])


def _mixed_crop(i, stream, groups, plain_every):
    """Crop i of a photograph-like set whose every `plain_every`-th crop is plain."""
    rng = np.random.default_rng([SEED, stream, i])
    group = groups[i % len(groups)]
    if i % plain_every == plain_every - 1:
        return make_crop(rng, group)
    crop, label, _ = make_photo_crop(rng, group)
    return crop, label


def photo_rec_sample(i):
    return _mixed_crop(i, STREAM_PREC, GROUPS, 4)


def pp_rec_sample(i):
    return _mixed_crop(i, STREAM_PPREC, PP_GROUPS, 6)


def pp_rec_br_sample(i):
    return _mixed_crop(i, STREAM_PPREC, PP_GROUPS_BR, 6)


def pp_rec_st_sample(i):
    return _mixed_crop(i, STREAM_PPREC, PP_GROUPS_ST, 6)


def text_sample(i):
    return make_text_crop(np.random.default_rng([SEED, STREAM_TEXT, i])), ""


def det_sample(args):
    i, size = args
    rng = np.random.default_rng([SEED, STREAM_DET, size, i])
    w, h = scene_size(rng)
    # Training sees a wider range of plate sizes than the held-out scenes.
    img, plates = make_scene(rng, w, h, rel_width=(0.04, 0.6) if size == 320 else (0.04, 0.3))
    return _stretched(img, plates, size)


def _photo_scene(stream, i, size, rel_width, negatives=0):
    rng = np.random.default_rng([SEED, stream, size, i])
    w, h = scene_size(rng)
    img, plates, _ = make_photo_scene(rng, w, h, rel_width=rel_width, negatives=negatives)
    return _stretched(img, plates, size)


def photo_sample(args):
    i, size = args
    return _photo_scene(STREAM_PHOTO, i, size, (0.025, 0.5) if size == 320 else (0.02, 0.3))


def small_sample(args):
    i, size = args
    return _photo_scene(STREAM_SMALL, i, size, (0.02, 0.08), negatives=3)


def rear_sample(args):
    i, size = args
    rng = np.random.default_rng([SEED, STREAM_REAR, size, i])
    img, plates, _ = make_rear_scene(rng, rel_width=(0.035, 0.13), hard=rng.random() < 0.3)
    return _stretched(img, plates, size)


def _stretched(img, plates, size):
    w, h = img.size
    arr = np.asarray(img.resize((size, size), Image.BILINEAR), np.uint8)
    boxes = [[b[0] / w, b[1] / h, b[2] / w, b[3] / h] for b, _, _ in plates]
    return arr, boxes


def main():
    kind = sys.argv[1]
    procs = int(__import__("os").environ.get("KT_GEN_PROCS", "4"))
    WORK.mkdir(parents=True, exist_ok=True)
    if kind in ("rec", "prec", "pprec", "pprec-br", "pprec-st", "text"):
        n = int(sys.argv[2])
        only = sys.argv[3:]
        name = {"pprec": "pp", "pprec-br": "pp", "pprec-st": "pp", "text": "text"}.get(kind, "rec")
        if only:
            x = np.load(WORK / f"{name}_x.npy", mmap_mode="r+")
            labels = json.loads((WORK / f"{name}_y.json").read_text())
            groups = {"pprec": PP_GROUPS, "pprec-br": PP_GROUPS_BR, "pprec-st": PP_GROUPS_ST}.get(
                kind, GROUPS
            )
            todo = [i for i in range(n) if groups[i % len(groups)] in only]
        else:
            x = np.lib.format.open_memmap(
                WORK / f"{name}_x.npy", "w+", np.uint8, (n, REC_H, REC_W, 3)
            )
            labels = [""] * n
            todo = list(range(n))
        with Pool(procs) as pool:
            sample = {
                "rec": rec_sample,
                "prec": photo_rec_sample,
                "pprec": pp_rec_sample,
                "pprec-br": pp_rec_br_sample,
                "pprec-st": pp_rec_st_sample,
                "text": text_sample,
            }[kind]
            for k, (arr, label) in enumerate(pool.imap(sample, todo, chunksize=64)):
                x[todo[k]] = arr
                labels[todo[k]] = label
                if k % 10000 == 0:
                    print("rec", k, flush=True)
        x.flush()
        (WORK / f"{name}_y.json").write_text(json.dumps(labels, ensure_ascii=False))
    else:
        size, n = int(sys.argv[2]), int(sys.argv[3])
        first = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        part = f"det{size}" + (f"_{first}" if first else "") + ("" if kind == "det" else f"_{kind}")
        x = np.lib.format.open_memmap(WORK / f"{part}_x.npy", "w+", np.uint8, (n, size, size, 3))
        boxes = []
        jobs = [(first + i, size) for i in range(n)]
        with Pool(procs) as pool:
            sample = {
                "det": det_sample,
                "photo": photo_sample,
                "small": small_sample,
                "rear": rear_sample,
            }[kind]
            for i, (arr, b) in enumerate(pool.imap(sample, jobs, chunksize=16)):
                x[i] = arr
                boxes.append(b)
                if i % 1000 == 0:
                    print("det", size, i, flush=True)
        x.flush()
        (WORK / f"{part}_y.json").write_text(json.dumps(boxes))


if __name__ == "__main__":
    main()

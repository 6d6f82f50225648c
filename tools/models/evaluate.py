"""Measure the committed model files on held-out synthetic data.

Runs the files of models/v17 with ONNX Runtime, preparing images and decoding
outputs the way the package's engines do (stretch-resize with Pillow BILINEAR,
channel reversal, division by 255; detector rows thresholded, clipped and
suppressed; recogniser steps decoded with the region-restricted softmax, classes
0-2 dropped and class 3 ending the text). The held-out data comes from seeds that
training never uses, so the figures can be reproduced from the committed files:

    tools/models/evaluate [--plates N] [--scenes N] [--hard-plates N] [--hard-scenes N] [--json PATH]
                          [--models DIR] [--detector-only]

The "hard" set (photo.py with hard=True: stronger perspective, smaller, blurrier
and darker plates, heavier compression than the training settings) is measured
per region group and per imaging condition, for the recogniser alone on
detector-like boxes and end to end (detector, then recogniser on its boxes).
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import json
import os
import sys
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import numpy_helper, shape_inference
from PIL import Image

from common import DET_SIZES, EVAL_SEED, GROUPS, MANIFEST, OUT
from photo import CONDITIONS, make_photo_crop, make_photo_scene
from rears import make_rear_scene
from scenes import make_crop, make_scene, scene_size

CONF_THRES = 0.25  # the package's default detector threshold
IOU_THRES = 0.5  # the package's default suppression overlap
MATCH_IOU = 0.5
STREAM_REC, STREAM_DET, STREAM_HARD_REC, STREAM_HARD_DET, STREAM_NEW, STREAM_CLOSE = (
    101,
    102,
    103,
    104,
    105,
    106,
)
STREAM_REAR, STREAM_REAR_HARD = 107, 108
CONF_FILTER = 50  # the console's confidence filter, in percent


# ---------------------------------------------------------------- package-equivalent steps


def prepare(bgr: np.ndarray, w: int, h: int) -> np.ndarray:
    """BGR HxWx3 uint8 -> 1x3xhxw float32 RGB / 255, as the engines prepare it."""
    arr = np.asarray(Image.fromarray(bgr).resize((w, h), Image.BILINEAR))
    arr = np.ascontiguousarray(arr[:, :, ::-1])
    return (arr.astype(np.float32) / np.float32(255.0)).transpose(2, 0, 1)[None]


def nms(boxes: np.ndarray, scores: np.ndarray, iou: float) -> list[int]:
    order = list(np.argsort(-scores, kind="stable"))
    keep = []
    while order:
        i = order.pop(0)
        keep.append(i)
        rest = []
        for j in order:
            if box_iou(boxes[i], boxes[j]) <= iou:
                rest.append(j)
        order = rest
    return keep


def box_iou(a, b) -> float:
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def decode_detections(rows: np.ndarray, height: int, width: int) -> list[tuple[list[float], float]]:
    if rows.ndim == 3:
        rows = rows[0]
    cand, scores = [], []
    for r in rows:
        cx, cy, bw, bh, s = (np.float32(v) for v in r[:5])
        if s < np.float32(CONF_THRES):
            continue
        x1 = min(max(float(np.float32((float(cx) - float(bw) * 0.5) * width)), 0.0), width)
        x2 = min(max(float(np.float32((float(cx) + float(bw) * 0.5) * width)), 0.0), width)
        if not x2 > x1:
            continue
        y1 = min(max(float(np.float32((float(cy) - float(bh) * 0.5) * height)), 0.0), height)
        y2 = min(max(float(np.float32((float(cy) + float(bh) * 0.5) * height)), 0.0), height)
        if not y2 > y1:
            continue
        cand.append([x1, y1, x2, y2])
        scores.append(float(s))
    if not cand:
        return []
    keep = nms(np.array(cand), np.array(scores), IOU_THRES)
    return [(cand[i], scores[i]) for i in keep]


def normalize_mappings(raw: dict) -> dict:
    """The package merges country keys into group keys; the area keys are used as they stand."""
    out = {k: list(v) for k, v in raw.items()}
    for group, prefix, excluded in (("eu", "eu", ("euplus", "eu")), ("uk", "uk", ("uk",))):
        if group not in out:
            union = sorted(
                {
                    i
                    for k, v in out.items()
                    if k.startswith(prefix) and len(k) > len(prefix) and k not in excluded
                    for i in v
                }
            )
            if union:
                out[group] = union
    return out


def decode_text(logits: np.ndarray, allowed: list[int], vocab: list[str]) -> tuple[str, int]:
    """Greedy decoding restricted to `allowed`: classes 0-2 dropped, class 3 ends the text."""
    t_steps, c = logits.shape
    kept, conf = [], np.float32(1.0)
    for t in range(t_steps):
        x = logits[t]
        e = np.exp(x - x.max())
        p = e / e.sum()
        r = np.zeros(c, np.float32)
        for k in allowed:
            if k < c:
                r[k] = p[k]
        s = np.float32(r.sum())
        r = r / s if s > 0 else p
        k = int(np.argmax(r))
        conf = np.float32(conf * np.float32(r[k]))
        if k == 3:
            break
        if k in (0, 1, 2):
            continue
        kept.append(k)
    text = "".join(vocab[i] for i in kept if 0 <= i < len(vocab))
    return text, int(float(conf) * 100.0)


# ---------------------------------------------------------------- model facts


def flops(path) -> float:
    """Multiply-adds x 2 of the convolutions and matrix products, batch 1."""
    model = onnx.load(str(path))
    dims = {}
    inferred = shape_inference.infer_shapes(model)
    for vi in (
        list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output)
    ):
        dims[vi.name] = [
            d.dim_value if d.dim_value > 0 else 1 for d in vi.type.tensor_type.shape.dim
        ]
    inits = {i.name: list(i.dims) for i in model.graph.initializer}
    dims.update(inits)
    total = 0
    for node in inferred.graph.node:
        if node.op_type in ("Conv", "ConvInteger"):
            w = dims[node.input[1]]
            out = dims.get(node.output[0])
            if out:
                total += 2 * int(np.prod(out)) * int(np.prod(w[1:]))
        elif node.op_type in ("MatMul", "MatMulInteger", "Gemm"):
            a, b = dims.get(node.input[0]), dims.get(node.input[1])
            out = dims.get(node.output[0])
            if a and b and out:
                total += 2 * int(np.prod(out)) * a[-1]
    return total / 1e9


def params(path) -> int:
    """Numbers held by the file: initializers and constant nodes (where the general
    recogniser keeps its weights)."""
    graph = onnx.load(str(path)).graph
    consts = [
        a.t for n in graph.node if n.op_type == "Constant" for a in n.attribute if a.name == "value"
    ]
    return int(sum(numpy_helper.to_array(t).size for t in list(graph.initializer) + consts))


# ---------------------------------------------------------------- evaluation


def session(name, threads=None):
    """A CPU session on one of the files; evaluation runs on KT_EVAL_THREADS threads
    (default 2) beside training."""
    opts = ort.SessionOptions()
    if threads is None:
        threads = int(os.environ.get("KT_EVAL_THREADS", "2"))
    opts.intra_op_num_threads = threads
    return ort.InferenceSession((OUT / name).read_bytes(), opts, providers=["CPUExecutionProvider"])


def ms_per_plate(kind, runs=60) -> float:
    """Median processor time of one plate through the recogniser on one thread (the
    calling thread's own time, so that other work on the machine counts little)."""
    sess = session(f"kestrova_anpr_r_v17_{kind}.dat", threads=1)
    x = np.random.default_rng(0).random((1, 3, *sess.get_inputs()[0].shape[2:]), np.float32)
    times = []
    for _ in range(runs + 5):
        t = time.thread_time()
        sess.run(None, {sess.get_inputs()[0].name: x})
        times.append(time.thread_time() - t)
    return round(1000 * float(np.median(times[5:])), 2)


class Reader:
    """One recogniser file with its own configuration, read as the package reads it."""

    def __init__(self, kind, model=None, cfg=None):
        """`model` and `cfg` (bytes, dict) stand for a graph that is no file of OUT."""
        self.cfg = cfg or json.loads(
            (OUT / f"kestrova_anpr_r_v17_{kind}_config.dat").read_text("utf-8")
        )
        self.vocab = self.cfg["vocab"]
        self.mappings = normalize_mappings(self.cfg["national_mappings"])
        self.h, self.w = self.cfg["input_size"][:2]
        if model is None:
            self.sess = session(f"kestrova_anpr_r_v17_{kind}.dat")
        else:
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = int(os.environ.get("KT_EVAL_THREADS", "2"))
            self.sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])

    def logits(self, crops_bgr) -> np.ndarray:
        batch = np.concatenate([prepare(c, self.w, self.h) for c in crops_bgr])
        out = [
            self.sess.run(None, {self.sess.get_inputs()[0].name: batch[s : s + 64]})[0]
            for s in range(0, len(batch), 64)
        ]
        return np.concatenate(out)

    def read(self, logits, region=None) -> tuple[str, int]:
        allowed = self.mappings[region] if region else list(range(len(self.vocab)))
        return decode_text(logits, allowed, self.vocab)


def _bgr(img) -> np.ndarray:
    return np.asarray(img.convert("RGB"))[:, :, ::-1].copy()


def eval_recogniser(n_per_group: int, readers: dict) -> dict:
    result = {}
    for gi, group in enumerate(GROUPS):
        crops, labels = [], []
        for i in range(n_per_group):
            rng = np.random.default_rng([EVAL_SEED, STREAM_REC, gi, i])
            crop, label = make_crop(rng, group, raw=True)
            crops.append(_bgr(crop))
            labels.append(label)
        result[group] = {}
        for kind, reader in readers.items():
            logits = reader.logits(crops)
            restricted = sum(reader.read(lg, group)[0] == lb for lg, lb in zip(logits, labels))
            free = sum(reader.read(lg)[0] == lb for lg, lb in zip(logits, labels))
            result[group][kind] = {
                "exact": restricted / n_per_group,
                "exact_univ": free / n_per_group,
            }
    return result


def _tally(rows, key):
    """rows of (key, ok, confidence): share exact, share exact at or above the filter."""
    out = {}
    for k in sorted({r[key] for r in rows}):
        sel = [r for r in rows if r[key] == k]
        ok = [r for r in sel if r["ok"]]
        out[k] = {
            "n": len(sel),
            "exact": len(ok) / len(sel),
            "exact_kept": sum(r["conf"] >= CONF_FILTER for r in ok) / len(sel),
        }
    return out


def hard_crop(group: str, i: int):
    """Plate i of the hard set's recogniser part for `group`: (group, condition, BGR crop, label)."""
    rng = np.random.default_rng([EVAL_SEED, STREAM_HARD_REC, GROUPS.index(group), i])
    crop, label, cond = make_photo_crop(
        rng, group, hard=True, raw=True, condition=CONDITIONS[i % len(CONDITIONS)]
    )
    return group, cond, _bgr(crop), label


def eval_hard_recogniser(n_per_group: int, readers: dict) -> dict:
    """Recogniser alone on the hard set's detector-like boxes, no region given (the
    console's default), per group and per imaging condition; confidence ranking."""
    data = [hard_crop(group, i) for group in GROUPS for i in range(n_per_group)]
    result = {}
    for kind, reader in readers.items():
        logits = reader.logits([d[2] for d in data])
        rows = []
        for (group, cond, _, label), lg in zip(data, logits):
            text, conf = reader.read(lg)
            rows.append(
                {
                    "group": group,
                    "condition": cond,
                    "ok": text == label,
                    "conf": conf,
                    "ok_region": reader.read(lg, group)[0] == label,
                }
            )
        right = [r for r in rows if r["ok"]]
        wrong = [r for r in rows if not r["ok"]]
        result[kind] = {
            "group": _tally(rows, "group"),
            "condition": _tally(rows, "condition"),
            "exact": len(right) / len(rows),
            "exact_region": sum(r["ok_region"] for r in rows) / len(rows),
            "correct_at_or_above_filter": sum(r["conf"] >= CONF_FILTER for r in right)
            / max(len(right), 1),
            "wrong_at_or_above_filter": sum(r["conf"] >= CONF_FILTER for r in wrong)
            / max(len(wrong), 1),
        }
    return result


def unmodified_general_reader() -> Reader:
    """The wheel's general recogniser, unmodified and alone, in the wrapped graph
    (the yardstick of the "don't forget" checks)."""
    import wrap_ocr

    model = wrap_ocr.build(wrap_ocr.BASE_READER, 99.0)
    return Reader("unmodified", model.SerializeToString(), wrap_ocr.config())


def _swap_only(text, label, pairs):
    """True when `text` differs from `label` only by characters of `pairs` (read, right)."""
    return (
        len(text) == len(label)
        and text != label
        and all(a == b or (a, b) in pairs for a, b in zip(text, label))
    )


def _one_extra(text, label):
    """True when `text` is `label` with one character more (a sticker read as one)."""
    return len(text) == len(label) + 1 and any(
        text[:k] + text[k + 1 :] == label for k in range(len(text))
    )


DIGIT_AS_LETTER = {("I", "1"), ("O", "0")}
O_ZERO = {("O", "0"), ("0", "O")}
LETTER_AS_DIGIT = {("0", "O"), ("1", "I"), ("8", "B"), ("5", "S"), ("2", "Z"), ("6", "G")}


def eval_new_sets(n: int, readers: dict) -> dict:
    """Synthetic sets built after the failures seen on real photographs, recogniser
    alone, no region, at the hard set's settings: Brazilian plates (the Mercosur and
    the older face; readings wrong only by 1 read as I or 0 as O counted apart),
    the same with 1 and 0 drawn as I and O, European and North American plates
    (readings wrong only by O/0), European plates with 1 and 0 drawn as I and O,
    European (AB123CD, AB12CDE) and Brazilian plates with letters drawn as their twin
    digits (O as 0, I as 1, B as 8, S as 5, Z as 2, G as 6; readings wrong only by
    such a digit counted apart), European plates with a coloured sticker or seal
    between two groups (readings wrong only by one extra character counted apart),
    that set and the plain European one also at the training camera's settings,
    and the shares of correct and of wrong readings at or above the console's
    filter."""
    sets = {}
    for name, group, hard in (
        ("brazil", "brazil", True),
        ("euplus", "euplus", True),
        ("brazil_letter_faces", "brazil_letter_faces", True),
        ("na", "na", True),
        ("euplus_letter_faces", "euplus_letter_faces", True),
        ("brazil_digit_faces", "brazil_digit_faces", True),
        ("euplus_digit_faces", "euplus_digit_faces", True),
        ("euplus_stickers", "euplus_stickers", True),
        # The same two at the training camera's settings, where most plates are
        # legible and what a sticker costs shows.
        ("euplus_stickers_train_camera", "euplus_stickers", False),
        ("euplus_train_camera", "euplus", False),
    ):
        rows = []
        for i in range(n):
            rng = np.random.default_rng([EVAL_SEED, STREAM_NEW, len(sets), i])
            crop, label, cond = make_photo_crop(
                rng,
                group,
                hard=hard,
                raw=True,
                condition=CONDITIONS[i % len(CONDITIONS)] if hard else None,
            )
            rows.append((_bgr(crop), label, cond))
        sets[name] = rows
    result = {}
    for kind, reader in readers.items():
        result[kind] = {}
        for name, rows in sets.items():
            logits = reader.logits([r[0] for r in rows])
            reads = [reader.read(lg) for lg in logits]
            ok = [t == r[1] for (t, _), r in zip(reads, rows)]
            right = [c for (t, c), good in zip(reads, ok) if good]
            result[kind][name] = {
                "n": len(rows),
                "exact": float(np.mean(ok)),
                "digit_as_letter": float(
                    np.mean(
                        [_swap_only(t, r[1], DIGIT_AS_LETTER) for (t, _), r in zip(reads, rows)]
                    )
                ),
                "o_zero": float(
                    np.mean([_swap_only(t, r[1], O_ZERO) for (t, _), r in zip(reads, rows)])
                ),
                "letter_as_digit": float(
                    np.mean(
                        [_swap_only(t, r[1], LETTER_AS_DIGIT) for (t, _), r in zip(reads, rows)]
                    )
                ),
                "extra_character": float(
                    np.mean([_one_extra(t, r[1]) for (t, _), r in zip(reads, rows)])
                ),
                "correct_at_or_above_filter": sum(c >= CONF_FILTER for c in right)
                / max(len(right), 1),
                "wrong_at_or_above_filter": sum(
                    c >= CONF_FILTER for (_, c), good in zip(reads, ok) if not good
                )
                / max(len(ok) - sum(ok), 1),
                "condition": {
                    c: float(np.mean([k for k, r in zip(ok, rows) if r[2] == c]))
                    for c in CONDITIONS
                    if any(r[2] == c for r in rows)
                },
            }
    return result


# Plate widths in pixels at which the end-to-end figures are also split (the lower
# bound of each band).
WIDTH_BANDS = (0, 40, 70, 110, 170)


def _read_found(rows, readers):
    """Per reader: the rows with "ok" true where the plate was found, read
    exactly and kept by the confidence filter."""
    found_rows = [r for r in rows if r["found"] and r["crop"].size]
    for kind, reader in readers.items():
        logits = reader.logits([r["crop"] for r in found_rows]) if found_rows else []
        for r in rows:
            r["ok"], r["conf"] = False, 0
        for r, lg in zip(found_rows, logits):
            text, conf = reader.read(lg)
            r["ok"], r["conf"] = text == r["label"], conf
        yield kind, [{**r, "ok": r["ok"] and r["conf"] >= CONF_FILTER} for r in rows]


def eval_hard_end_to_end(n_scenes: int, readers: dict) -> dict:
    """Hard scenes: detector recall (all plates, and plates under 5 % of the image
    width), false boxes, and the plate text read exactly end to end (no region,
    kept by the console's confidence filter), per detector size and recogniser, also
    per group, condition and band of plate width in pixels."""
    scenes = []
    for i in range(n_scenes):
        rng = np.random.default_rng([EVAL_SEED, STREAM_HARD_DET, i])
        w, h = scene_size(rng)
        img, plates, cond = make_photo_scene(rng, w, h, hard=True)
        scenes.append((_bgr(img), plates, cond))
    result = {}
    for size in DET_SIZES:
        sess = session(f"kestrova_anpr_d_v17_{size}p_fp32.dat")
        rows, false, small, small_hit, area_ratio = [], 0, 0, 0, []
        for bgr, plates, cond in scenes:
            found = decode_detections(
                sess.run(None, {sess.get_inputs()[0].name: prepare(bgr, size, size)})[0],
                *bgr.shape[:2],
            )
            match = {}
            for box, _ in found:
                best, bi = 0.0, -1
                for j, p in enumerate(plates):
                    v = box_iou(box, p[0])
                    if j not in match and v > best:
                        best, bi = v, j
                if best >= MATCH_IOU:
                    match[bi] = box
                else:
                    false += 1
            for j, (gt, label, group) in enumerate(plates):
                is_small = bool((gt[2] - gt[0]) < 0.05 * bgr.shape[1])
                small += is_small
                row = {
                    "group": group,
                    "condition": cond,
                    "found": j in match,
                    "label": label,
                    "width": max(b for b in WIDTH_BANDS if b <= gt[2] - gt[0]),
                }
                if j in match:
                    small_hit += is_small
                    b = match[j]
                    area_ratio.append(
                        (b[2] - b[0]) * (b[3] - b[1]) / max((gt[2] - gt[0]) * (gt[3] - gt[1]), 1e-6)
                    )
                    x1, y1, x2, y2 = (int(v) for v in b)
                    row["crop"] = np.ascontiguousarray(bgr[y1:y2, x1:x2])
                rows.append(row)
        entry = {
            "plates": len(rows),
            "recall": sum(r["found"] for r in rows) / max(len(rows), 1),
            "small_plates": small,
            "small_recall": small_hit / max(small, 1),
            "false_per_scene": false / n_scenes,
            "box_area_ratio_median": float(np.median(area_ratio)) if area_ratio else 0.0,
        }
        for kind, kept in _read_found(rows, readers):
            entry[kind] = {
                "exact_kept": sum(r["ok"] for r in kept) / max(len(kept), 1),
                **{
                    part: {k: v["exact"] for k, v in _tally(kept, part).items()}
                    for part in ("group", "condition")
                },
                "width": _tally(kept, "width"),
            }
        result[size] = entry
    return result


REAR_BANDS = ((0.0, 0.07), (0.07, 0.1), (0.1, 1.0))


@functools.cache
def _rear_scenes(n_scenes: int, stream: int, hard: bool) -> list:
    scenes = []
    for i in range(n_scenes):
        img, plates, _ = make_rear_scene(np.random.default_rng([EVAL_SEED, stream, i]), hard=hard)
        scenes.append((_bgr(img), plates))
    return scenes


def eval_rears(n_scenes: int, readers: dict) -> dict:
    """North American car rears (rears.py: 16:9 and 4:3 frames, plates 5-10 % of the
    width, stretched to the detector's square input), at the training camera's
    settings and at the hard set's: recall at IoU 0.5 per band of the plate's share
    of the frame's width, plates that get no box and plates inside a box three times
    their area or more, false boxes per scene, and end to end per reader (exact and
    kept by the console's filter)."""
    result = {}
    for name, stream, hard in (
        ("rears", STREAM_REAR, False),
        ("rears_hard", STREAM_REAR_HARD, True),
    ):
        scenes = _rear_scenes(n_scenes, stream, hard)
        result[name] = {}
        for size in DET_SIZES:
            sess = session(f"kestrova_anpr_d_v17_{size}p_fp32.dat")
            rows, false, no_box, big_box = [], 0, 0, 0
            for bgr, plates in scenes:
                height, width = bgr.shape[:2]
                found = decode_detections(
                    sess.run(None, {sess.get_inputs()[0].name: prepare(bgr, size, size)})[0],
                    height,
                    width,
                )
                for gt, label, _ in plates:
                    ious = [box_iou(b, gt) for b, _ in found]
                    best = int(np.argmax(ious)) if ious else -1
                    hit = best >= 0 and ious[best] >= MATCH_IOU
                    false += len(found) - hit
                    area = (gt[2] - gt[0]) * (gt[3] - gt[1])
                    cx, cy = (gt[0] + gt[2]) / 2, (gt[1] + gt[3]) / 2
                    around = [b for b, _ in found if b[0] <= cx <= b[2] and b[1] <= cy <= b[3]]
                    if not hit:
                        no_box += not around
                        big_box += any((b[2] - b[0]) * (b[3] - b[1]) >= 3 * area for b in around)
                    share = (gt[2] - gt[0]) / width
                    band = next(f"{round(100 * lo)}%" for lo, hi in REAR_BANDS if lo <= share < hi)
                    row = {"band": band, "found": hit, "label": label, "crop": None}
                    if hit:
                        x1, y1, x2, y2 = (int(round(v)) for v in found[best][0])
                        row["crop"] = np.ascontiguousarray(bgr[y1:y2, x1:x2])
                    rows.append(row)
            entry = {
                "plates": len(rows),
                "recall": float(np.mean([r["found"] for r in rows])),
                "recall_band": {
                    b: float(np.mean([r["found"] for r in rows if r["band"] == b]))
                    for b in sorted({r["band"] for r in rows})
                },
                "no_box": no_box / len(rows),
                "big_box": big_box / len(rows),
                "false_per_scene": false / n_scenes,
            }
            for kind, kept in _read_found(rows, readers):
                entry[kind] = {
                    "exact_kept": float(np.mean([r["ok"] for r in kept])),
                    "band": {k: v["exact"] for k, v in _tally(kept, "band").items()},
                }
            result[name][size] = entry
    return result


def eval_detector(n_scenes: int) -> dict:
    scenes = []
    for i in range(n_scenes):
        rng = np.random.default_rng([EVAL_SEED, STREAM_DET, i])
        w, h = scene_size(rng)
        img, plates = make_scene(rng, w, h)
        scenes.append((np.asarray(img)[:, :, ::-1].copy(), [p[0] for p in plates]))
    result = {}
    for size in DET_SIZES:
        sess = session(f"kestrova_anpr_d_v17_{size}p_fp32.dat")
        gt_total = hits = false = 0
        for bgr, gts in scenes:
            rows = sess.run(None, {sess.get_inputs()[0].name: prepare(bgr, size, size)})[0]
            dets = decode_detections(rows, bgr.shape[0], bgr.shape[1])
            used = [False] * len(gts)
            for box, _ in dets:
                best, bi = 0.0, -1
                for j, g in enumerate(gts):
                    v = box_iou(box, g)
                    if not used[j] and v > best:
                        best, bi = v, j
                if best >= MATCH_IOU:
                    used[bi] = True
                else:
                    false += 1
            gt_total += len(gts)
            hits += sum(used)
        result[size] = {
            "recall": hits / max(gt_total, 1),
            "false_per_scene": false / n_scenes,
            "plates": gt_total,
            "scenes": n_scenes,
        }
    return result


CLOSE_BANDS = ((0.2, 0.35), (0.35, 0.5), (0.5, 0.7))


def eval_close_ups(n_scenes: int) -> dict:
    """Close-ups: hard-set scenes with one plate of each band of the picture's width;
    recall at IoU 0.5 and the median IoU of the best box, per detector size."""
    result = {}
    for lo, hi in CLOSE_BANDS:
        scenes = []
        for i in range(n_scenes):
            rng = np.random.default_rng([EVAL_SEED, STREAM_CLOSE, int(lo * 100), i])
            w, h = scene_size(rng)
            img, plates, _ = make_photo_scene(
                rng, w, h, rel_width=(lo, hi), max_plates=1, hard=True
            )
            scenes.append((_bgr(img), [p[0] for p in plates]))
        band = f"{round(100 * lo)}-{round(100 * hi)}%"
        result[band] = {}
        for size in DET_SIZES:
            sess = session(f"kestrova_anpr_d_v17_{size}p_fp32.dat")
            ious = []
            for bgr, gts in scenes:
                dets = decode_detections(
                    sess.run(None, {sess.get_inputs()[0].name: prepare(bgr, size, size)})[0],
                    *bgr.shape[:2],
                )
                ious += [max([box_iou(b, g) for b, _ in dets] or [0.0]) for g in gts]
            result[band][size] = {
                "plates": len(ious),
                "recall": float(np.mean(np.array(ious) >= MATCH_IOU)),
                "median_iou": float(np.median(ious)),
            }
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plates", type=int, default=1000, help="held-out plates per region group")
    ap.add_argument("--scenes", type=int, default=500, help="held-out detector scenes")
    ap.add_argument("--hard-plates", type=int, default=600, help="hard-set plates per region group")
    ap.add_argument("--hard-scenes", type=int, default=400, help="hard-set scenes")
    ap.add_argument("--new-plates", type=int, default=600, help="plates per new synthetic set")
    ap.add_argument(
        "--close-scenes", type=int, default=100, help="close-up scenes per band of plate width"
    )
    ap.add_argument(
        "--rear-scenes", type=int, default=300, help="North American car-rear scenes per set"
    )
    ap.add_argument(
        "--models", help="measure the files of this folder instead of the committed ones"
    )
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument(
        "--new-sets-only",
        action="store_true",
        help="measure the recognisers on the new synthetic sets alone",
    )
    ap.add_argument(
        "--detector-only",
        action="store_true",
        help="measure the detector files alone (plain and hard scenes, no reading)",
    )
    args = ap.parse_args()

    global OUT
    records = json.loads(MANIFEST.read_text())["files"]
    if args.models:  # candidate files, before export: no records to check
        OUT = Path(args.models)
        records = {n: {"size": (OUT / n).stat().st_size} for n in records}
    total_size = 0
    for name, rec in records.items():
        data = (OUT / name).read_bytes()
        if not args.models and (
            len(data) != rec["size"] or hashlib.sha256(data).hexdigest() != rec["sha256"]
        ):
            sys.exit(f"{name} does not match its record in {MANIFEST}")
        total_size += len(data)
    report = {"files": {n: r["size"] for n, r in records.items()}, "total_bytes": total_size}
    report["model_files_bytes"] = sum(
        r["size"] for n, r in records.items() if not n.endswith("_config.dat")
    )
    report["gflops"] = {
        f"detector_{s}": round(flops(OUT / f"kestrova_anpr_d_v17_{s}p_fp32.dat"), 3)
        for s in DET_SIZES
    }
    report["gflops"]["recogniser_per_plate"] = round(flops(OUT / "kestrova_anpr_r_v17_fp32.dat"), 3)
    report["params"] = {
        "detector": params(OUT / "kestrova_anpr_d_v17_320p_fp32.dat"),
        "recogniser": params(OUT / "kestrova_anpr_r_v17_fp32.dat"),
    }
    t = time.time()
    readers = {}
    if args.new_sets_only:
        readers = {k: Reader(k) for k in ("fp32", "int8")}
        report["new_sets"] = eval_new_sets(
            args.new_plates, {**readers, "unmodified": unmodified_general_reader()}
        )
        readers = {}
    elif not args.detector_only:
        report["ms_per_plate"] = {k: ms_per_plate(k) for k in ("fp32", "int8")}
        readers = {k: Reader(k) for k in ("fp32", "int8")}
        report["recogniser"] = eval_recogniser(args.plates, readers)
        report["hard_recogniser"] = eval_hard_recogniser(args.hard_plates, readers)
        report["new_sets"] = eval_new_sets(
            args.new_plates, {**readers, "unmodified": unmodified_general_reader()}
        )
    if not args.new_sets_only:
        report["detector"] = eval_detector(args.scenes)
        report["close_ups"] = eval_close_ups(args.close_scenes)
        report["hard_end_to_end"] = eval_hard_end_to_end(args.hard_scenes, readers)
        report["rears"] = eval_rears(args.rear_scenes, readers)
    report["seconds"] = round(time.time() - t, 1)

    print(
        f"files: {total_size} bytes in all ({report['model_files_bytes']} in the five model files)"
    )
    for k, v in report["gflops"].items():
        print(f"GFLOPs {k}: {v}")
    print(f"parameters: {report['params']}")
    if readers:
        print(f"recogniser ms per plate on one thread: {report['ms_per_plate']}")
        print(
            f"recogniser exact-plate accuracy, region-restricted ({args.plates} plates per group):"
        )
    for g, r in report.get("recogniser", {}).items():
        print(
            f"  {g:8s} fp32 {100 * r['fp32']['exact']:.1f}%  int8 {100 * r['int8']['exact']:.1f}%  "
            f"(unrestricted fp32 {100 * r['fp32']['exact_univ']:.1f}%)"
        )
    for s, r in report.get("detector", {}).items():
        print(
            f"detector {s}: recall@IoU0.5 {100 * r['recall']:.1f}% of {r['plates']} plates, "
            f"{r['false_per_scene']:.3f} false boxes/scene over {r['scenes']} scenes (threshold {CONF_THRES})"
        )
    for band, r in report.get("close_ups", {}).items():
        print(
            f"close-ups, plates {band} of the width:",
            "  ".join(
                f"detector {size} recall {100 * v['recall']:.1f}% of {v['plates']} (median IoU {v['median_iou']:.2f})"
                for size, v in r.items()
            ),
        )
    for kind, r in report.get("hard_recogniser", {}).items():
        print(
            f"hard set, recogniser {kind} alone (no region): exact {100 * r['exact']:.1f}% "
            f"(with the group's region {100 * r['exact_region']:.1f}%); correct readings at or above "
            f"{CONF_FILTER}: {100 * r['correct_at_or_above_filter']:.1f}%, wrong ones "
            f"{100 * r['wrong_at_or_above_filter']:.1f}%"
        )
        for part in ("group", "condition"):
            print("   ", "  ".join(f"{k} {100 * v['exact']:.1f}%" for k, v in r[part].items()))
    for kind, sets in report.get("new_sets", {}).items():
        print(
            f"new sets, recogniser {kind} alone (no region):",
            "  ".join(
                f"{name} {100 * r['exact']:.1f}% (1/0 read as I/O only {100 * r['digit_as_letter']:.1f}%, "
                f"O/0 only {100 * r['o_zero']:.1f}%, a letter read as its digit only "
                f"{100 * r['letter_as_digit']:.1f}%, correct kept {100 * r['correct_at_or_above_filter']:.1f}%)"
                for name, r in sets.items()
            ),
        )
    for s, r in report.get("hard_end_to_end", {}).items():
        print(
            f"hard set, detector {s}: recall {100 * r['recall']:.1f}% of {r['plates']} plates "
            f"(under 5 % of the width: {100 * r['small_recall']:.1f}% of {r['small_plates']}), "
            f"{r['false_per_scene']:.3f} false boxes/scene, box/plate area {r['box_area_ratio_median']:.2f}"
        )
        for kind in readers:
            e = r[kind]
            print(
                f"    end to end with {kind}: {100 * e['exact_kept']:.1f}% exact and kept;",
                "  ".join(
                    f"{k} {100 * v:.1f}%" for k, v in {**e["group"], **e["condition"]}.items()
                ),
            )
            print(
                "      by plate width:",
                "  ".join(
                    f"{k}+ px {100 * v['exact']:.1f}% of {v['n']}" for k, v in e["width"].items()
                ),
            )
    for name, sizes in report.get("rears", {}).items():
        for s, r in sizes.items():
            print(
                f"{name}, detector {s}: recall {100 * r['recall']:.1f}% of {r['plates']} plates ("
                + ", ".join(
                    f"from {b} of the width {100 * v:.1f}%" for b, v in r["recall_band"].items()
                )
                + f"); no box {100 * r['no_box']:.1f}%, inside a box of 3 times the area or more "
                f"{100 * r['big_box']:.1f}%; {r['false_per_scene']:.3f} false boxes/scene"
            )
            for kind in readers:
                print(
                    f"    end to end with {kind}: {100 * r[kind]['exact_kept']:.1f}% exact and kept;",
                    "  ".join(f"from {b} {100 * v:.1f}%" for b, v in r[kind]["band"].items()),
                )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2, default=float)


if __name__ == "__main__":
    main()

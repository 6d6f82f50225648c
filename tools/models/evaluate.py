"""Measure the committed model files on held-out synthetic data.

Runs the files of models/v17 with ONNX Runtime, preparing images and decoding
outputs the way the package's engines do (stretch-resize with Pillow BILINEAR,
channel reversal, division by 255; detector rows thresholded, clipped and
suppressed; recogniser steps decoded with the region-restricted softmax, classes
0-2 dropped and class 3 ending the text). The held-out data comes from seeds that
training never uses, so the figures can be reproduced from the committed files:

    tools/models/evaluate [--plates N] [--scenes N] [--json PATH]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import numpy_helper, shape_inference
from PIL import Image

from common import DET_SIZES, EVAL_SEED, GROUPS, MANIFEST, OUT
from scenes import make_crop, make_scene, scene_size

CONF_THRES = 0.25  # the package's default detector threshold
IOU_THRES = 0.5    # the package's default suppression overlap
MATCH_IOU = 0.5
STREAM_REC, STREAM_DET = 101, 102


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
            union = sorted({i for k, v in out.items() if k.startswith(prefix) and len(k) > len(prefix)
                            and k not in excluded for i in v})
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
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        dims[vi.name] = [d.dim_value if d.dim_value > 0 else 1 for d in vi.type.tensor_type.shape.dim]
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
    return int(sum(numpy_helper.to_array(i).size for i in onnx.load(str(path)).graph.initializer))


# ---------------------------------------------------------------- evaluation

def session(name):
    return ort.InferenceSession((OUT / name).read_bytes(), providers=["CPUExecutionProvider"])


def eval_recogniser(n_per_group: int) -> dict:
    cfg = json.loads((OUT / "kestrova_anpr_r_v17_fp32_config.dat").read_text("utf-8"))
    vocab = cfg["vocab"]
    mappings = normalize_mappings(cfg["national_mappings"])
    h, w = cfg["input_size"][:2]
    sessions = {k: session(f"kestrova_anpr_r_v17_{k}.dat") for k in ("fp32", "int8")}
    result = {}
    for gi, group in enumerate(GROUPS):
        crops, labels = [], []
        for i in range(n_per_group):
            rng = np.random.default_rng([EVAL_SEED, STREAM_REC, gi, i])
            crop, label = make_crop(rng, group, raw=True)
            crops.append(prepare(np.asarray(crop)[:, :, ::-1].copy(), w, h)[0])
            labels.append(label)
        batch = np.stack(crops)
        result[group] = {}
        for kind, sess in sessions.items():
            out = []
            for s in range(0, len(batch), 64):
                out.append(sess.run(None, {sess.get_inputs()[0].name: batch[s:s + 64]})[0])
            logits = np.concatenate(out)
            restricted = sum(decode_text(lg, mappings[group], vocab)[0] == lb for lg, lb in zip(logits, labels))
            free = sum(decode_text(lg, list(range(len(vocab))), vocab)[0] == lb for lg, lb in zip(logits, labels))
            result[group][kind] = {"exact": restricted / n_per_group, "exact_univ": free / n_per_group}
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
        result[size] = {"recall": hits / max(gt_total, 1), "false_per_scene": false / n_scenes,
                        "plates": gt_total, "scenes": n_scenes}
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plates", type=int, default=1000, help="held-out plates per region group")
    ap.add_argument("--scenes", type=int, default=500, help="held-out detector scenes")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    records = json.loads(MANIFEST.read_text())["files"]
    total_size = 0
    for name, rec in records.items():
        data = (OUT / name).read_bytes()
        if len(data) != rec["size"] or hashlib.sha256(data).hexdigest() != rec["sha256"]:
            sys.exit(f"{name} does not match its record in {MANIFEST}")
        total_size += len(data)
    report = {"files": {n: r["size"] for n, r in records.items()}, "total_bytes": total_size}
    report["model_files_bytes"] = sum(r["size"] for n, r in records.items() if not n.endswith("_config.dat"))
    report["gflops"] = {f"detector_{s}": round(flops(OUT / f"kestrova_anpr_d_v17_{s}p_fp32.dat"), 3)
                        for s in DET_SIZES}
    report["gflops"]["recogniser_per_plate"] = round(flops(OUT / "kestrova_anpr_r_v17_fp32.dat"), 3)
    report["params"] = {"detector": params(OUT / "kestrova_anpr_d_v17_320p_fp32.dat"),
                        "recogniser": params(OUT / "kestrova_anpr_r_v17_fp32.dat")}
    t = time.time()
    report["recogniser"] = eval_recogniser(args.plates)
    report["detector"] = eval_detector(args.scenes)
    report["seconds"] = round(time.time() - t, 1)

    print(f"files: {total_size} bytes in all ({report['model_files_bytes']} in the five model files)")
    for k, v in report["gflops"].items():
        print(f"GFLOPs {k}: {v}")
    print(f"parameters: {report['params']}")
    print(f"recogniser exact-plate accuracy, region-restricted ({args.plates} plates per group):")
    for g, r in report["recogniser"].items():
        print(f"  {g:8s} fp32 {100 * r['fp32']['exact']:.1f}%  int8 {100 * r['int8']['exact']:.1f}%  "
              f"(unrestricted fp32 {100 * r['fp32']['exact_univ']:.1f}%)")
    for s, r in report["detector"].items():
        print(f"detector {s}: recall@IoU0.5 {100 * r['recall']:.1f}% of {r['plates']} plates, "
              f"{r['false_per_scene']:.3f} false boxes/scene over {r['scenes']} scenes (threshold {CONF_THRES})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()

"""Benchmark of the recognition pipeline on 1920 x 1080 images.

Prints, measured side by side in one run (rounds of blocks of calls: best
times, and the median of the per-round ratios), for the 320 and 640 detectors
and images with 1 and 4 plates:

1. kestrova_anpr_from_cv2 time / the time of the raw session.run calls it makes:
   measured inside the same calls (the engines' inference step timed in a
   subclass), and with the same input tensors run again on sessions of the
   benchmark's own; the pipeline's own overhead;
2. kestrova_anpr_from_cv2 time / a straightforward NumPy + Pillow + ONNX Runtime
   implementation of the same steps (below, `Reference`);
3. images per second with 1, 2 and 4 threads sharing one detector and one
   recogniser, beside the same for the raw session.run calls alone.

Also the detector's preparation of the frame alone, and a pipeline call whose
engines answer stored inference outputs (what it costs besides inference),
beside the same call with a recogniser whose `predict` is replaced, which gets
its crops as pictures instead of array views (column 3: pictures / views).

Uses the demo models when the model store holds them; otherwise lays
random-weight models of realistic size (bench_models.py) into a temporary store.

    .venv/bin/python bench/bench_pipeline.py [--rounds N] [--block B]
        [--seconds S]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import numpy as np
import onnxruntime as ort
from kestrova_anpr.kestrova_anpr_d_v17 import (
    kt_anpr_detector_v17,
    kt_anpr_detector_v17_cpu,
)
from kestrova_anpr.kestrova_anpr_r_v17 import kt_anpr_ocr_v17_base
from PIL import Image

import kestrova_anpr
from support import demo_store, model_builder

WIDTH, HEIGHT = 1920, 1080
ROOT = HERE.parent
CONF, IOU = 0.25, 0.5
SETTLE = 0.1  # seconds between blocks, for idle inference threads to stop spinning


# ----------------------------------------------------------------- reference


def _area(b):
    return (b[..., 2] - b[..., 0]) * (b[..., 3] - b[..., 1])


def nms(boxes, scores, iou):
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size:
        best = order[0]
        keep.append(best)
        rest = order[1:]
        xx1 = np.maximum(boxes[best, 0], boxes[rest, 0])
        yy1 = np.maximum(boxes[best, 1], boxes[rest, 1])
        xx2 = np.minimum(boxes[best, 2], boxes[rest, 2])
        yy2 = np.minimum(boxes[best, 3], boxes[rest, 3])
        inter = np.clip(xx2 - xx1, 0, None) * np.clip(yy2 - yy1, 0, None)
        union = _area(boxes[best]) + _area(boxes[rest]) - inter
        order = rest[inter / np.maximum(union, 1e-9) <= iou]
    return keep


def to_tensor(bgr, width, height):
    pic = Image.fromarray(bgr).resize((width, height), Image.BILINEAR)
    rgb = np.ascontiguousarray(np.asarray(pic)[:, :, ::-1])
    return (rgb.astype(np.float32) / 255.0).transpose(2, 0, 1)[None]


def decode(logits, allowed, vocab):
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    r = np.zeros_like(p)
    r[:, allowed] = p[:, allowed]
    r /= r.sum(axis=1, keepdims=True)
    picks = r.argmax(axis=1)
    conf, text = np.float32(1.0), []
    for t, k in enumerate(picks):
        conf *= r[t, k]
        if k == model_builder.END_INDEX:
            break
        if k > model_builder.END_INDEX and k < len(vocab):
            text.append(vocab[k])
    return "".join(text), int(float(conf) * 100.0)


class Reference:
    """What a user would write with NumPy, Pillow and ONNX Runtime alone."""

    def __init__(self, det_bytes, det_size, ocr_bytes, config, region):
        cpu = ["CPUExecutionProvider"]
        self.det = ort.InferenceSession(det_bytes, providers=cpu)
        self.ocr = ort.InferenceSession(ocr_bytes, providers=cpu)
        self.det_io = (self.det.get_inputs()[0].name, self.det.get_outputs()[0].name)
        self.ocr_io = (self.ocr.get_inputs()[0].name, self.ocr.get_outputs()[0].name)
        self.size = det_size
        self.ocr_h, self.ocr_w = config["input_size"][:2]
        self.vocab = config["vocab"]
        self.allowed = config["national_mappings"].get(region, list(range(len(self.vocab))))

    def run(self, img):
        t0 = time.time()
        feed = {self.det_io[0]: to_tensor(img, self.size, self.size)}
        out = self.det.run([self.det_io[1]], feed)[0]
        rows = out[0] if out.ndim == 3 else out
        rows = rows[rows[:, 4] >= CONF]
        h, w = img.shape[:2]
        x1 = np.clip((rows[:, 0] - rows[:, 2] * 0.5) * w, 0, w)
        x2 = np.clip((rows[:, 0] + rows[:, 2] * 0.5) * w, 0, w)
        y1 = np.clip((rows[:, 1] - rows[:, 3] * 0.5) * h, 0, h)
        y2 = np.clip((rows[:, 1] + rows[:, 3] * 0.5) * h, 0, h)
        boxes = np.stack([x1, y1, x2, y2], axis=1)
        ok = (x2 > x1) & (y2 > y1)
        boxes, scores = boxes[ok], rows[ok, 4]
        t1 = time.time()
        plates, ocr_sec = [], 0.0
        for i in nms(boxes, scores, IOU):
            left, t, r, b = (int(v) for v in boxes[i])
            crop = img[t:b, left:r]
            if crop.size == 0:
                continue
            s = time.time()
            logits = self.ocr.run(
                [self.ocr_io[1]], {self.ocr_io[0]: to_tensor(crop, self.ocr_w, self.ocr_h)}
            )[0][0]
            text, conf = decode(logits, self.allowed, self.vocab)
            ocr_sec += time.time() - s
            plates.append(
                {
                    "ocr": text,
                    "ocr_conf": conf,
                    "ltrb": [left, t, r, b],
                    "ltrb_conf": int(scores[i] * 100),
                }
            )
        return {
            "results": plates,
            "ltrb_proc_sec": round(t1 - t0, 2),
            "ocr_proc_sec": round(ocr_sec, 2),
        }


# ----------------------------------------------------------------- set-up


def store_files(home):
    store = Path(home) / "models" / "v17"
    names = list(model_builder.DETECTOR_FILES.values())
    names += [f for pair in model_builder.OCR_FILES.values() for f in pair]
    return store, names


def demo_home(tmp):
    """A model store holding the demo model pair: the configured store when it
    has every file, else a copy of the pair shipped in the repository."""
    home = os.environ.get("KESTROVA_ANPR_HOME") or os.path.join(
        os.path.expanduser("~"), ".kestrova", "anpr"
    )
    store, names = store_files(home)
    if all((store / n).is_file() for n in names):
        return home
    shipped = ROOT / "models" / "v17"
    if not all((shipped / n).is_file() for n in names):
        return None
    home = Path(tmp) / "demo_home"
    store, _ = store_files(home)
    store.mkdir(parents=True)
    for n in names:
        shutil.copyfile(shipped / n, store / n)
    return home


def demo_scene(plates, seed):
    """A synthetic scene with `plates` plates (see demo_store.synthetic_scene)."""
    return demo_store.synthetic_scene(plates, seed, WIDTH, HEIGHT)


def demo_images(home):
    """{plates: scene} for 1 and 4 plates: for each, the first scene of a fixed
    seed sequence in which both demo detectors find exactly the plates placed;
    None when there is none (or no scene generator)."""
    os.environ["KESTROVA_ANPR_HOME"] = str(home)
    detectors = [kt_anpr_detector_v17(f"{size}p_fp32", "cpu", CONF, IOU) for size in (320, 640)]
    images = {}
    for plates in (1, 4):
        for seed in range(40):
            img = demo_scene(plates, seed)
            if img is not None and all(len(d.detector(img)) == plates for d in detectors):
                images[plates] = img
                break
        else:
            return None
    return images


class RunClock:
    """Seconds spent in the engines' inference step (their session.run)."""

    def __init__(self):
        self.seconds = 0.0


def timed(cls, clock):
    """`cls` with its inference step timed on `clock`."""

    class Timed(cls):
        def _run_inference(self, tensor):
            start = time.perf_counter()
            try:
                return super()._run_inference(tensor)
            finally:
                clock.seconds += time.perf_counter() - start

    return Timed


def stored(cls, answer):
    """`cls` whose inference step returns `answer` without running anything."""

    class Stored(cls):
        def _run_inference(self, tensor):
            return answer

    return Stored


def picture_crops(cls):
    """`cls` with a `predict` of its own that only calls the class's: the
    pipeline hands a replaced `predict` each crop as a picture, where the
    class's own gets the crop's array view."""

    class PictureCrops(cls):
        def predict(self, images):
            return super().predict(images)

    return PictureCrops


class Setup:
    """Engines, raw sessions and reference for one detector size and plate count."""

    def __init__(self, home, size, plates, img, region):
        os.environ["KESTROVA_ANPR_HOME"] = str(home)
        store, _ = store_files(home)
        det_file = store / model_builder.DETECTOR_FILES[f"{size}p_fp32"]
        ocr_file, cfg_file = (store / f for f in model_builder.OCR_FILES["fp32"])
        config = json.loads(cfg_file.read_bytes())
        self.name = f"{size} detector, {plates} plate{'s' if plates > 1 else ''}"
        self.clock = RunClock()
        self.detector = timed(kt_anpr_detector_v17_cpu, self.clock)(
            f"{size}p", "cpu", "fp32", CONF, IOU
        )
        self.ocr = timed(kt_anpr_ocr_v17_base, self.clock)("fp32", region, "cpu")
        self.reference = Reference(
            det_file.read_bytes(), size, ocr_file.read_bytes(), config, self.ocr.current_region
        )
        self.img = img
        # The raw runs: same models, the same input tensors the pipeline makes.
        ref = self.reference
        self.det_feed = {ref.det_io[0]: to_tensor(self.img, size, size)}
        found = self.pipeline()["results"]
        self.plates = len(found)
        self.ocr_feeds = []
        for p in found:
            left, t, r, b = p["ltrb"]
            crop = self.img[t:b, left:r]
            self.ocr_feeds.append({ref.ocr_io[0]: to_tensor(crop, ref.ocr_w, ref.ocr_h)})
        # The same engines with the inference step answering stored outputs:
        # what the pipeline costs besides inference.
        det_answer = ref.det.run([ref.det_io[1]], self.det_feed)[0]
        ocr_answer = ref.ocr.run([ref.ocr_io[1]], self.ocr_feeds[0])[0] if found else None
        self.quick = (
            stored(kt_anpr_detector_v17_cpu, det_answer)(f"{size}p", "cpu", "fp32", CONF, IOU),
            stored(kt_anpr_ocr_v17_base, ocr_answer)("fp32", region, "cpu"),
        )
        self.quick_pictures = (
            self.quick[0],
            picture_crops(stored(kt_anpr_ocr_v17_base, ocr_answer))("fp32", region, "cpu"),
        )

    def pipeline(self):
        return kestrova_anpr.kestrova_anpr_from_cv2(self.detector, self.ocr, self.img)

    def pipeline_and_runs(self):
        """Seconds of one pipeline call and of the session runs inside it."""
        self.clock.seconds = 0.0
        start = time.perf_counter()
        self.pipeline()
        return time.perf_counter() - start, self.clock.seconds

    def without_inference(self):
        return kestrova_anpr.kestrova_anpr_from_cv2(*self.quick, self.img)

    def picture_crops(self):
        return kestrova_anpr.kestrova_anpr_from_cv2(*self.quick_pictures, self.img)

    def raw(self):
        ref = self.reference
        ref.det.run([ref.det_io[1]], self.det_feed)
        for feed in self.ocr_feeds:
            ref.ocr.run([ref.ocr_io[1]], feed)

    def ref(self):
        return self.reference.run(self.img)

    def prepare(self):
        # The detector engine's own image preparation of the frame, inside "pipeline".
        return self.detector._preprocess(self.img)


def seconds(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def side_by_side(setup, rounds, block):
    """Seconds of pipeline (and of the runs inside it), raw runs, reference and
    preparation. Each round runs every kind `block` times in a row (rotating
    which kind goes first) and keeps the median of all but the first call.
    ONNX Runtime's worker threads keep spinning for some 40 ms after a run, so
    each block starts after a pause: a kind is measured against its own
    sessions' threads only, whatever ran before. Returns the best of those
    medians, and the medians over rounds of the per-round ratios, the figures
    least disturbed by other load."""
    kinds = ["pipeline", "raw", "reference", "prepare", "without inference", "picture crops"]
    runs = {
        "raw": setup.raw,
        "reference": setup.ref,
        "prepare": setup.prepare,
        "without inference": setup.without_inference,
        "picture crops": setup.picture_crops,
    }
    times = {k: [] for k in kinds + ["inside"]}
    for i in range(rounds):
        for k in kinds[i % len(kinds) :] + kinds[: i % len(kinds)]:
            time.sleep(SETTLE)
            if k == "pipeline":
                calls = [setup.pipeline_and_runs() for _ in range(block)][1:]
                times["pipeline"].append(statistics.median(c[0] for c in calls))
                times["inside"].append(statistics.median(c[1] for c in calls))
            else:
                times[k].append(statistics.median([seconds(runs[k]) for _ in range(block)][1:]))
    best = {k: min(v) for k, v in times.items()}

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(times[a], times[b]))

    return best, {
        "inside": ratio("pipeline", "inside"),
        "raw": ratio("pipeline", "raw"),
        "reference": ratio("pipeline", "reference"),
        "pictures": ratio("picture crops", "without inference"),
    }


def throughput(fn, threads, seconds):
    """Calls of `fn` per second with `threads` callers at once."""
    deadline = time.perf_counter() + seconds

    def worker():
        n = 0
        while time.perf_counter() < deadline:
            fn()
            n += 1
        return n

    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        done = sum(f.result() for f in [pool.submit(worker) for _ in range(threads)])
    return done / (time.perf_counter() - start)


def machine():
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} logical CPUs (nproc {len(os.sched_getaffinity(0))}), {cpu}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=15, help="side-by-side rounds per case")
    ap.add_argument("--block", type=int, default=6, help="calls of each kind in a row per round")
    ap.add_argument("--seconds", type=float, default=3.0, help="duration of each throughput run")
    args = ap.parse_args()

    tmp = tempfile.TemporaryDirectory()
    home = demo_home(tmp.name)
    images = demo_images(home) if home is not None else None
    if images is not None:
        homes = {1: home, 4: home}
        region = "euplus"
        models = "demo models on synthetic scenes"
    else:
        import bench_models

        homes = {}
        for plates in (1, 4):
            homes[plates] = Path(tmp.name) / f"home{plates}"
            bench_models.lay_store(homes[plates], plates)
        rng = np.random.default_rng(0)
        images = {n: rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8) for n in (1, 4)}
        region = "eude"
        models = "random-weight models (bench_models.py) on random images"
        if home is not None:
            models += " (the demo models find no plates in the synthetic scenes)"

    print(f"Machine: {machine()}")
    print(f"Models: {models}; onnxruntime {ort.__version__}, CPU provider\n")
    print(
        "| case | pipeline ms | its session.run ms | raw session.run ms | reference ms | "
        "detector preparation ms | without inference ms | 1: pipeline / its runs | "
        "1: pipeline / raw runs | "
        "2: pipeline / reference | img/s 1 thread | 2 threads | 4 threads | 4 / 1 | "
        "raw runs 4 / 1 | without inference, crops as pictures ms | 3: pictures / views |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for size in (320, 640):
        for plates in (1, 4):
            setup = Setup(homes[plates], size, plates, images[plates], region)
            t, r = side_by_side(setup, args.rounds, max(2, args.block))
            ips = {n: throughput(setup.pipeline, n, args.seconds) for n in (1, 2, 4)}
            raw_ips = {n: throughput(setup.raw, n, args.seconds) for n in (1, 4)}
            name = setup.name if setup.plates == plates else f"{setup.name} (found {setup.plates})"
            ms = " | ".join(
                f"{t[k] * 1e3:.2f}"
                for k in ("pipeline", "inside", "raw", "reference", "prepare", "without inference")
            )
            per_s = " | ".join(f"{ips[n]:.1f}" for n in (1, 2, 4))
            print(
                f"| {name} | {ms} | {r['inside']:.3f} | {r['raw']:.3f} | {r['reference']:.3f} | "
                f"{per_s} | {ips[4] / ips[1]:.2f} | {raw_ips[4] / raw_ips[1]:.2f} | "
                f"{t['picture crops'] * 1e3:.2f} | {r['pictures']:.3f} |",
                flush=True,
            )
    tmp.cleanup()


if __name__ == "__main__":
    main()

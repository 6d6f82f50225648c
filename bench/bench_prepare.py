"""Benchmark of the engines' fused image preparation on a 1920 x 1080 image.

Prints, measured side by side in one run, the time of the fused C++
preparation divided by the time of the same steps written with Pillow and
NumPy (resize BILINEAR, channel reversal, /255 in float32, planar layout):
for the 320 and 640 detector inputs and for a batch of recogniser crops.
Then the image files the server writes for one stored detection (whole
picture, preview fitted into 480 x 480 with Lanczos, one plate crop) against
the same files written with Pillow's own thumbnail. A ratio below 1 means the
package's code is faster.

    .venv/bin/python bench/bench_prepare.py [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import numpy as np
from PIL import Image

from support import model_builder


def reference_detector(img, size):
    arr = np.asarray(Image.fromarray(img).resize((size, size), Image.BILINEAR))
    arr = np.ascontiguousarray(arr[:, :, ::-1]).astype(np.float32) / 255
    return arr.transpose(2, 0, 1)[None]


def reference_batch(crops, h, w):
    batch = np.zeros((len(crops), 3, h, w), np.float32)
    for i, crop in enumerate(crops):
        arr = np.asarray(Image.fromarray(crop).resize((w, h), Image.BILINEAR))
        batch[i] = (np.ascontiguousarray(arr[:, :, ::-1]).astype(np.float32) / 255.0).transpose(
            2, 0, 1
        )
    return batch


def best_time(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        os.environ["KESTROVA_ANPR_HOME"] = home
        model_builder.lay_model_store(home)
        from kestrova_anpr.kestrova_anpr_d_v17 import kt_anpr_detector_v17
        from kestrova_anpr.kestrova_anpr_r_v17 import kt_anpr_ocr_v17

        rng = np.random.default_rng(0)
        image = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
        crops = [
            image[100 + 90 * i : 140 + 90 * i, 200 + 150 * i : 360 + 150 * i] for i in range(8)
        ]
        ocr = kt_anpr_ocr_v17("fp32", "univ", backend="cpu")
        h, w = 64, 128  # the test recogniser's input size

        print(f"fused C++ / Pillow+NumPy preparation, median of {args.rounds} rounds")
        for size in (320, 640):
            det = kt_anpr_detector_v17(f"{size}p_fp32", backend="cpu")
            assert np.array_equal(det._preprocess(image), reference_detector(image, size))
            fused = best_time(lambda det=det: det._preprocess(image), args.rounds)
            ref = best_time(lambda size=size: reference_detector(image, size), args.rounds)
            print(
                f"  detector {size}x{size} from 1920x1080: {fused * 1e3:7.2f} ms / "
                f"{ref * 1e3:7.2f} ms = {fused / ref:.2f}"
            )
        assert np.array_equal(ocr._preprocess_batch(crops), reference_batch(crops, h, w))
        fused = best_time(lambda: ocr._preprocess_batch(crops), args.rounds)
        ref = best_time(lambda: reference_batch(crops, h, w), args.rounds)
        print(
            f"  recogniser batch of {len(crops)} crops to {w}x{h}:  {fused * 1e3:7.2f} ms / "
            f"{ref * 1e3:7.2f} ms = {fused / ref:.2f}"
        )
        stored_images(rng, Path(home), args.rounds)


def reference_images(img, box, folder):
    img.save(folder / "r_full.jpg", "JPEG", quality=80)
    preview = img.copy()
    preview.thumbnail((480, 480), Image.LANCZOS)
    preview.save(folder / "r_thumb.jpg", "JPEG", quality=80)
    img.crop(box).save(folder / "r_crop_0.jpg", "JPEG", quality=85)


def stored_images(rng, home, rounds):
    from kestrova_anpr import kestrova_anpr_server_app as app

    app.state.results_dir = str(home)
    folder = home / "images"
    folder.mkdir(exist_ok=True)
    print("image files of one stored detection: the server's / with Pillow's thumbnail")
    for width, height in ((800, 500), (1920, 1080)):
        img = Image.fromarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8))
        box = [width // 3, height // 2, width // 3 + 200, height // 2 + 50]
        padded = (box[0] - 20, box[1] - 20, box[2] + 20, box[3] + 20)  # the server's margin
        app._save_detection_images(img, [box], 1)
        reference_images(img, padded, folder)
        same = all(
            (folder / f"1_{n}.jpg").read_bytes() == (folder / f"r_{n}.jpg").read_bytes()
            for n in ("full", "thumb", "crop_0")
        )
        assert same, "the server's files differ from Pillow's"
        ours = best_time(lambda img=img, box=box: app._save_detection_images(img, [box], 1), rounds)
        ref = best_time(
            lambda img=img, padded=padded: reference_images(img, padded, folder), rounds
        )
        print(f"  {width}x{height}: {ours * 1e3:7.2f} ms / {ref * 1e3:7.2f} ms = {ours / ref:.2f}")


if __name__ == "__main__":
    main()

"""Write the sample scenes of samples/: one generated scene per region group.

For each group, scenes are drawn from a fixed seed sequence and the first one
that every shipped model combination (detector 320 and 640, recogniser fp32 and
int8) reads completely is kept, so the samples show the models working; the
held-out figures of the model card are measured separately by evaluate.py.
samples/plates.json lists each scene's region and plate texts.
"""

from __future__ import annotations

import io
import json

import numpy as np
from PIL import Image

from common import GROUPS, SAMPLES, SEED
from evaluate import Reader, box_iou, decode_detections, prepare, session
from scenes import make_scene

STREAM_SAMPLES = 7
NAMES = {
    "euplus": ("eu.jpg", "eup"),
    "na": ("na.jpg", "na"),
    "korea": ("kr.jpg", "kr"),
    "china": ("cn.jpg", "cn"),
    "japan": ("jp.jpg", "jp"),
}


def reads_all(bgr, plates, group, dets, recs):
    for sess in dets.values():
        size = sess.get_inputs()[0].shape[2]
        found = decode_detections(
            sess.run(None, {"input": prepare(bgr, size, size)})[0], *bgr.shape[:2]
        )
        if len(found) != len(plates):
            return False
        for box, _ in found:
            match = [p for p in plates if box_iou(box, p[0]) >= 0.5]
            if len(match) != 1:
                return False
            x1, y1, x2, y2 = (int(v) for v in box)
            crop = np.ascontiguousarray(bgr[y1:y2, x1:x2])
            for reader in recs.values():
                # With the sample's region, and with none (the console's default).
                logits = reader.logits([crop])[0]
                if {reader.read(logits, group)[0], reader.read(logits)[0]} != {match[0][1]}:
                    return False
    return True


def main():
    dets = {s: session(f"kestrova_anpr_d_v17_{s}p_fp32.dat") for s in (320, 640)}
    recs = {k: Reader(k) for k in ("fp32", "int8")}
    SAMPLES.mkdir(exist_ok=True)
    listing = {}
    for gi, group in enumerate(GROUPS):
        name, region = NAMES[group]
        for k in range(200):
            rng = np.random.default_rng([SEED, STREAM_SAMPLES, gi, k])
            img, plates = make_scene(
                rng, 800, 500, rel_width=(0.16, 0.3), max_plates=2, groups=(group,)
            )
            if not plates:
                continue
            buf = io.BytesIO()
            img.save(buf, "JPEG", quality=88)
            decoded = np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"))
            if reads_all(decoded[:, :, ::-1].copy(), plates, group, dets, recs):
                (SAMPLES / name).write_bytes(buf.getvalue())
                listing[name] = {"region": region, "plates": sorted(p[1] for p in plates)}
                print(name, listing[name], "attempt", k)
                break
        else:
            print(f"no sample for {group}: no scene was read completely")
    (SAMPLES / "plates.json").write_text(
        json.dumps(listing, ensure_ascii=False, indent=2) + "\n", encoding="utf-8"
    )


if __name__ == "__main__":
    main()

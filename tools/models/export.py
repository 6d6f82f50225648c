"""Export the trained weights into the six model-store files and their records.

    export.py       reads work/rec.pt and work/det.pt; writes models/v17/ and
                    python/kestrova_anpr/models_v17.json
    export.py base  writes the same weights as the starting points of base/
                    (detector at 320, slot reader), for ./build
    export.py DIR   writes the six files into DIR (a candidate to evaluate with
                    `evaluate --models DIR`), records untouched
    export.py recogniser [DIR]
                    rebuilds only the two recogniser files and their configurations
                    around the committed slot reader (wrap_ocr.shipped_slot_reader)
                    and work/pp_rec.onnx, into DIR (a copy of the committed files)
                    or into models/v17/ with new records
    export.py int8 [DIR]
                    rebuilds only the int8 recogniser file from the two readers
                    of the committed fp32 file (wrap_ocr.shipped_slot_reader and
                    shipped_general_reader), into DIR (a copy of the committed
                    files) or into models/v17/ with new records
    export.py detector [DIR]
                    rebuilds only the two detector files from work/det.pt, the
                    same way, beside the committed recogniser files (the 640 file
                    runs the network at 640 and at 320, det_scales.py)
    export.py detector-640 SHARE [DIR]
                    rebuilds only the 640 detector file (the sixth edition's):
                    its weights are SHARE of work/det.pt's and the rest the
                    committed 320 file's, its score calibrated by SHIFT_640; the
                    320 file stays as it is
The fp32 recogniser is the graph of wrap_ocr.py: the PP-OCRv4 text recogniser
fine-tuned on plates (work/pp_rec.onnx, from train_pp.py) leading, the slot reader
chosen for plates in Hangul or kana or when it is far surer. The int8 recogniser is
the same graph with both readers in int8 (wrap_ocr.quantised_general_reader and
quantised_slot_reader: static quantisation of the convolutions, of the general
reader's matrix products too, but a few of its convolutions left in float, dynamic
quantisation of the slot reader's matrix products; weights in 7 bits, so that
every x86 CPU computes the same sums); it has the same configuration.
"""

from __future__ import annotations

import hashlib
import json
import shutil
import sys
import warnings
from pathlib import Path

import onnx
import torch

from common import DET_SIZES, MANIFEST, OUT, REC_H, REC_W, TOOLS, WORK
from det_scales import two_scales
from nets import Detector, DetectorExport, Recogniser, load_exported
from train_pp import EXPORTED as GENERAL_READER
from wrap_ocr import build as build_wrapped
from wrap_ocr import config as wrapped_config
from wrap_ocr import (
    quantised_general_reader,
    quantised_slot_reader,
    shipped_general_reader,
    shipped_slot_reader,
)

DET_FILE = "kestrova_anpr_d_v17_{size}p_fp32.dat"
REC_FILE = "kestrova_anpr_r_v17_{kind}.dat"
REC_CONFIG = "kestrova_anpr_r_v17_{kind}_config.dat"


def _export(module, example, path, dynamic_batch, doc="Demo model trained on synthetic data only."):
    module.eval()
    kwargs = {"dynamic_axes": {"input": {0: "n"}, "output": {0: "n"}}} if dynamic_batch else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(
            module,
            (example,),
            str(path),
            input_names=["input"],
            output_names=["output"],
            opset_version=17,
            dynamo=False,
            do_constant_folding=True,
            **kwargs,
        )
    model = onnx.load(str(path))
    onnx.checker.check_model(model)
    model.producer_name = "kestrova_anpr demo model tools"
    model.doc_string = doc
    onnx.save(model, str(path))


def _config_bytes(cfg) -> bytes:
    return json.dumps(cfg, ensure_ascii=False).encode("utf-8")


def _wrapped(slot, out: Path) -> None:
    """Both recogniser files around the slot reader `slot` and the general reader."""
    onnx.save(
        build_wrapped(slot, general_path=GENERAL_READER), str(out / REC_FILE.format(kind="fp32"))
    )
    _int8(slot, GENERAL_READER, out)
    for kind in ("fp32", "int8"):
        (out / REC_CONFIG.format(kind=kind)).write_bytes(_config_bytes(wrapped_config()))


def _int8(slot, general, out: Path) -> None:
    """The int8 recogniser file around the slot reader `slot` and the general reader
    `general` (both fp32), each quantised."""
    slot8 = quantised_slot_reader(slot, WORK / "slot_int8.onnx")
    general8 = quantised_general_reader(general, WORK / "pp_rec_int8.onnx")
    onnx.save(build_wrapped(slot8, general_path=general8), str(out / REC_FILE.format(kind="int8")))


def _record(files) -> None:
    records = {}
    for name in files:
        data = (OUT / name).read_bytes()
        records[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 17}
    MANIFEST.write_text(json.dumps({"files": records}, indent=2) + "\n")
    for name, rec_ in records.items():
        print(f"{name}: {rec_['size']} bytes")


def _detectors(det, out: Path) -> None:
    """Both detector files; the 640 one runs the network at 640 and at 320 (det_scales.py)."""
    for size in DET_SIZES:
        _export(
            DetectorExport(det, size),
            torch.rand(1, 3, size, size),
            out / DET_FILE.format(size=size),
            dynamic_batch=False,
        )
    big, small = (out / DET_FILE.format(size=s) for s in (640, 320))
    onnx.save(two_scales(onnx.load(str(big)), onnx.load(str(small))), str(big))


# The sixth edition's 640 file keeps what the network scores at 0.30 or more (the
# package's default threshold 0.25 after the shift: logit(0.25) - logit(0.30)).
SHIFT_640 = -0.2513


def _blended_detector(share: float):
    """work/det.pt's weights times `share` plus the committed 320 file's times the rest."""
    trained, committed = _trained_detector(), Detector()
    load_exported(committed, OUT / DET_FILE.format(size=320))
    theirs = trained.state_dict()
    mixed = {
        k: share * theirs[k] + (1 - share) * v if v.is_floating_point() else theirs[k]
        for k, v in committed.state_dict().items()
    }
    committed.load_state_dict(mixed)
    return committed


def _detector_640(det, out: Path) -> None:
    """The 640 file alone, of `det`, scored with SHIFT_640, beside the 320 file's network."""
    big = out / DET_FILE.format(size=640)
    single = WORK / "det_single.onnx"
    _export(DetectorExport(det, 640, SHIFT_640), torch.rand(1, 3, 640, 640), big, False)
    _export(DetectorExport(det, 320, SHIFT_640), torch.rand(1, 3, 320, 320), single, False)
    onnx.save(two_scales(onnx.load(str(big)), onnx.load(str(single))), str(big))


def _trained_detector():
    det = Detector()
    det.load_state_dict(torch.load(WORK / "det.pt", map_location="cpu"))
    return det


def main():
    if sys.argv[1:2] == ["detector-640"]:
        det = _blended_detector(float(sys.argv[2]))
        out = Path(sys.argv[3]) if sys.argv[3:] else OUT
        if out != OUT:
            shutil.copytree(OUT, out, dirs_exist_ok=True)
        _detector_640(det, out)
        if out == OUT:
            _record(json.loads(MANIFEST.read_text())["files"])
        return
    if sys.argv[1:2] in (["recogniser"], ["int8"], ["detector"]):
        out = Path(sys.argv[2]) if sys.argv[2:] else OUT
        if out != OUT:
            shutil.copytree(OUT, out, dirs_exist_ok=True)
        if sys.argv[1] == "recogniser":
            _wrapped(shipped_slot_reader(), out)
        elif sys.argv[1] == "int8":
            _int8(shipped_slot_reader(), shipped_general_reader(), out)
        else:
            _detectors(_trained_detector(), out)
        if out == OUT:
            _record(json.loads(MANIFEST.read_text())["files"])
        return
    det = _trained_detector()
    rec = Recogniser()
    rec.load_state_dict(torch.load(WORK / "rec.pt", map_location="cpu"))
    if sys.argv[1:] == ["base"]:
        _export(
            rec, torch.rand(2, 3, REC_H, REC_W), TOOLS / "base" / "slot_recogniser_fp32.onnx", True
        )
        _export(
            DetectorExport(det, DET_SIZES[0]),
            torch.rand(1, 3, DET_SIZES[0], DET_SIZES[0]),
            TOOLS / "base" / "detector_fp32.onnx",
            False,
        )
        return

    out = Path(sys.argv[1]) if sys.argv[1:] else OUT
    out.mkdir(parents=True, exist_ok=True)
    slot = WORK / "slot_fp32.onnx"
    _export(rec, torch.rand(2, 3, REC_H, REC_W), slot, dynamic_batch=True)
    _wrapped(slot, out)

    _detectors(det, out)

    files = [DET_FILE.format(size=s) for s in DET_SIZES] + [
        name.format(kind=k) for k in ("fp32", "int8") for name in (REC_FILE, REC_CONFIG)
    ]
    if out == OUT:
        _record(files)


if __name__ == "__main__":
    main()

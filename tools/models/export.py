"""Export the trained weights into the six model-store files and their records.

    export.py     reads work/rec.pt and work/det.pt; writes models/v17/ and
                  python/kestrova_anpr/models_v17.json
The recogniser's int8 file is ONNX Runtime's dynamic quantisation of the fp32
file (weights of the matrix products in int8, activations quantised per call).
"""

from __future__ import annotations

import hashlib
import json
import shutil
import warnings

import onnx
import torch
from onnxruntime.quantization import QuantType, quantize_dynamic

from common import DET_SIZES, MANIFEST, OUT, REC_H, REC_W, WORK, recogniser_config
from nets import Detector, DetectorExport, Recogniser

DET_FILE = "kestrova_anpr_d_v17_{size}p_fp32.dat"
REC_FILE = "kestrova_anpr_r_v17_{kind}.dat"
REC_CONFIG = "kestrova_anpr_r_v17_{kind}_config.dat"


def _export(module, example, path, dynamic_batch):
    module.eval()
    kwargs = {"dynamic_axes": {"input": {0: "n"}, "output": {0: "n"}}} if dynamic_batch else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, (example,), str(path), input_names=["input"], output_names=["output"],
                          opset_version=17, dynamo=False, do_constant_folding=True, **kwargs)
    model = onnx.load(str(path))
    onnx.checker.check_model(model)
    model.producer_name = "kestrova_anpr demo model tools"
    model.doc_string = "Demo model trained on synthetic data only."
    onnx.save(model, str(path))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    rec = Recogniser()
    rec.load_state_dict(torch.load(WORK / "rec.pt", map_location="cpu"))
    fp32 = OUT / REC_FILE.format(kind="fp32")
    _export(rec, torch.rand(2, 3, REC_H, REC_W), fp32, dynamic_batch=True)
    tmp = WORK / "rec_int8.onnx"
    quantize_dynamic(str(fp32), str(tmp), weight_type=QuantType.QInt8,
                     op_types_to_quantize=["MatMul", "Gemm"])
    shutil.copyfile(tmp, OUT / REC_FILE.format(kind="int8"))
    config = json.dumps(recogniser_config(), ensure_ascii=False).encode("utf-8")
    for kind in ("fp32", "int8"):
        (OUT / REC_CONFIG.format(kind=kind)).write_bytes(config)

    det = Detector()
    det.load_state_dict(torch.load(WORK / "det.pt", map_location="cpu"))
    for size in DET_SIZES:
        _export(DetectorExport(det, size), torch.rand(1, 3, size, size),
                OUT / DET_FILE.format(size=size), dynamic_batch=False)

    files = [DET_FILE.format(size=s) for s in DET_SIZES] + [
        name.format(kind=k) for k in ("fp32", "int8") for name in (REC_FILE, REC_CONFIG)]
    records = {}
    for name in files:
        data = (OUT / name).read_bytes()
        records[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 17}
    MANIFEST.write_text(json.dumps({"files": records}, indent=2) + "\n")
    for name, rec_ in records.items():
        print(f"{name}: {rec_['size']} bytes")


if __name__ == "__main__":
    main()

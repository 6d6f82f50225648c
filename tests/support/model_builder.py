"""Tiny deterministic generation-17 models for tests.

The detector model ignores what it sees: its first output is a fixed table of
rows (centre x, centre y, width, height, score, as fractions of the image). The
recogniser model answers fixed per-step class scores; with several `texts` it
picks one of them per picture from the picture's mean brightness, so a test can
steer different crops to different readings.

`lay_model_store(home, ...)` writes the four model files, the two recogniser
configurations and the store manifest that provisioning reads as its records.
"""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

# Classes 0-2 are skipped by decoding, 3 ends it; characters follow.
SPECIAL = ["<pad>", "<s>", "<unk>", "</s>"]
DEFAULT_VOCAB = SPECIAL + list("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")
END_INDEX = 3

# Region lists index into DEFAULT_VOCAB: "eude" gets digits and letters,
# "eufr" digits only, "korea" a handful.
DEFAULT_NATIONAL_MAPPINGS = {
    "DE": list(range(0, 4 + 36)),
    "eu_fr": list(range(0, 14)),
    "korea": [0, 1, 2, 3, 4, 5, 6],
}

DETECTOR_FILES = {
    "320p_fp32": "kestrova_anpr_d_v17_320p_fp32.dat",
    "640p_fp32": "kestrova_anpr_d_v17_640p_fp32.dat",
}
OCR_FILES = {
    "fp32": ("kestrova_anpr_r_v17_fp32.dat", "kestrova_anpr_r_v17_fp32_config.dat"),
    "int8": ("kestrova_anpr_r_v17_int8.dat", "kestrova_anpr_r_v17_int8_config.dat"),
}

# One plate in the middle of the picture, well above the default threshold.
DEFAULT_DETECTOR_ROWS = [[0.5, 0.5, 0.2, 0.1, 0.9]]
DEFAULT_OCR_TEXT = "AB123"


def _model(nodes, inputs, outputs, initializers) -> bytes:
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model.SerializeToString()


def detector_model(rows=DEFAULT_DETECTOR_ROWS, *, size=320, batched=True, extra_outputs=0) -> bytes:
    """Detector whose first output is `rows` (a K x V table, V >= 0).

    `batched` gives the output shape 1 x K x V instead of K x V. Input is
    "images", 1 x 3 x size x size float32. `extra_outputs` adds further outputs
    (all ones) after the first, for tests that only the first one is read.
    """
    table = np.asarray(rows, dtype=np.float32)
    if table.ndim != 2:
        table = table.reshape(len(rows), -1)
    if batched:
        table = table[None]
    inits = [
        numpy_helper.from_array(table, "rows"),
        numpy_helper.from_array(np.zeros((), np.float32), "zero"),
    ]
    nodes = [
        # Tie the output to the input so the runtime keeps the input alive.
        helper.make_node("ReduceMean", ["images"], ["m"], keepdims=0),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
        helper.make_node("Add", ["rows", "z"], ["boxes"]),
    ]
    outputs = [helper.make_tensor_value_info("boxes", TensorProto.FLOAT, list(table.shape))]
    for i in range(extra_outputs):
        name = f"extra{i}"
        inits.append(numpy_helper.from_array(np.ones((2, 2), np.float32), f"c{i}"))
        nodes.append(helper.make_node("Add", [f"c{i}", "z"], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [2, 2]))
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])]
    return _model(nodes, inputs, outputs, inits)


def logits_for_text(text, vocab=DEFAULT_VOCAB, *, steps=None, peak=20.0, end=True) -> np.ndarray:
    """T x C logits whose greedy decoding reads `text`, one character per step.

    Each step puts `peak` on its class and 0 elsewhere (so its probability is
    just below 1); an end step follows when `end` is true, and the table is
    padded with end steps up to `steps` rows when given.
    """
    index = {ch: i for i, ch in enumerate(vocab)}
    classes = [index[ch] for ch in text]
    if end:
        classes.append(END_INDEX)
    if steps is not None:
        if steps < len(classes):
            raise ValueError("steps shorter than the text")
        classes += [END_INDEX] * (steps - len(classes))
    out = np.zeros((len(classes), len(vocab)), np.float32)
    for t, k in enumerate(classes):
        out[t, k] = peak
    return out


def recogniser_model(logits) -> bytes:
    """Recogniser answering N x T x C.

    `logits` is one T x C table (every picture reads the same) or a list of K
    such tables: picture n then gets table floor(mean(picture) * K), clipped to
    K - 1, so pictures of brightness band i/K..(i+1)/K read table i. Input is
    "input", N x 3 x H x W float32 with any N, H and W.
    """
    tables = np.asarray(logits, dtype=np.float32)
    if tables.ndim == 2:
        tables = tables[None]
    k = tables.shape[0]
    inits = [
        numpy_helper.from_array(tables, "tables"),
        numpy_helper.from_array(np.array(float(k), np.float32), "k"),
        numpy_helper.from_array(np.array(0.0, np.float32), "lo"),
        numpy_helper.from_array(np.array(float(k - 1), np.float32), "hi"),
    ]
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["m4"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Mul", ["m4", "k"], ["scaled"]),
        helper.make_node("Floor", ["scaled"], ["fl"]),
        helper.make_node("Clip", ["fl", "lo", "hi"], ["band"]),
        helper.make_node("Cast", ["band"], ["idx"], to=TensorProto.INT64),
        helper.make_node("Gather", ["tables", "idx"], ["logits"], axis=0),
    ]
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, "H", "W"])]
    outputs = [
        helper.make_tensor_value_info(
            "logits", TensorProto.FLOAT, ["N", tables.shape[1], tables.shape[2]]
        )
    ]
    return _model(nodes, inputs, outputs, inits)


def recogniser_config(
    vocab=DEFAULT_VOCAB,
    national_mappings=DEFAULT_NATIONAL_MAPPINGS,
    *,
    input_size=(64, 128),
    max_seq_length=10,
    mean=0.5,
    std=0.5,
    **extra,
) -> dict:
    """The recogniser's JSON configuration object (all six keys, plus `extra`)."""
    config = {
        "vocab": list(vocab),
        "national_mappings": {k: list(v) for k, v in national_mappings.items()},
        "mean": mean,
        "std": std,
        "input_size": list(input_size),
        "max_seq_length": max_seq_length,
    }
    config.update(extra)
    return config


def _record(data: bytes) -> dict:
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 17}


def write_store_files(home, files: dict) -> dict:
    """Writes {file name: bytes} into <home>/models/v17/ and merges their
    records into the store manifest there. Returns {file name: path}."""
    store = Path(home) / "models" / "v17"
    store.mkdir(parents=True, exist_ok=True)
    manifest_path = store / "manifest.json"
    manifest = json.loads(manifest_path.read_text()) if manifest_path.exists() else {"files": {}}
    paths = {}
    for name, data in files.items():
        path = store / name
        path.write_bytes(data)
        manifest["files"][name] = _record(data)
        paths[name] = str(path)
    manifest_path.write_text(json.dumps(manifest, indent=2))
    return paths


def lay_model_store(
    home,
    *,
    detector_rows=DEFAULT_DETECTOR_ROWS,
    detector_batched=True,
    ocr_logits=None,
    ocr_text=DEFAULT_OCR_TEXT,
    config=None,
) -> dict:
    """Lays all generation-17 files under <home>/models/v17/ with a manifest.

    Both detector sizes answer `detector_rows`; both recogniser models answer
    `ocr_logits` (see `recogniser_model`), by default the logits that read
    `ocr_text`, with `config` (a dict or raw bytes) as their configuration.
    Returns {file name: path}.
    """
    if ocr_logits is None:
        ocr_logits = logits_for_text(ocr_text)
    if config is None:
        config = recogniser_config()
    config_bytes = config if isinstance(config, bytes) else json.dumps(config).encode()
    ocr = recogniser_model(ocr_logits)
    files = {}
    for name, size in (("320p_fp32", 320), ("640p_fp32", 640)):
        files[DETECTOR_FILES[name]] = detector_model(
            detector_rows, size=size, batched=detector_batched
        )
    for model_file, config_file in OCR_FILES.values():
        files[model_file] = ocr
        files[config_file] = config_bytes
    return write_store_files(home, files)


def set_home(monkeypatch, home) -> None:
    """Points the model store at `home` for the rest of the test."""
    monkeypatch.setenv("KESTROVA_ANPR_HOME", os.fspath(home))

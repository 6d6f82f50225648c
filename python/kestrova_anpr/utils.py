"""Back-end name helpers, GPU runtime preparation and non-maximum suppression."""

from __future__ import annotations

import warnings

import numpy as np

_ALIASES = {
    "gpu": "cuda",
    "directml": "dml",
    "tensorrt": "trt",
    "onnx": "cpu",
}
_PROVIDER_BACKENDS = {
    "CUDAExecutionProvider": "cuda",
    "DmlExecutionProvider": "dml",
    "TensorrtExecutionProvider": "trt_onnx",
    "CPUExecutionProvider": "cpu",
}
BACKEND_UNAVAILABLE = "Backend '{name}' is not available on this machine; using CPU."


def compute_iou(box, boxes):
    """Intersection over union of one [x1, y1, x2, y2] box with each row of `boxes`."""
    box = np.asarray(box, dtype=np.float32)
    boxes = np.asarray(boxes, dtype=np.float32).reshape(-1, 4)
    ix1 = np.maximum(box[0], boxes[:, 0])
    iy1 = np.maximum(box[1], boxes[:, 1])
    ix2 = np.minimum(box[2], boxes[:, 2])
    iy2 = np.minimum(box[3], boxes[:, 3])
    inter = np.clip(ix2 - ix1, 0, None) * np.clip(iy2 - iy1, 0, None)
    area = (box[2] - box[0]) * (box[3] - box[1])
    areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
    union = area + areas - inter
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0).astype(np.float32)


def nms(boxes, scores, iou_threshold):
    """Greedy suppression: positions of the kept boxes, best score first (ties
    keep their input order). A box is dropped when it overlaps a kept one by
    more than `iou_threshold`."""
    boxes = np.asarray(boxes, dtype=np.float32).reshape(-1, 4)
    scores = np.asarray(scores, dtype=np.float32).reshape(-1)
    order = np.argsort(-scores, kind="stable")
    if order.size <= 1:
        return order.astype(np.int64)
    # The overlap of every pair at once, in compute_iou's float32 arithmetic.
    b = boxes[order]
    sides = np.clip(
        np.minimum(b[:, None, 2:], b[None, :, 2:]) - np.maximum(b[:, None, :2], b[None, :, :2]),
        0,
        None,
    )
    inter = sides[..., 0] * sides[..., 1]
    size = b[:, 2:] - b[:, :2]
    areas = size[:, 0] * size[:, 1]
    union = areas[:, None] + areas[None, :] - inter
    apart = union > 0
    iou = np.where(apart, inter / np.where(apart, union, 1), 0).astype(np.float32)
    close = (~(iou <= iou_threshold)).tolist()  # NaN overlaps count as close
    keep, dropped = [], [False] * order.size
    for i, row in enumerate(close):
        if dropped[i]:
            continue
        keep.append(i)
        for j in range(i + 1, order.size):
            if row[j]:
                dropped[j] = True
    return order[keep].astype(np.int64)


def normalize_backend(name):
    """Caller's spelling of a back-end ("CUDA", " gpu ", None) in the form the
    engines compare: "auto", "cpu", "cuda", "dml" or "trt"; unknown names are
    passed on lower-cased."""
    if name is None:
        return "auto"
    if not isinstance(name, str):
        raise TypeError(f"backend must be a string, not {type(name).__name__}")
    key = name.strip().lower()
    return _ALIASES.get(key, key) or "auto"


def session_backend(session, preferred):
    """The back-end an ONNX Runtime session really runs on: its first provider."""
    providers = list(session.get_providers())
    if not providers:
        return "cpu"
    return _PROVIDER_BACKENDS.get(providers[0], preferred)


def backend_unavailable(name):
    """Reports that a requested back-end cannot be used; callers go on with the CPU."""
    warnings.warn(BACKEND_UNAVAILABLE.format(name=name), RuntimeWarning, stacklevel=2)


def prepare_gpu_runtime():
    """Loads the CUDA and cuDNN libraries that pip-installed runtimes ship, when
    this ONNX Runtime can do so, before a CUDA session is created."""
    import onnxruntime as ort

    preload = getattr(ort, "preload_dlls", None)
    if preload is None:
        return False
    try:
        preload()
    except Exception:
        return False
    return True


CUDA_NOT_OFFERED = "this ONNX Runtime offers no CUDAExecutionProvider"
CUDA_LIBRARY_MISSING = "the CUDA provider library of ONNX Runtime was not found"


def cuda_runtime_problem():
    """None when ONNX Runtime can start its CUDA provider here, otherwise a
    short text saying why not (the provider is not offered, or its library or
    the CUDA/cuDNN libraries it needs cannot be loaded)."""
    import ctypes
    import os
    import sys

    import onnxruntime as ort

    if "CUDAExecutionProvider" not in ort.get_available_providers():
        return CUDA_NOT_OFFERED
    try:
        prepare_gpu_runtime()
    except Exception as exc:  # the load below reports what is still missing
        del exc
    name = (
        "onnxruntime_providers_cuda.dll"
        if sys.platform == "win32"
        else "libonnxruntime_providers_cuda.so"
    )
    path = os.path.join(os.path.dirname(ort.__file__), "capi", name)
    if not os.path.exists(path):
        return CUDA_LIBRARY_MISSING
    try:
        ctypes.CDLL(path)
    except OSError as exc:
        return str(exc) or CUDA_LIBRARY_MISSING
    return None

import numpy as np
import pytest

from kestrova_anpr import utils


def test_nms_keeps_best_boxes_in_score_order():
    boxes = np.array([[0, 0, 10, 10], [1, 1, 10, 10], [20, 20, 30, 30], [0, 0, 10, 10]], np.float32)
    scores = np.array([0.5, 0.9, 0.7, 0.9], np.float32)
    keep = utils.nms(boxes, scores, 0.5)
    assert keep.dtype == np.int64 and keep.ndim == 1
    assert keep.tolist() == [1, 2]  # tie at 0.9: the earlier box wins, the others overlap it
    assert utils.nms(boxes, scores, 1.0).tolist() == [1, 3, 2, 0]
    assert utils.nms(np.zeros((0, 4), np.float32), np.zeros(0, np.float32), 0.5).tolist() == []


def greedy(boxes, scores, threshold):
    """Suppression one kept box at a time, with compute_iou."""
    order, keep = np.argsort(-scores, kind="stable"), []
    while order.size:
        keep.append(int(order[0]))
        rest = order[1:]
        order = rest[utils.compute_iou(boxes[order[0]], boxes[rest]) <= threshold]
    return keep


def test_nms_equals_greedy_suppression_on_random_boxes():
    rng = np.random.default_rng(1)
    for trial in range(600):
        n = int(rng.integers(1, 30))
        corner, size = rng.uniform(0, 200, (n, 2)), rng.uniform(0, 80, (n, 2))
        boxes = np.concatenate([corner, corner + size], 1).astype(np.float32)
        boxes[rng.integers(n)] = [[np.nan] * 4, boxes[0, [2, 3, 0, 1]], [5, 5, 5, 5]][trial % 3]
        scores = (rng.random(n) if trial % 2 else rng.choice([0.3, 0.9], n)).astype(np.float32)
        threshold = float(rng.choice([0.0, 0.3, 0.5, 1.0]))
        with np.errstate(invalid="ignore"):
            assert utils.nms(boxes, scores, threshold).tolist() == greedy(boxes, scores, threshold)


def test_compute_iou():
    iou = utils.compute_iou(
        [0, 0, 10, 10], [[0, 0, 10, 10], [5, 0, 15, 10], [20, 20, 30, 30], [3, 3, 3, 3]]
    )
    assert iou.tolist() == pytest.approx([1.0, 1 / 3, 0.0, 0.0])


@pytest.mark.parametrize(
    "name,expected",
    [
        (None, "auto"),
        ("", "auto"),
        (" CUDA ", "cuda"),
        ("gpu", "cuda"),
        ("DirectML", "dml"),
        ("TensorRT", "trt"),
        ("cpu", "cpu"),
        ("rocm", "rocm"),
    ],
)
def test_normalize_backend(name, expected):
    assert utils.normalize_backend(name) == expected


def test_session_backend_and_unavailable():
    class Session:
        def __init__(self, providers):
            self.providers = providers

        def get_providers(self):
            return self.providers

    assert utils.session_backend(Session(["CPUExecutionProvider"]), "cuda") == "cpu"
    assert (
        utils.session_backend(Session(["CUDAExecutionProvider", "CPUExecutionProvider"]), "cuda")
        == "cuda"
    )
    assert (
        utils.session_backend(Session(["DmlExecutionProvider", "CPUExecutionProvider"]), "dml")
        == "dml"
    )
    with pytest.warns(RuntimeWarning, match="Backend 'cuda' is not available"):
        utils.backend_unavailable("cuda")
    with pytest.raises(TypeError):
        utils.normalize_backend(3)


def test_cuda_runtime_problem(monkeypatch, tmp_path):
    import json

    import onnxruntime

    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: ["CPUExecutionProvider"])
    assert utils.cuda_runtime_problem() == utils.CUDA_NOT_OFFERED
    monkeypatch.setattr(
        onnxruntime,
        "get_available_providers",
        lambda: ["CUDAExecutionProvider", "CPUExecutionProvider"],
    )
    monkeypatch.setattr(onnxruntime, "__file__", str(tmp_path / "__init__.py"))
    monkeypatch.setattr(utils, "prepare_gpu_runtime", lambda: None)
    assert utils.cuda_runtime_problem() == utils.CUDA_LIBRARY_MISSING
    (tmp_path / "capi").mkdir()
    (tmp_path / "capi" / "libonnxruntime_providers_cuda.so").write_bytes(b"not a library")
    problem = utils.cuda_runtime_problem()
    assert isinstance(problem, str) and problem and json.loads(json.dumps(problem)) == problem

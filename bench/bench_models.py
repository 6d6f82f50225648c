"""Random-weight generation-17 models of realistic size for benchmarks.

The detector runs a strided convolution stack of about 4 GFLOPs at 640 x 640
(1 GFLOP at 320) and answers a YOLO-sized table of 8400 candidate rows; the rows
are a fixed table (so a benchmark knows how many plates it finds) tied to the
convolution output by a negligible term, which keeps the runtime from skipping
the network. The recogniser is a ~1.5 M parameter convolution + projection
network answering N x T x C logits.
"""

from __future__ import annotations

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from support import model_builder

CANDIDATES = 8400
OCR_INPUT = (48, 160)  # height, width
OCR_STEPS = 20


class _Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.n = [], [], 0

    def const(self, array):
        self.n += 1
        name = f"w{self.n}"
        self.inits.append(numpy_helper.from_array(np.asarray(array, np.float32), name))
        return name

    def op(self, kind, inputs, **attrs):
        self.n += 1
        out = f"t{self.n}"
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, stride=1):
        std = np.sqrt(2.0 / (9 * cin))
        w = self.const(self.rng.normal(0, std, (cout, cin, 3, 3)))
        b = self.const(np.zeros(cout))
        y = self.op(
            "Conv",
            [x, w, b],
            kernel_shape=[3, 3],
            pads=[1, 1, 1, 1],
            strides=[stride, stride] if np.isscalar(stride) else list(stride),
        )
        return self.op("Relu", [y])

    def model(self, inputs, outputs):
        graph = helper.make_graph(self.nodes, "g", inputs, outputs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", model_builder.OPSET)])
        m.ir_version = model_builder.IR_VERSION
        return m.SerializeToString()


def plate_rows(plates: int, seed: int = 0) -> np.ndarray:
    """8400 candidate rows: `plates` well separated plates above the default
    threshold, the rest low-score noise."""
    rng = np.random.default_rng(seed)
    ranges = [(0.05, 0.95), (0.05, 0.95), (0.02, 0.2), (0.01, 0.1), (0.0, 0.2)]
    rows = np.column_stack([rng.uniform(lo, hi, CANDIDATES) for lo, hi in ranges])
    rows = rows.astype(np.float32)
    for i in range(plates):
        rows[i * 97] = [0.15 + 0.2 * i, 0.3 + 0.1 * i, 0.08, 0.04, 0.9 - 0.05 * i]
    return rows


def detector_model(plates: int, *, size: int) -> bytes:
    g = _Graph(seed=size)
    x = "images"
    plan = [(3, 16, 2, 0), (16, 32, 2, 1), (32, 64, 2, 2), (64, 128, 2, 2), (128, 256, 2, 1)]
    for cin, cout, stride, extra in plan:
        x = g.conv(x, cin, cout, stride)
        for _ in range(extra):
            x = g.conv(x, cout, cout)
    m = g.op("ReduceMean", [x], keepdims=0)
    tiny = g.op("Mul", [m, g.const(np.float32(1e-12))])
    boxes = g.op("Add", [g.const(plate_rows(plates)[None]), tiny])
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])]
    outputs = [helper.make_tensor_value_info(boxes, TensorProto.FLOAT, [1, CANDIDATES, 5])]
    return g.model(inputs, outputs)


def recogniser_model(classes: int) -> bytes:
    g = _Graph(seed=17)
    x = "input"
    x = g.conv(x, 3, 32, 2)  # 24 x 80
    x = g.conv(x, 32, 64, 2)  # 12 x 40
    x = g.conv(x, 64, 128, 2)  # 6 x 20
    x = g.conv(x, 128, 256, (2, 1))  # 3 x 20
    x = g.conv(x, 256, 256)
    # N x 256 x 3 x 20 -> N x 20 x 768 -> per-step projection to the classes.
    x = g.op("Transpose", [x], perm=[0, 3, 1, 2])
    x = g.op("Reshape", [x, "seq_shape"])
    g.inits.append(numpy_helper.from_array(np.array([0, OCR_STEPS, 768], np.int64), "seq_shape"))
    h = g.op(
        "Relu",
        [
            g.op(
                "Add",
                [
                    g.op("MatMul", [x, g.const(g.rng.normal(0, 0.05, (768, 512)))]),
                    g.const(np.zeros(512)),
                ],
            )
        ],
    )
    logits = g.op(
        "Add",
        [
            g.op("MatMul", [h, g.const(g.rng.normal(0, 0.1, (512, classes)))]),
            g.const(np.zeros(classes)),
        ],
    )
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, *OCR_INPUT])]
    outputs = [helper.make_tensor_value_info(logits, TensorProto.FLOAT, ["N", OCR_STEPS, classes])]
    return g.model(inputs, outputs)


def lay_store(home, plates: int) -> dict:
    """Both detector sizes answering `plates` plates and both recogniser files."""
    config = model_builder.recogniser_config(input_size=OCR_INPUT, max_seq_length=OCR_STEPS)
    config_bytes = __import__("json").dumps(config).encode()
    ocr = recogniser_model(len(config["vocab"]))
    files = {}
    for name, size in (("320p_fp32", 320), ("640p_fp32", 640)):
        files[model_builder.DETECTOR_FILES[name]] = detector_model(plates, size=size)
    for model_file, config_file in model_builder.OCR_FILES.values():
        files[model_file] = ocr
        files[config_file] = config_bytes
    return model_builder.write_store_files(home, files)

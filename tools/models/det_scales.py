"""The 640 detector file as two passes of the same network: at 640 for plates up
to about a third of the picture's width, and on the input narrowed to 320
inside the graph for plates from a fifth of the width on.

The network was trained at 640 on plates of 2-30 % of the width and at 320 on
plates of up to half of it; at 640 a plate of 35-50 % of the width is found 78 %
of the time and one of 50-70 % a quarter of the time, at 320 nearly always.
Each pass keeps its own size range (rows of the other range get the score 0),
the two sets of rows are merged by score and the DET_TOPK best kept, so the
file keeps the detector's contract (1 x DET_TOPK x 5: centre x, centre y,
width, height as fractions of the image, score); the package's non-maximum
suppression merges a plate found by both passes at the boundary.

    det_scales.py SRC640 SRC320 DST    writes the two-pass graph of the single
                                       pass files SRC640 and SRC320 to DST
"""

from __future__ import annotations

import sys

import numpy as np
import onnx
from onnx import TensorProto, compose, helper, numpy_helper

from common import DET_TOPK

# Widths, as fractions of the picture's: the 640 pass answers below FINE_MAX, the
# 320 pass above COARSE_MIN; between them both do (a plate near the boundary is
# not lost when the two passes see its width on either side of it).
FINE_MAX, COARSE_MIN = 0.36, 0.20


def two_scales(m640: onnx.ModelProto, m320: onnx.ModelProto) -> onnx.ModelProto:
    fine = compose.add_prefix(m640, "fine/")
    coarse = compose.add_prefix(m320, "coarse/")
    inits = list(fine.graph.initializer) + list(coarse.graph.initializer)
    nodes = []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype), name))
        return name

    def op(op_type, inputs, out, **attrs):
        nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    op("Identity", ["input"], fine.graph.input[0].name)
    op(
        "Resize",
        ["input", "", const("scales/half", [1.0, 1.0, 0.5, 0.5])],
        coarse.graph.input[0].name,
        mode="linear",
        coordinate_transformation_mode="half_pixel",
    )
    first = len(nodes)
    a, b = fine.graph.output[0].name, coarse.graph.output[0].name  # 1 x K x 5 each
    keep = const("scales/keep", [1.0, 1.0, 1.0, 1.0, 0.0])
    score = const("scales/score", [0.0, 0.0, 0.0, 0.0, 1.0])

    def gated(rows, wide, tag):
        width = op(
            "Slice",
            [
                rows,
                const(f"{tag}/s", [2], np.int64),
                const(f"{tag}/e", [3], np.int64),
                const(f"{tag}/ax", [2], np.int64),
            ],
            f"{tag}/width",
        )
        test = op(
            "Greater" if wide else "Less",
            [width, const(f"{tag}/bound", COARSE_MIN if wide else FINE_MAX)],
            f"{tag}/test",
        )
        inside = op("Cast", [test], f"{tag}/inside", to=TensorProto.FLOAT)  # 1 x K x 1
        factor = op("Add", [keep, op("Mul", [inside, score], f"{tag}/s_in")], f"{tag}/factor")
        return op("Mul", [rows, factor], f"{tag}/gated")

    rows = op(
        "Concat",
        [gated(a, False, "scales/fine"), gated(b, True, "scales/coarse")],
        "scales/rows",
        axis=1,
    )
    scores = op(
        "Gather", [rows, const("scales/four", 4, np.int64)], "scales/scores", axis=2
    )  # 1 x 2K
    nodes.append(
        helper.make_node(
            "TopK",
            [scores, const("scales/k", [DET_TOPK], np.int64)],
            ["scales/top", "scales/order"],
            axis=1,
        )
    )
    op(
        "Gather",
        [rows, op("Squeeze", ["scales/order", const("scales/zero", [0], np.int64)], "scales/idx")],
        "output",
        axis=1,
    )
    graph = helper.make_graph(
        nodes[:first] + list(fine.graph.node) + list(coarse.graph.node) + nodes[first:],
        "kestrova_anpr_detector_two_scales",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, DET_TOPK, 5])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = m640.ir_version
    model.producer_name = m640.producer_name
    model.doc_string = m640.doc_string
    onnx.checker.check_model(model)
    return model


def main():
    onnx.save(two_scales(onnx.load(sys.argv[1]), onnx.load(sys.argv[2])), sys.argv[3])


if __name__ == "__main__":
    main()

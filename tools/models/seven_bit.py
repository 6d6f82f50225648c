"""The int8 recogniser's weights brought into 7 bits ([-64, 63]), their scales
doubled, so that every CPU computes the same products.

On x86 CPUs with AVX2 but without VNNI, ONNX Runtime multiplies uint8
activations by int8 weights with an instruction that adds two products into a
saturating 16-bit sum: with weights over the full 8-bit range the sums clip
and the readings change (the Korean sample's confidence fell from 73 to 48 on
such a CPU). With 7-bit weights no pair of products can reach the clip, so
AVX2, VNNI and AVX-512 machines read alike.

    seven_bit.py SRC DST    rewrites an int8 recogniser file

Both kinds of quantised weight in the file are rewritten: the initialisers of
the static (QDQ) convolutions and matrix products, read through
DequantizeLinear, and the B operands of the dynamic MatMulInteger nodes, whose
"<name>_scale" initialiser scales their products. All are symmetric (zero point
0); each value becomes round(q / 2) and its scale doubles, so the weight it
stands for moves by at most half a step of the new scale. A convolution's
int32 bias, whose scale is the input's times the weights', is halved and its
scale doubled with them: the runtime fuses a quantised convolution into its
integer kernel only when the three scales agree (otherwise it runs the
convolution in float on dequantised weights, slower and with sums that depend
on the thread count).
"""

from __future__ import annotations

import sys

import numpy as np
import onnx
from onnx import numpy_helper

INT8 = onnx.TensorProto.INT8
INT32 = onnx.TensorProto.INT32
INT8_RANGE = (-64, 63)
INT32_RANGE = (-(2**31), 2**31 - 1)
QUANTISED = "_quantized"


def _halve(inits, weight, scale, zero_point, done, bounds=INT8_RANGE) -> None:
    if weight in done:
        return
    if zero_point is not None and np.any(numpy_helper.to_array(inits[zero_point]) != 0):
        raise ValueError(f"{weight}: asymmetric weights are not rewritten")
    q = numpy_helper.to_array(inits[weight])
    halved = np.clip(np.round(q.astype(np.int64) / 2), *bounds).astype(q.dtype)
    inits[weight].CopyFrom(numpy_helper.from_array(halved, weight))
    s = numpy_helper.to_array(inits[scale])
    inits[scale].CopyFrom(numpy_helper.from_array((s * 2).astype(s.dtype), scale))
    done.add(weight)


def seven_bit_weights(model: onnx.ModelProto) -> onnx.ModelProto:
    """`model` with its int8 weights in 7 bits (changed in place, and returned)."""
    inits = {i.name: i for i in model.graph.initializer}
    made_by = {out: node for node in model.graph.node for out in node.output}
    done: set[str] = set()
    for node in model.graph.node:
        if node.op_type == "DequantizeLinear" and node.input[0] in inits:
            if inits[node.input[0]].data_type != INT8:
                continue
            zero_point = node.input[2] if len(node.input) > 2 and node.input[2] else None
            _halve(inits, node.input[0], node.input[1], zero_point, done)
        elif node.op_type == "Conv" and len(node.input) > 2 and node.input[2] in made_by:
            # A quantised bias is int32 at the input's scale times the
            # weights': it follows them, or the runtime would not fuse the
            # convolution into its integer kernel.
            bias = made_by[node.input[2]]
            if bias.op_type == "DequantizeLinear" and bias.input[0] in inits:
                if inits[bias.input[0]].data_type == INT32:
                    _halve(inits, bias.input[0], bias.input[1], None, done, INT32_RANGE)
        elif node.op_type == "MatMulInteger" and node.input[1] in inits:
            weight = node.input[1]
            scale = weight.removesuffix(QUANTISED) + "_scale"
            zero_point = node.input[3] if len(node.input) > 3 and node.input[3] else None
            _halve(inits, weight, scale, zero_point, done)
    return model


def main() -> None:
    src, dst = sys.argv[1:3]
    onnx.save(seven_bit_weights(onnx.load(src)), dst)


if __name__ == "__main__":
    main()

"""The int8 demo recogniser computes the same sums on every x86 CPU.

Without VNNI, ONNX Runtime multiplies a uint8 activation by an int8 weight with
an instruction that adds two neighbouring products of a reduction into a
saturating 16-bit sum. The sums stay exact, and so alike on every CPU, only
when no two weights of one output's reduction can take 255 (the largest
activation) beyond 32767."""

import numpy as np
import pytest

from support.demo_store import MODELS

onnx = pytest.importorskip("onnx")
from onnx import numpy_helper  # noqa: E402

INT16_MAX = 32767
UINT8_MAX = 255
INT8_FILE = MODELS / "kestrova_anpr_r_v17_int8.dat"


def _weight_of(name, inits, made_by):
    """The int8 initialiser read as `name`, directly or through a DequantizeLinear."""
    if name in inits:
        tensor = inits[name]
    elif name in made_by and made_by[name].op_type == "DequantizeLinear":
        tensor = inits.get(made_by[name].input[0])
    else:
        return None
    if tensor is None or tensor.data_type != onnx.TensorProto.INT8:
        return None
    return numpy_helper.to_array(tensor)


def _reductions(node, inits, made_by):
    """(name, weights as outputs x reduction) of each int8 weight `node` multiplies
    in an integer kernel."""
    op = node.op_type
    if op in ("Conv", "ConvInteger", "QLinearConv"):
        slot = 3 if op == "QLinearConv" else 1
        w = _weight_of(node.input[slot], inits, made_by)
        if w is not None:
            yield node.input[slot], w.reshape(w.shape[0], -1)
    elif op in ("MatMul", "MatMulInteger", "QLinearMatMul", "Gemm"):
        a_slot, b_slot = (0, 3) if op == "QLinearMatMul" else (0, 1)
        trans = {a.name: a.i for a in node.attribute}
        a = _weight_of(node.input[a_slot], inits, made_by)
        if a is not None:  # a constant left operand: each row of A is one reduction
            a = a.T if trans.get("transA") else a
            yield node.input[a_slot], a.reshape(-1, a.shape[-1])
        b = _weight_of(node.input[b_slot], inits, made_by)
        if b is not None:  # each column of B is one reduction
            b = b if trans.get("transB") else np.moveaxis(b, -1, -2)
            yield node.input[b_slot], b.reshape(-1, b.shape[-1])


def saturating_weights(model):
    """Names of the int8 weights of which two products with a full uint8
    activation can pass the 16-bit limit, with the worst such pair sum."""
    inits = {t.name: t for t in model.graph.initializer}
    made_by = {out: node for node in model.graph.node for out in node.output}
    found, worst = 0, {}
    for node in model.graph.node:
        for name, rows in _reductions(node, inits, made_by):
            found += 1
            mags = np.sort(np.abs(rows.astype(np.int32)), axis=1)
            pair = int((mags[:, -2:].sum(axis=1) if mags.shape[1] > 1 else mags[:, -1]).max())
            if UINT8_MAX * pair > INT16_MAX:
                worst[name] = UINT8_MAX * pair
    return found, worst


def test_no_two_int8_products_can_pass_a_16_bit_sum():
    found, worst = saturating_weights(onnx.load(str(INT8_FILE)))
    assert found, "no int8 weight feeds an integer kernel"
    assert worst == {}, worst

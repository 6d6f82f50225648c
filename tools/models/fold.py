"""Fold the general text recogniser's element-wise arithmetic into its convolutions.

The PP-OCRv4 graph of the wheel keeps, around every convolution of its backbone,
the "learnable affine blocks" of its training form (a multiplication and an
addition by single numbers, before and after the activation) and spells the
hard-swish activation out in four operations. On one CPU core these element-wise
passes over the feature maps take about a quarter of its time. This module
rewrites the graph with the same arithmetic in fewer operations:

- Conv -> Mul(s) -> Add(b): the convolution's weights times s, its bias s*b0 + b;
- x+3, Clip(0, 6), multiplication, /6: one HardSwish;
- Mul(s) -> Add(b) -> Conv: the convolution's weights times s (exact with zero
  padding too); b goes into its bias (b times the sum of each filter's weights)
  when the convolution has no padding, else the addition stays.

The readings are the same up to float rounding (`check` measures it).

    fold.py SRC DST      writes the folded graph of SRC to DST and prints the
                         largest difference of the outputs on random input
"""

from __future__ import annotations

import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, version_converter


def _scalar(inits, name):
    if name in inits:
        a = numpy_helper.to_array(inits[name])
        if a.size == 1:
            return float(a.reshape(-1)[0])
    return None


def constants_to_initialisers(model: onnx.ModelProto) -> None:
    keep = []
    for n in model.graph.node:
        if n.op_type == "Constant" and n.attribute[0].name == "value":
            model.graph.initializer.append(
                numpy_helper.from_array(numpy_helper.to_array(n.attribute[0].t), n.output[0])
            )
        else:
            keep.append(n)
    del model.graph.node[:]
    model.graph.node.extend(keep)


def fold(model: onnx.ModelProto) -> onnx.ModelProto:
    if model.opset_import[0].version < 14:  # HardSwish
        model = version_converter.convert_version(model, 14)
    else:
        model = onnx.ModelProto.FromString(model.SerializeToString())
    constants_to_initialisers(model)
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    nodes = list(g.node)
    consumers: dict[str, list] = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    outputs = {o.name for o in g.output}
    removed = set()
    rename = {}  # tensor -> tensor it equals after folding

    def only_user(tensor):
        users = consumers.get(tensor, [])
        return users[0] if len(users) == 1 and tensor not in outputs else None

    def other(node, name):
        return node.input[1] if node.input[0] == name else node.input[0]

    def weights(conv):
        w = numpy_helper.to_array(inits[conv.input[1]]).astype(np.float32)
        b = (
            numpy_helper.to_array(inits[conv.input[2]]).astype(np.float32)
            if len(conv.input) > 2
            else np.zeros(w.shape[0], np.float32)
        )
        return w, b

    def set_weights(conv, w, b):
        wn, bn = conv.input[1] + "/folded", conv.name + "/bias_folded"
        inits[wn] = numpy_helper.from_array(w.astype(np.float32), wn)
        inits[bn] = numpy_helper.from_array(b.astype(np.float32), bn)
        if len(conv.input) > 2:
            conv.input[2] = bn
        else:
            conv.input.append(bn)
        conv.input[1] = wn

    # 1. Conv -> Mul(s) -> Add(b)
    for conv in nodes:
        if conv.op_type != "Conv" or conv.input[1] not in inits:
            continue
        mul = only_user(conv.output[0])
        if (
            mul is None
            or mul.op_type != "Mul"
            or _scalar(inits, other(mul, conv.output[0])) is None
        ):
            continue
        s = _scalar(inits, other(mul, conv.output[0]))
        add = only_user(mul.output[0])
        b_add = (
            _scalar(inits, other(add, mul.output[0]))
            if add is not None and add.op_type == "Add"
            else None
        )
        w, b = weights(conv)
        last = mul
        b = b * s
        if b_add is not None:
            b = b + b_add
            last = add
            removed.add(id(add))
        removed.add(id(mul))
        set_weights(conv, w * s, b)
        rename[last.output[0]] = conv.output[0]

    def resolve(name):
        while name in rename:
            name = rename[name]
        return name

    for n in nodes:
        n.input[:] = [resolve(i) for i in n.input]
    nodes = [n for n in nodes if id(n) not in removed]
    consumers = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)

    # 2. hard-swish: a = x + 3; c = Clip(a?) ... as the wheel writes it:
    #    y = Add(x, 3); c = Clip(y, 0, 6); m = Mul(x, c); out = Div(m, 6)
    #    (the wheel adds 3 to x twice: x' = x + s0 ... see below), matched loosely.
    new_nodes = []
    skip = set()
    by_output = {n.output[0]: n for n in nodes}
    for n in nodes:
        if id(n) in skip:
            continue
        if n.op_type == "Div" and _scalar(inits, n.input[1]) == 6.0:
            m = by_output.get(n.input[0])
            if m is not None and m.op_type == "Mul":
                for x_name, c_name in ((m.input[0], m.input[1]), (m.input[1], m.input[0])):
                    c = by_output.get(c_name)
                    if c is None or c.op_type != "Clip":
                        continue
                    a = by_output.get(c.input[0])
                    if (
                        a is None
                        or a.op_type != "Add"
                        or x_name not in a.input
                        or _scalar(inits, other(a, x_name)) != 3.0
                        or _scalar(inits, c.input[1]) != 0.0
                        or _scalar(inits, c.input[2]) != 6.0
                    ):
                        continue
                    if any(
                        len(consumers.get(t, [])) != 1
                        for t in (a.output[0], c.output[0], m.output[0])
                    ):
                        continue
                    skip.update({id(a), id(c), id(m)})
                    new_nodes = [k for k in new_nodes if id(k) not in (id(a), id(c), id(m))]
                    new_nodes.append(
                        helper.make_node("HardSwish", [x_name], [n.output[0]], name=n.name + "/hs")
                    )
                    break
                else:
                    new_nodes.append(n)
                continue
        new_nodes.append(n)
    nodes = new_nodes
    consumers = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    by_output = {n.output[0]: n for n in nodes}

    # 3. Mul(s) -> Add(b) -> Conv
    removed = set()
    rename = {}
    for conv in nodes:
        if conv.op_type != "Conv" or conv.input[1] not in inits:
            continue
        add = by_output.get(conv.input[0])
        if add is None or add.op_type != "Add" or len(consumers.get(add.output[0], [])) != 1:
            continue
        mul = None
        for cand in add.input:
            node = by_output.get(cand)
            if node is not None and node.op_type == "Mul" and len(consumers.get(cand, [])) == 1:
                mul = node
        b_add = _scalar(inits, other(add, mul.output[0])) if mul is not None else None
        if mul is None or b_add is None:
            continue
        x_name = next((i for i in mul.input if _scalar(inits, i) is None), None)
        s = next((_scalar(inits, i) for i in mul.input if _scalar(inits, i) is not None), None)
        if x_name is None or s is None:
            continue
        attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
        padded = any(attrs.get("pads", [0])) or attrs.get("auto_pad", b"NOTSET") not in (
            b"NOTSET",
            b"VALID",
        )
        w, b = weights(conv)
        if padded:
            # Scale into the weights; the shift stays, now divided by s.
            set_weights(conv, w * s, b)
            removed.add(id(mul))
            add.input[:] = [x_name if i == mul.output[0] else i for i in add.input]
            shift = conv.name + "/shift"
            inits[shift] = numpy_helper.from_array(np.array([b_add / s], np.float32), shift)
            add.input[:] = [i if i == x_name else shift for i in add.input]
            continue
        set_weights(conv, w * s, b + b_add * w.sum(axis=(1, 2, 3)))
        removed.update({id(mul), id(add)})
        conv.input[0] = x_name
    nodes = [n for n in nodes if id(n) not in removed]

    used = {i for n in nodes for i in n.input}
    del g.node[:]
    g.node.extend(nodes)
    del g.initializer[:]
    g.initializer.extend(t for name, t in inits.items() if name in used)
    onnx.checker.check_model(model)
    return model


def check(src: onnx.ModelProto, dst: onnx.ModelProto, width=128, n=8) -> float:
    import onnxruntime as ort

    x = np.random.default_rng(0).uniform(-1, 1, (n, 3, 48, width)).astype(np.float32)
    outs = []
    for m in (src, dst):
        s = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
        outs.append(s.run(None, {s.get_inputs()[0].name: x})[0])
    return float(np.abs(outs[0] - outs[1]).max())


def main():
    src = onnx.load(sys.argv[1])
    dst = fold(src)
    onnx.save(dst, sys.argv[2])
    print(
        f"nodes {len(src.graph.node)} -> {len(dst.graph.node)}; largest output difference {check(src, dst):.2e}"
    )


if __name__ == "__main__":
    main()

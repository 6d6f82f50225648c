"""The general text recogniser (PP-OCRv4 mobile, from the rapidocr-onnxruntime
wheel) as a trainable PyTorch module, and its fine-tuned weights written back.

`OnnxNet` runs the ONNX graph node by node with PyTorch operations; every float
constant (initialiser or Constant node) with more than one number becomes a
parameter named after it, so
that trained weights go back into the very same graph by name (`write_back`):
the shipped graph keeps its structure, only numbers change. Only the operators
this graph uses are implemented, in their inference form (batch norms use their
running statistics).

`GeneralReader` puts the package-side preparation in front, exactly as the
wrapped recogniser graph does it (wrap_ocr.py): input N x 3 x 48 x 160,
red-green-blue / 255, turned to blue-green-red, narrowed to PP_W pixels
(bilinear, half-pixel centres), (x - 0.5) / 0.5. Output: the CTC logits
N x PP_W/8 x 6625 (the graph's last softmax left out).
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper
from torch import nn

_DTYPES = {1: torch.float32, 6: torch.int32, 7: torch.int64, 9: torch.bool, 11: torch.float64}


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _ints(t) -> list[int]:
    return [int(v) for v in t.reshape(-1).tolist()]


def _param_name(name: str) -> str:
    return name.replace(".", "__")


class OnnxNet(nn.Module):
    def __init__(self, model: onnx.ModelProto, drop_last_softmax: bool = True):
        super().__init__()
        graph = model.graph
        nodes = list(graph.node)
        self.output = graph.output[0].name
        if (
            drop_last_softmax
            and nodes[-1].op_type == "Softmax"
            and nodes[-1].output[0] == self.output
        ):
            self.output = nodes[-1].input[0]
            nodes = nodes[:-1]
        self.nodes = [(n.op_type, list(n.input), list(n.output), _attrs(n)) for n in nodes]
        if drop_last_softmax and nodes[-1].op_type == "Reshape":
            # The opset-17 form (wrap_ocr.py) flattens, applies the softmax and
            # reshapes back: the softmax is left out there.
            k = next((k for k, n in enumerate(self.nodes) if n[2] == [nodes[-1].input[0]]), None)
            if k is not None and self.nodes[k][0] == "Softmax":
                self.nodes[k] = ("Identity",) + self.nodes[k][1:]
        self.input = graph.input[0].name
        self.params = nn.ParameterDict()
        self.fixed: dict[str, torch.Tensor] = {}
        self.names: dict[str, str] = {}  # parameter key -> constant name
        consts = [(init.name, numpy_helper.to_array(init)) for init in graph.initializer]
        consts += [
            (outs[0], numpy_helper.to_array(a["value"]))
            for op, _, outs, a in self.nodes
            if op == "Constant"
        ]
        for name, arr in consts:
            if arr.dtype == np.float32 and arr.size > 1:
                key = _param_name(name)
                self.params[key] = nn.Parameter(torch.from_numpy(arr.copy()))
                self.names[key] = name
            else:
                self.fixed[name] = torch.from_numpy(np.array(arr))
        # Batch-norm statistics stay as they are.
        for op, ins, _, _ in self.nodes:
            if op == "BatchNormalization":
                for name in ins[3:5]:
                    key = _param_name(name)
                    if key in self.params:
                        self.params[key].requires_grad_(False)

    def conv_params(self) -> list[list[nn.Parameter]]:
        """The parameters of each convolution, in the order the graph runs them."""
        out = []
        for op, ins, _, _ in self.nodes:
            if op == "Conv":
                out.append(
                    [self.params[_param_name(n)] for n in ins[1:] if _param_name(n) in self.params]
                )
        return out

    def forward(self, x):
        env = dict(self.fixed)
        env.update({self.names[k]: p for k, p in self.params.items()})
        env[self.input] = x
        for op, ins, outs, a in self.nodes:
            if op == "Constant":
                continue
            args = [env[n] if n else None for n in ins]
            env[outs[0]] = self._run(op, args, a)
        return env[self.output]

    @staticmethod
    def _run(op, v, a):
        if op in ("Add", "Sub", "Mul", "Div", "MatMul", "Pow"):
            return {
                "Add": torch.add,
                "Sub": torch.sub,
                "Mul": torch.mul,
                "Div": torch.div,
                "MatMul": torch.matmul,
                "Pow": torch.pow,
            }[op](v[0], v[1])
        if op == "Conv":
            pads = a.get("pads", [0, 0, 0, 0])
            x = v[0]
            if pads[:2] != pads[2:]:
                x = F.pad(x, (pads[1], pads[3], pads[0], pads[2]))
                pads = [0, 0]
            return F.conv2d(
                x,
                v[1],
                v[2] if len(v) > 2 else None,
                a.get("strides", [1, 1]),
                pads[:2],
                a.get("dilations", [1, 1]),
                a.get("group", 1),
            )
        if op == "BatchNormalization":
            return F.batch_norm(v[0], v[3], v[4], v[1], v[2], False, 0.0, a.get("epsilon", 1e-5))
        if op == "Clip":
            lo = v[1] if len(v) > 1 and v[1] is not None else None
            hi = v[2] if len(v) > 2 and v[2] is not None else None
            return torch.clamp(v[0], lo, hi)
        if op == "Identity":
            return v[0]
        if op == "Flatten":  # the opset-17 form's (wrap_ocr.py converts the graph)
            axis = a.get("axis", 1) % v[0].dim()
            return v[0].reshape(int(np.prod(v[0].shape[:axis])), -1)
        if op == "HardSwish":  # the folded form's (fold.py)
            return F.hardswish(v[0])
        if op == "Relu":
            return F.relu(v[0])
        if op == "Sigmoid":
            return torch.sigmoid(v[0])
        if op == "HardSigmoid":
            return torch.clamp(v[0] * a.get("alpha", 0.2) + a.get("beta", 0.5), 0.0, 1.0)
        if op == "Sqrt":
            return torch.sqrt(v[0])
        if op == "Softmax":
            return torch.softmax(v[0], a.get("axis", -1))
        if op == "Cast":
            return v[0].to(_DTYPES[a["to"]])
        if op == "Shape":
            return torch.tensor(v[0].shape, dtype=torch.int64)
        if op == "Transpose":
            return v[0].permute(*a["perm"])
        if op == "Concat":
            return torch.cat(v, a["axis"])
        if op == "Squeeze":
            x = v[0]
            axes = a["axes"] if "axes" in a else _ints(v[1])  # an input from opset 13 on
            for ax in sorted((ax % x.dim() for ax in axes), reverse=True):
                x = x.squeeze(ax)
            return x
        if op == "Reshape":
            shape = _ints(v[1])
            shape = [v[0].shape[i] if s == 0 else s for i, s in enumerate(shape)]
            return v[0].reshape(shape)
        if op == "ReduceMean":
            return v[0].mean(dim=a["axes"], keepdim=bool(a.get("keepdims", 1)))
        if op == "GlobalAveragePool":
            return v[0].mean(dim=(2, 3), keepdim=True)
        if op == "AveragePool":
            assert not any(a.get("pads", [0])) and not a.get("ceil_mode", 0)
            return F.avg_pool2d(v[0], a["kernel_shape"], a["strides"])
        if op == "Slice":
            x = v[0]
            starts, ends = _ints(v[1]), _ints(v[2])
            axes = _ints(v[3]) if len(v) > 3 and v[3] is not None else list(range(len(starts)))
            steps = _ints(v[4]) if len(v) > 4 and v[4] is not None else [1] * len(starts)
            index = [slice(None)] * x.dim()
            for s, e, ax, st in zip(starts, ends, axes, steps):
                assert st == 1
                size = x.shape[ax]
                index[ax] = slice(max(min(s, size), -size), max(min(e, size), -size - 1))
            return x[tuple(index)]
        raise NotImplementedError(op)

    def read_weights(self, model: onnx.ModelProto) -> None:
        """Take the weights of `model`, a graph holding this one's constants by name
        (such as a fine-tuned edition's general reader)."""
        found = {init.name: numpy_helper.to_array(init) for init in model.graph.initializer}
        found.update(
            {
                n.output[0]: numpy_helper.to_array(n.attribute[0].t)
                for n in model.graph.node
                if n.op_type == "Constant" and n.attribute[0].name == "value"
            }
        )
        with torch.no_grad():
            for key, name in self.names.items():
                self.params[key].copy_(torch.from_numpy(np.array(found[name], np.float32)))

    def write_back(self, model: onnx.ModelProto) -> onnx.ModelProto:
        """A copy of `model` (the graph this module was made from) holding the module's weights."""
        out = onnx.ModelProto()
        out.CopyFrom(model)
        by_name = {name: key for key, name in self.names.items()}

        def value(name):
            return numpy_helper.from_array(
                self.params[by_name[name]].detach().cpu().numpy().astype(np.float32), name
            )

        for init in out.graph.initializer:
            if init.name in by_name:
                init.CopyFrom(value(init.name))
        for node in out.graph.node:
            if node.op_type == "Constant" and node.output[0] in by_name:
                for attr in node.attribute:
                    if attr.name == "value":
                        attr.t.CopyFrom(value(node.output[0]))
        return out


class GeneralReader(nn.Module):
    """The package's recogniser input to the general recogniser's CTC logits."""

    def __init__(self, path: Path, width: int):
        super().__init__()
        self.source = onnx.load(str(path))
        self.net = OnnxNet(self.source)
        self.width = width

    def forward(self, x):  # N x 3 x 48 x 160, RGB / 255
        x = x[:, [2, 1, 0]]
        if x.shape[-1] != self.width:
            x = F.interpolate(
                x, size=(x.shape[-2], self.width), mode="bilinear", align_corners=False
            )
        return self.net((x - 0.5) / 0.5)

"""The two networks: a centre-point plate detector and a slot-wise plate reader."""

from __future__ import annotations

import torch
import torch.nn.functional as F
from torch import nn

from common import DET_SCORE_SHIFT, DET_STRIDE, DET_TOPK, NUM_CLASSES, REC_H, REC_T, REC_W


def cbr(cin, cout, stride=1, k=3):
    return nn.Sequential(
        nn.Conv2d(cin, cout, k, stride, k // 2, bias=False),
        nn.BatchNorm2d(cout),
        nn.ReLU(inplace=True),
    )


# ---------------------------------------------------------------- recogniser


class Attention(nn.Module):
    """Plain multi-head attention written with matmuls, so that it exports and
    quantises as ordinary MatMul nodes."""

    def __init__(self, d, heads):
        super().__init__()
        self.h = heads
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d)
        self.v = nn.Linear(d, d)
        self.o = nn.Linear(d, d)

    def forward(self, x, mem):
        b, n, d = x.shape
        m = mem.shape[1]
        dh = d // self.h
        q = self.q(x).reshape(b, n, self.h, dh).transpose(1, 2)
        k = self.k(mem).reshape(b, m, self.h, dh).transpose(1, 2)
        v = self.v(mem).reshape(b, m, self.h, dh).transpose(1, 2)
        a = torch.softmax(q @ k.transpose(2, 3) * (dh**-0.5), dim=-1)
        return self.o((a @ v).transpose(1, 2).reshape(b, n, d))


class Block(nn.Module):
    def __init__(self, d, heads, cross):
        super().__init__()
        self.n1 = nn.LayerNorm(d)
        self.sa = Attention(d, heads)
        self.cross = cross
        if cross:
            self.n2 = nn.LayerNorm(d)
            self.ca = Attention(d, heads)
        self.n3 = nn.LayerNorm(d)
        self.ff = nn.Sequential(nn.Linear(d, 2 * d), nn.GELU(), nn.Linear(2 * d, d))

    def forward(self, x, mem=None):
        y = self.n1(x)
        x = x + self.sa(y, y)
        if self.cross:
            x = x + self.ca(self.n2(x), mem)
        return x + self.ff(self.n3(x))


class Recogniser(nn.Module):
    """CNN features, one self-attention layer over them, then REC_T learned
    queries that each read one character (or the end class) by cross-attention.
    Reading order comes from the queries, so two-line plates read top then bottom."""

    def __init__(self, d=128, heads=4):
        super().__init__()
        self.cnn = nn.Sequential(
            cbr(3, 32, 2),
            cbr(32, 48),
            nn.MaxPool2d(2),
            cbr(48, 96),
            cbr(96, 96),
            nn.MaxPool2d(2),
            cbr(96, d),
            cbr(d, d),
        )
        gh, gw = REC_H // 8, REC_W // 8
        self.pos = nn.Parameter(torch.randn(1, gh * gw, d) * 0.02)
        self.enc = Block(d, heads, cross=False)
        self.queries = nn.Parameter(torch.randn(1, REC_T, d) * 0.02)
        self.dec = nn.ModuleList([Block(d, heads, cross=True) for _ in range(2)])
        self.norm = nn.LayerNorm(d)
        self.cls = nn.Linear(d, NUM_CLASSES)

    def forward(self, x):  # x: N x 3 x H x W, RGB / 255
        f = self.cnn(x)
        mem = f.flatten(2).transpose(1, 2) + self.pos
        mem = self.enc(mem)
        q = self.queries.expand(x.shape[0], -1, -1)
        for blk in self.dec:
            q = blk(q, mem)
        return self.cls(self.norm(q))  # N x T x C logits


# ---------------------------------------------------------------- detector


class Detector(nn.Module):
    """Light backbone with a top-down feature pyramid to stride 4 and a
    centre-point head: plate-centre heat, sub-cell offset, log size in cells."""

    def __init__(self):
        super().__init__()
        self.c4 = nn.Sequential(cbr(3, 16, 2), cbr(16, 32, 2), cbr(32, 32))
        self.c8 = nn.Sequential(cbr(32, 64, 2), cbr(64, 64))
        self.c16 = nn.Sequential(cbr(64, 96, 2), cbr(96, 96))
        self.c32 = nn.Sequential(cbr(96, 128, 2), cbr(128, 128))
        self.l32 = cbr(128, 64, k=1)
        self.l16 = cbr(96, 64, k=1)
        self.l8 = cbr(64, 64, k=1)
        self.l4 = cbr(32, 32, k=1)
        self.s16 = cbr(64, 64)
        self.s8 = cbr(64, 64)
        self.r8 = cbr(64, 32, k=1)
        self.s4 = cbr(32, 32)
        self.head = nn.Sequential(cbr(32, 32), nn.Conv2d(32, 5, 1))
        nn.init.constant_(self.head[-1].bias, 0.0)
        with torch.no_grad():
            self.head[-1].bias[0] = -4.0  # rare positives: start with a low heat

    def forward(self, x):
        c4 = self.c4(x)
        c8 = self.c8(c4)
        c16 = self.c16(c8)
        c32 = self.c32(c16)
        p16 = self.s16(self.l16(c16) + F.interpolate(self.l32(c32), scale_factor=2, mode="nearest"))
        p8 = self.s8(self.l8(c8) + F.interpolate(p16, scale_factor=2, mode="nearest"))
        p4 = self.s4(self.l4(c4) + F.interpolate(self.r8(p8), scale_factor=2, mode="nearest"))
        return self.head(p4)  # N x 5 x S/4 x S/4


def load_exported(model: nn.Module, path) -> None:
    """Load the weights of an exported file into `model`. The export folded each
    batch norm into the convolution before it and wrote the linear layers as
    transposed matrix products under generated names, so those are matched with the
    model's layers in the order the forward pass runs them: each convolution takes
    the folded kernel and its batch norm becomes the identity plus the folded bias.
    Weights the file keeps under their own names are copied by name."""
    import onnx
    from onnx import numpy_helper

    graph = onnx.load(str(path)).graph
    inits = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    convs = [
        (inits[n.input[1]], inits[n.input[2]] if len(n.input) > 2 else None)
        for n in graph.node
        if n.op_type == "Conv"
    ]
    mats = [inits[n.input[1]] for n in graph.node if n.op_type == "MatMul" and n.input[1] in inits]
    order = []
    hooks = [
        m.register_forward_hook(lambda mod, i, o: order.append(mod))
        for m in model.modules()
        if isinstance(m, (nn.Conv2d, nn.Linear))
    ]
    model.eval()
    with torch.no_grad():
        model(
            torch.zeros(
                1,
                3,
                REC_H if isinstance(model, Recogniser) else 64,
                REC_W if isinstance(model, Recogniser) else 64,
            )
        )
    for h in hooks:
        h.remove()
    conv_mods = [m for m in order if isinstance(m, nn.Conv2d)]
    lin_mods = [m for m in order if isinstance(m, nn.Linear)]
    assert len(conv_mods) == len(convs) and len(lin_mods) == len(mats), (len(convs), len(mats))
    following = {}
    for seq in model.modules():
        if isinstance(seq, nn.Sequential):
            items = list(seq)
            for a, b in zip(items, items[1:]):
                if isinstance(a, nn.Conv2d) and isinstance(b, nn.BatchNorm2d):
                    following[a] = b
    with torch.no_grad():
        state = model.state_dict()
        for name, value in inits.items():
            if name in state and tuple(state[name].shape) == value.shape:
                state[name].copy_(torch.from_numpy(value.copy()))
        for conv, (w, b) in zip(conv_mods, convs):
            assert tuple(conv.weight.shape) == w.shape, (conv.weight.shape, w.shape)
            conv.weight.copy_(torch.from_numpy(w.copy()))
            bn = following.get(conv)
            if bn is None:
                conv.bias.copy_(torch.from_numpy(b.copy()))
                continue
            bn.weight.fill_(1.0)
            bn.bias.copy_(torch.from_numpy(b.copy()))
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0 - bn.eps)
        for lin, w in zip(lin_mods, mats):
            assert tuple(lin.weight.shape) == w.T.shape, (lin.weight.shape, w.shape)
            lin.weight.copy_(torch.from_numpy(w.T.copy()))


def has_folded_batch_norms(model: nn.Module) -> bool:
    """True when the batch norms are those `load_exported` makes (the identity plus
    a shift), in a model loaded from an exported file or trained on from one."""
    bns = [m for m in model.modules() if isinstance(m, nn.BatchNorm2d)]
    return bool(bns) and all(
        bool((m.running_mean == 0).all() and (m.running_var == 1.0 - m.eps).all()) for m in bns
    )


def freeze_batch_norms(model: nn.Module) -> None:
    """Folded batch norms (`has_folded_batch_norms`) must stay fixed in training:
    batch statistics would replace the folded normalisation."""
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.eval()


class DetectorExport(nn.Module):
    """Detector with decoding: the DET_TOPK strongest local peaks as rows of
    (centre x, centre y, width, height) in image fractions and the score."""

    def __init__(self, det: Detector, size: int, score_shift: float = DET_SCORE_SHIFT):
        super().__init__()
        self.det = det
        self.g = size // DET_STRIDE
        self.score_shift = score_shift

    def forward(self, x):
        o = self.det(x)
        heat = torch.sigmoid(o[:, 0:1] + self.score_shift)
        peak = F.max_pool2d(heat, 3, 1, 1)
        score = (heat * (peak == heat).to(heat.dtype)).flatten(1)
        top, idx = torch.topk(score, DET_TOPK, dim=1)
        g = self.g
        ix = (idx % g).to(x.dtype)
        iy = torch.div(idx, g, rounding_mode="floor").to(x.dtype)
        reg = o[:, 1:5].flatten(2)  # N x 4 x G*G
        sel = torch.gather(reg, 2, idx.unsqueeze(1).expand(-1, 4, -1))
        cx = (ix + sel[:, 0]) / g
        cy = (iy + sel[:, 1]) / g
        w = torch.exp(sel[:, 2]) / g
        h = torch.exp(sel[:, 3]) / g
        return torch.stack([cx, cy, w, h, top], dim=2)  # N x K x 5

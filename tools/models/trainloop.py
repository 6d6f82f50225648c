"""Pieces shared by the two trainers: schedule, optimiser step, checkpoints."""

from __future__ import annotations

import math

import torch

from common import WORK


def set_lr(opt, step: int, total: int, peak: float, warm: int) -> float:
    """Linear warm-up, then a cosine down to (almost) zero at `total` steps."""
    lr = peak * min(1.0, (step + 1) / warm) * 0.5 * (1 + math.cos(math.pi * min(step / total, 1.0)))
    for group in opt.param_groups:
        group["lr"] = max(lr, 1e-5)
    return lr


def optimise(opt, model, loss, clip: float) -> None:
    opt.zero_grad()
    loss.backward()
    torch.nn.utils.clip_grad_norm_(model.parameters(), clip)
    opt.step()


def save(model, name: str) -> None:
    """Write work/<name>.pt whole or not at all (a reader may be exporting meanwhile)."""
    tmp = WORK / f"{name}.tmp"
    torch.save(model.state_dict(), tmp)
    tmp.replace(WORK / f"{name}.pt")

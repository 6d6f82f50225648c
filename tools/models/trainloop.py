"""Pieces shared by the trainers: starting weights, schedule, optimiser step,
progress lines and checkpoints."""

from __future__ import annotations

import math
import time

import torch

from common import WORK
from nets import freeze_batch_norms, has_folded_batch_norms, load_exported


def start_from(model, init: str | None, fresh: tuple, tuned: tuple) -> tuple:
    """Load INIT into `model` (a .pt checkpoint or an exported model file) and
    give the schedule's (peak, warm-up): `tuned` when going on from weights,
    `fresh` otherwise."""
    if not init:
        return fresh
    if init.endswith(".pt"):
        model.load_state_dict(torch.load(init, map_location="cpu"))
    else:
        load_exported(model, init)
    return tuned


class Steps:
    """The loop's bookkeeping: the learning rate at each step, batch norms held
    when the weights came with them folded, progress every `report` steps with
    the running figures, work/<name>.pt every `every` steps and at the end."""

    def __init__(
        self, model, opt, name: str, total: int, peak: float, warm: int, report: int, every: int
    ):
        self.model, self.opt, self.name = model, opt, name
        self.total, self.peak, self.warm = total, peak, warm
        self.report, self.every = report, every
        self.folded = has_folded_batch_norms(model)
        self.step, self.lr, self.started = 0, 0.0, time.time()

    def begin(self) -> None:
        self.lr = set_lr(self.opt, self.step, self.total, self.peak, self.warm)
        self.model.train()
        if self.folded:
            freeze_batch_norms(self.model)

    def end(self, figures: str) -> bool:
        """Count the step done; True once the last step is."""
        self.step += 1
        if self.step % self.report == 0:
            minutes = (time.time() - self.started) / 60
            print(f"step {self.step} {figures} lr {self.lr:.2e} {minutes:.1f}min", flush=True)
        if self.step % self.every == 0 or self.step >= self.total:
            save(self.model, self.name)
        return self.step >= self.total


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

"""Time recogniser files side by side: one plate, one thread, in turn.

    speed.py FILE [FILE...] [--runs N]

Each file gets a session with one intra-op thread. The files run one plate at a
time in turn (a round is one run of each), so that all of them see the same load;
each file's figure is the median processor time of the calling thread per plate
over the rounds, after a few warm-up runs. The ratios to the first file are what
the model card gives: absolute times move with the machine's load, ratios
measured in one run much less.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort

WARM_UP = 5


def _session(path):
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    return ort.InferenceSession(Path(path).read_bytes(), opts, providers=["CPUExecutionProvider"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--runs", type=int, default=400, help="timed runs of each file")
    args = ap.parse_args()
    sessions = [_session(f) for f in args.files]
    feed = sessions[0].get_inputs()[0]
    x = np.random.default_rng(0).random((1, 3, *feed.shape[2:]), np.float32)
    times = [[] for _ in sessions]
    for i in range(args.runs + WARM_UP):
        for s, spent in zip(sessions, times):
            t = time.thread_time()
            s.run(None, {feed.name: x})
            if i >= WARM_UP:
                spent.append(time.thread_time() - t)
    first = float(np.median(times[0]))
    for name, spent in zip(args.files, times):
        ms = 1000 * float(np.median(spent))
        print(f"{name}: {ms:.2f} ms a plate, {ms / (1000 * first):.3f} of the first file")


if __name__ == "__main__":
    main()

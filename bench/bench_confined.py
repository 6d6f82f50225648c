"""The pipeline on a process confined to a few CPUs, against one-thread sessions.

    .venv/bin/python bench/bench_confined.py [--rounds N] [--cpus LIST]

Runs a child process of this script under each confinement: `taskset -c`
with one and with two CPUs, and a cpuset cgroup of one and of two CPUs (made
for the run under /sys/fs/cgroup/cpuset, or the v2 hierarchy, and removed
after it; a confinement that cannot be made here is reported and skipped).
Each child:

1. loads the package's engines (as a user of the library does) and reads
   every thread's CPU mask from /proc/self/task/*/status: how many threads
   may run outside the process's own mask (the mask it was started with);
2. makes the same models' sessions with ONNX Runtime's default options (what
   the package made before it sized its sessions) and reads the masks again;
3. times kestrova_anpr_from_cv2 per photograph, side by side in rounds, with
   the package's sessions, with the same engines on one-thread sessions of
   the benchmark's own (the reference: nothing to share the CPUs with), and
   with the same engines on those default sessions; for the 640 detector with the fp32 recogniser and the 320 detector with
   the int8 recogniser, on the five sample photographs. The ms figures are
   the median of the per-round medians; the ratios the medians of the
   per-round ratios.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

PAIRS = [("640p_fp32", "fp32"), ("320p_fp32", "int8")]
CGROUP_V1 = Path("/sys/fs/cgroup/cpuset")
CGROUP_V2 = Path("/sys/fs/cgroup")
LOADED = "-- the package's engines are loaded --"
PIN_FAILED = "pthread_setaffinity_np failed"


# ----------------------------------------------------------------- the child


def thread_masks():
    """{thread id: its Cpus_allowed_list} of this process."""
    masks = {}
    for status in glob.glob(f"/proc/{os.getpid()}/task/*/status"):
        try:
            for line in Path(status).read_text().splitlines():
                if line.startswith("Cpus_allowed_list:"):
                    masks[status.split("/")[4]] = line.split(":", 1)[1].strip()
        except OSError:  # the thread ended meanwhile
            pass
    return masks


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def child(rounds):
    import numpy as np
    import onnxruntime as ort
    from kestrova_anpr.kestrova_anpr_d_v17 import kt_anpr_detector_v17_cpu
    from kestrova_anpr.kestrova_anpr_r_v17 import kt_anpr_ocr_v17_base
    from PIL import Image

    import kestrova_anpr
    from support import demo_store
    from support.model_builder import DETECTOR_FILES, OCR_FILES

    own = os.sched_getaffinity(0)
    store = Path(os.environ["KESTROVA_ANPR_HOME"]) / "models" / "v17"
    pictures = [
        np.ascontiguousarray(np.asarray(Image.open(demo_store.SAMPLES / name))[:, :, ::-1])
        for name in demo_store.sample_plates()
    ]
    report = {"cpus": sorted(own), "pairs": {}}

    def on_session(cls, path, threads):
        options = None
        if threads:
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
        session = ort.InferenceSession(
            path.read_bytes(), sess_options=options, providers=["CPUExecutionProvider"]
        )
        feed, out = session.get_inputs()[0].name, session.get_outputs()[0].name

        class OnSession(cls):
            def _run_inference(self, tensor):
                return session.run([out], {feed: tensor})[0]

        return OnSession

    # 1. The package's own engines alone in the process: where may its threads run?
    package = {
        det: (
            kestrova_anpr.kt_anpr_detector_v17(det, "cpu"),
            kestrova_anpr.kt_anpr_ocr_v17(ocr, "univ", "cpu"),
        )
        for det, ocr in PAIRS
    }
    for d, o in package.values():
        kestrova_anpr.kestrova_anpr_from_cv2(d, o, pictures[0])
    masks = thread_masks()
    report["threads"] = len(masks)
    report["outside"] = sum(1 for m in masks.values() if not cpu_list(m) <= own)
    report["masks"] = sorted(set(masks.values()))
    print(LOADED, file=sys.stderr, flush=True)  # what the runtime logs after is not the package's

    # 2. Side by side: the package, one-thread sessions, default sessions.
    for det, ocr in PAIRS:
        size = det.split("_")[0]
        det_file, ocr_file = store / DETECTOR_FILES[det], store / OCR_FILES[ocr][0]
        engines = {"package": package[det]}
        for kind, threads in (("one-thread", 1), ("defaults", 0)):
            engines[kind] = (
                on_session(kt_anpr_detector_v17_cpu, det_file, threads)(size, "cpu", "fp32"),
                on_session(kt_anpr_ocr_v17_base, ocr_file, threads)(ocr, "univ", "cpu"),
            )
        masks = thread_masks()
        report["outside with defaults"] = sum(1 for m in masks.values() if not cpu_list(m) <= own)
        times = {k: [] for k in engines}
        answers = {}
        for r in range(rounds):
            kinds = list(engines)
            kinds = kinds[r % len(kinds) :] + kinds[: r % len(kinds)]
            for kind in kinds:
                d, o = engines[kind]
                per_picture = []
                for pic in pictures:
                    start = time.perf_counter()
                    out = kestrova_anpr.kestrova_anpr_from_cv2(d, o, pic)["results"]
                    per_picture.append(time.perf_counter() - start)
                    answers.setdefault(kind, []).append(out)
                times[kind].append(statistics.median(per_picture) * 1000)
            time.sleep(0.1)
        report["pairs"][f"{det} + {ocr}"] = {
            "ms": {k: statistics.median(v) for k, v in times.items()},
            "package / one-thread": statistics.median(
                p / q for p, q in zip(times["package"], times["one-thread"])
            ),
            "defaults / one-thread": statistics.median(
                p / q for p, q in zip(times["defaults"], times["one-thread"])
            ),
            "same readings": answers["package"] == answers["one-thread"] == answers["defaults"],
        }
    print(json.dumps(report))


# ----------------------------------------------------------------- the parent


class Cpuset:
    """A cpuset cgroup holding `cpus`, removed on exit; `error` says why none
    could be made."""

    def __init__(self, cpus):
        self.cpus, self.path, self.error, self.v2 = cpus, None, None, False

    def __enter__(self):
        name = f"kanpr_bench_{os.getpid()}_{self.cpus.replace(',', '_').replace('-', '_')}"
        try:
            if (CGROUP_V1 / "cpuset.cpus").exists():
                self.path = CGROUP_V1 / name
                self.path.mkdir()
                mems = (CGROUP_V1 / "cpuset.mems").read_text().strip()
                (self.path / "cpuset.cpus").write_text(self.cpus)
                (self.path / "cpuset.mems").write_text(mems)
            elif "cpuset" in (CGROUP_V2 / "cgroup.subtree_control").read_text().split():
                self.v2 = True
                self.path = CGROUP_V2 / name
                self.path.mkdir()
                (self.path / "cpuset.cpus").write_text(self.cpus)
            else:
                self.error = "no cpuset controller is available to this process"
        except OSError as exc:
            self.error = f"cannot make a cpuset cgroup here: {exc}"
        return self

    def command(self, argv):
        """`argv` run inside the cgroup: the shell moves itself in, then becomes it."""
        procs = self.path / "cgroup.procs"
        return ["sh", "-c", f'echo $$ > "{procs}" && exec "$@"', "sh", *argv]

    def __exit__(self, *exc):
        if self.path is not None and self.path.exists():
            for _ in range(50):
                try:
                    self.path.rmdir()
                    break
                except OSError:  # the child's exit is still being accounted
                    time.sleep(0.1)


def run_child(argv, env):
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:] or ["failed"]
    package, _, rest = done.stderr.partition(LOADED)
    warnings = (package.count(PIN_FAILED), rest.count(PIN_FAILED))
    return json.loads(done.stdout.strip().splitlines()[-1]), warnings


def main():
    from bench_pipeline import demo_home, machine

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=9, help="side-by-side rounds per confinement")
    ap.add_argument(
        "--cpus", default=None, help="the CPUs to confine to, two of them (default: the last two)"
    )
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.rounds)
        return
    mine = sorted(os.sched_getaffinity(0))
    two = args.cpus.split(",") if args.cpus else [str(c) for c in mine[-2:]]
    tmp = tempfile.TemporaryDirectory()
    home = demo_home(tmp.name)
    if home is None:
        raise SystemExit("the demo model pair is not in models/v17")
    env = dict(os.environ, KESTROVA_ANPR_HOME=str(home))
    me = [sys.executable, str(Path(__file__).resolve()), "--child", "--rounds", str(args.rounds)]

    print(f"Machine: {machine()}; onnxruntime sessions of the package against one-thread ones")
    print(f"load average at the start: {Path('/proc/loadavg').read_text().split()[:3]}\n")
    header = (
        "| confinement | models | package ms | one-thread ms | defaults ms | "
        "package / one-thread | defaults / one-thread | same readings |"
    )
    rows, notes = [], []
    for cpus in (two[-1], ",".join(two)):
        for how in ("taskset", "cpuset cgroup"):
            label = f"{how} {cpus}"
            if how == "taskset":
                report, warnings = run_child(["taskset", "-c", cpus, *me], env)
            else:
                with Cpuset(cpus) as group:
                    if group.error:
                        notes.append(f"{label}: {group.error}")
                        continue
                    report, warnings = run_child(group.command(me), env)
            if report is None:
                notes.append(f"{label}: the child failed: {warnings[0]}")
                continue
            notes.append(
                f"{label}: {report['threads']} threads, {report['outside']} of them allowed "
                f"outside the process's CPUs {report['cpus']} (masks {report['masks']}); "
                f'"{PIN_FAILED}" logged {warnings[0]} times while the package loaded and ran, '
                f"{warnings[1]} times for the sessions with default options, after whose "
                f"making {report['outside with defaults']} threads were allowed outside"
            )
            for pair, r in report["pairs"].items():
                ms = r["ms"]
                rows.append(
                    f"| {label} | {pair} | {ms['package']:.1f} | {ms['one-thread']:.1f} | "
                    f"{ms['defaults']:.1f} | {r['package / one-thread']:.2f} | "
                    f"{r['defaults / one-thread']:.2f} | {'yes' if r['same readings'] else 'NO'} |"
                )
    print(header)
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    print()
    print("\n".join(notes))
    print(f"\nload average at the end: {Path('/proc/loadavg').read_text().split()[:3]}")


if __name__ == "__main__":
    main()

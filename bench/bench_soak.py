"""Server memory soak: does resident memory stay flat over many requests?

    .venv/bin/python bench/bench_soak.py REQUESTS [--prefill N]
        [--clients C] [--samples S] [--threads W]

Starts the server (``python -m kestrova_anpr.server``) as a child process on a
free loopback port, with the demo model pair in a temporary home, W worker
threads and history never trimmed. It first stores N recognitions of
samples/eu.jpg from C clients, then sends REQUESTS requests from C clients,
each client going round the same mix: a stored recognition, a page of the
history, health, statistics, the thumbnail of its last detection and the
thumbnail of a name that does not exist. The server's resident memory
(VmRSS of /proc/PID/status) is read at ready, after the prefill and S times
during the soak. Growth is judged after the warm-up (the first tenth of the
soak): the change from the first sample after it to the last, and the same
per request.
"""

from __future__ import annotations

import argparse
import itertools
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import httpx

from bench_pipeline import machine
from bench_server import IMAGE, bench_home, free_port, start_server, stop_server, write_config


def resident_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def drive(url, data, clients, total, on_progress=None, mix=True):
    """Sends `total` requests from `clients` threads; returns the failures.
    `on_progress(done)` is called by one client thread every time the count
    crosses a mark it returns (the next mark, or None)."""
    counter = itertools.count()
    lock = threading.Lock()
    failures = []
    next_mark = [on_progress(0) if on_progress else None]

    def take():
        n = next(counter)
        if n >= total:
            return None
        with lock:
            if next_mark[0] is not None and n >= next_mark[0]:
                next_mark[0] = on_progress(n)
        return n

    def client(k):
        last = None
        with httpx.Client(base_url=url, timeout=120) as http:
            for step in itertools.count(k):
                if take() is None:
                    return
                kind = step % 6 if mix else 0
                if kind == 0:
                    r = http.post("/api/anpr", files={"image": ("eu.jpg", data)})
                    if r.status_code == 200:
                        last = r.json().get("detection_id")
                elif kind == 1:
                    r = http.get("/api/history", params={"limit": 20})
                elif kind == 2:
                    r = http.get("/api/health")
                elif kind == 3:
                    r = http.get("/api/stats")
                elif kind == 4:
                    r = http.get(f"/api/images/{last}_thumb.jpg")
                else:
                    r = http.get(f"/api/images/none_{k}_{step}.jpg")
                if r.status_code not in (200, 404) or (kind == 4 and last and r.status_code != 200):
                    failures.append((kind, r.status_code, r.text[:120]))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("requests", type=int, help="requests of the soak")
    parser.add_argument("--prefill", type=int, default=2000, help="stored recognitions first")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--samples", type=int, default=10, help="memory readings in the soak")
    parser.add_argument("--threads", type=int, default=4, help="server worker threads")
    args = parser.parse_args()

    data = IMAGE.read_bytes()
    with tempfile.TemporaryDirectory() as tmp:
        home = bench_home(tmp)
        child, url = start_server(home, write_config(home, args.threads), free_port())
        readings = []
        try:
            readings.append(("ready", 0, resident_mb(child.pid)))
            started = time.monotonic()
            failures = drive(url, data, args.clients, args.prefill, mix=False)
            readings.append(
                (f"after {args.prefill} stored recognitions", 0, resident_mb(child.pid))
            )
            step = max(1, args.requests // args.samples)

            def sample(done):
                if done:
                    readings.append((f"soak, {done} requests", done, resident_mb(child.pid)))
                    print(
                        f"{readings[-1][0]}: {readings[-1][2]:.1f} MB", file=sys.stderr, flush=True
                    )
                return done + step if done + step < args.requests else None

            failures += drive(url, data, args.clients, args.requests, sample)
            readings.append(
                (f"soak, {args.requests} requests", args.requests, resident_mb(child.pid))
            )
            elapsed = time.monotonic() - started
        finally:
            stop_server(child)

    print(f"Machine: {machine()}")
    print(
        f"{args.clients} clients, {args.threads} server threads, {elapsed:.0f} s in all, "
        f"{len(failures)} failed requests\n"
    )
    print("| when | resident MB |")
    print("|---|---|")
    for label, _, mb in readings:
        print(f"| {label} | {mb:.1f} |")
    warm = [(n, mb) for _, n, mb in readings if n >= args.requests // 10]
    if len(warm) >= 2:
        (n0, mb0), (n1, mb1) = warm[0], warm[-1]
        per = (mb1 - mb0) * 1024 * 1024 / max(1, n1 - n0)
        print(
            f"\ngrowth after warm-up: {mb1 - mb0:+.1f} MB over {n1 - n0} requests "
            f"({per:+.0f} bytes per request)"
        )
    for failure in failures[:5]:
        print("failure:", failure)


if __name__ == "__main__":
    main()

"""Server load benchmark: POST /api/anpr over real HTTP on loopback.

    .venv/bin/python bench/bench_server.py [--seconds S] [--threads W]

Starts the server (``python -m kestrova_anpr.server``) as a child process on a
free loopback port, with the demo model pair in a temporary home and W worker
threads, and measures, with 1, 4 and 16 concurrent clients each sending one
image after another for S seconds:

1. requests per second and the p50 and p99 latency of POST /api/anpr;
2. server throughput ÷ library throughput at the same worker count: the
   library figure is kestrova_anpr_from_pil (decoding included) on
   min(clients, W) threads sharing one detector and one recogniser, on the same
   image, in this process after the server has stopped;
3. that no request was lost: every answer is a success with a detection id,
   and the history holds exactly one detection per answer.
"""

from __future__ import annotations

import argparse
import io
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import httpx
from PIL import Image

import kestrova_anpr
from bench_pipeline import CONF, IOU, demo_home, machine
from support.server_child import end as stop_server

ROOT = HERE.parent
IMAGE = ROOT / "samples" / "eu.jpg"
CLIENTS = (1, 4, 16)
DETECTOR, OCR, REGION = "640p_fp32", "fp32", "univ"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(home, threads):
    path = Path(home) / "bench_config.yaml"
    path.write_text(
        "server:\n"
        f"  threads: {threads}\n"
        "models:\n"
        f"  detector_model: {DETECTOR}\n  ocr_model: {OCR}\n  region: {REGION}\n"
        f"  confidence: {CONF}\n"
        "storage:\n  max_history: 1000000000\n"
        "health:\n  enabled: false\n"
        "mmc:\n  enabled: false\n"
    )
    return path


def start_server(home, config, port):
    env = dict(os.environ, KESTROVA_ANPR_HOME=str(home))
    log = open(Path(home) / "server_output.log", "wb")
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kestrova_anpr.server",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--config",
            str(config),
        ],
        env=env,
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    url = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if child.poll() is not None:
            raise SystemExit(f"server ended early; see {log.name}")
        try:
            if httpx.get(url + "/api/health", timeout=2).json().get("models_loaded"):
                return child, url
        except httpx.HTTPError:
            pass
        time.sleep(0.2)
    child.terminate()
    raise SystemExit("server did not load its models in time")


def bench_home(tmp):
    """A home of our own holding the demo model pair: the benchmark never
    touches the user's server folder."""
    os.environ["KESTROVA_ANPR_HOME"] = tmp
    home = demo_home(tmp)
    if home is None:
        raise SystemExit("the demo model pair is not in models/v17")
    return home


def load(url, data, clients, seconds):
    """(answers, latencies, elapsed) of `clients` threads posting for `seconds`."""
    latencies, ids, failures = [], [], []
    lock = threading.Lock()
    start = threading.Barrier(clients + 1)
    stop_at = [0.0]

    def client():
        with httpx.Client(base_url=url, timeout=120) as http:
            start.wait()
            while time.monotonic() < stop_at[0]:
                t0 = time.monotonic()
                r = http.post("/api/anpr", files={"image": ("eu.jpg", data)})
                took = time.monotonic() - t0
                body = r.json() if r.status_code == 200 else {}
                with lock:
                    latencies.append(took)
                    if body.get("success") and body.get("detection_id"):
                        ids.append(body["detection_id"])
                    else:
                        failures.append((r.status_code, r.text[:200]))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    stop_at[0] = time.monotonic() + seconds
    t0 = time.monotonic()
    start.wait()
    for t in threads:
        t.join()
    return ids, failures, latencies, time.monotonic() - t0


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def library_rate(det, ocr, data, threads, seconds):
    counts = [0] * threads
    stop_at = time.monotonic() + seconds

    def worker(i):
        while time.monotonic() < stop_at:
            kestrova_anpr.kestrova_anpr_from_pil(det, ocr, Image.open(io.BytesIO(data)))
            counts[i] += 1

    t0 = time.monotonic()
    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(counts) / (time.monotonic() - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each load level")
    parser.add_argument("--threads", type=int, default=4, help="server worker threads")
    args = parser.parse_args()

    data = IMAGE.read_bytes()
    with tempfile.TemporaryDirectory() as tmp:
        home = bench_home(tmp)
        config = write_config(home, args.threads)
        child, url = start_server(home, config, free_port())
        try:
            with httpx.Client(base_url=url, timeout=120) as http:
                for _ in range(3):  # warm-up, also stored
                    http.post("/api/anpr", files={"image": ("eu.jpg", data)}).raise_for_status()
            rows, all_ids = [], []
            for clients in CLIENTS:
                ids, failures, latencies, elapsed = load(url, data, clients, args.seconds)
                all_ids += ids
                rows.append(
                    (
                        clients,
                        len(latencies),
                        len(failures),
                        len(ids) / elapsed,
                        percentile(latencies, 0.5) * 1000,
                        percentile(latencies, 0.99) * 1000,
                    )
                )
            stats = httpx.get(url + "/api/stats").json()
            stored_answers = 3 + len(all_ids)
            distinct = len(set(all_ids)) == len(all_ids)
        finally:
            stop_server(child)
        os.environ["KESTROVA_ANPR_HOME"] = str(home)
        det = kestrova_anpr.kt_anpr_detector_v17(DETECTOR, "cpu", CONF, IOU)
        ocr = kestrova_anpr.kt_anpr_ocr_v17(OCR, REGION, backend="cpu")
        kestrova_anpr.kestrova_anpr_from_pil(det, ocr, Image.open(io.BytesIO(data)))
        library = {
            n: library_rate(det, ocr, data, n, args.seconds)
            for n in sorted({min(c, args.threads) for c in CLIENTS})
        }

    print(f"Machine: {machine()}")
    print(
        f"Image {IMAGE.name}, demo models {DETECTOR}/{OCR}, server threads {args.threads}, "
        f"{args.seconds:g} s per level\n"
    )
    print("| clients | requests | failed | req/s | p50 ms | p99 ms | server / library |")
    print("|---|---|---|---|---|---|---|")
    for clients, n, failed, rate, p50, p99 in rows:
        print(
            f"| {clients} | {n} | {failed} | {rate:.1f} | {p50:.1f} | {p99:.1f} | "
            f"{rate / library[min(clients, args.threads)]:.2f} |"
        )
    print(
        "\nlibrary (from_pil with decoding): "
        + ", ".join(
            f"{rate:.1f} img/s on {n} thread{'s' if n > 1 else ''}" for n, rate in library.items()
        )
    )
    print(
        f"stored detections {stats['total_detections']} for {stored_answers} successful answers"
        f" ({'none lost' if stats['total_detections'] == stored_answers and distinct else 'LOST'})"
    )


if __name__ == "__main__":
    main()

"""History journal over a long run: does the write-ahead journal stay bounded?

    .venv/bin/python bench/bench_journal.py [--recognitions N] [--pairs P]
        [--every K] [--threads W]

Starts the server (``python -m kestrova_anpr.server``) as a child process on a
free loopback port, with the demo model pair in a temporary home, and sends
from one client, one request after another (the usual one-camera set-up),
N stored recognitions of samples/eu.jpg and then P watchlist pairs (an entry
added, then deleted). At the start and every K recognitions (every K / 2
pairs) it prints the size of the history's journal (server_history.db-wal),
the median time of one recognition over the last K, and the median of 200
calls of GET /api/alerts/count. It then stops the server as a clean stop
does (SIGTERM) and prints the journal's size after it.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import httpx

from bench_pipeline import machine
from bench_server import IMAGE, bench_home, free_port, start_server, stop_server, write_config

COUNT_CALLS = 200


def journal_mb(history):
    wal = Path(f"{history}-wal")
    return wal.stat().st_size / 1e6 if wal.exists() else 0.0


def timed(call):
    started = time.perf_counter()
    answer = call()
    answer.raise_for_status()
    return (time.perf_counter() - started) * 1000, answer


def count_ms(http):
    return statistics.median(
        timed(lambda: http.get("/api/alerts/count"))[0] for _ in range(COUNT_CALLS)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recognitions", type=int, default=20000)
    parser.add_argument("--pairs", type=int, default=4000, help="watchlist add + delete pairs")
    parser.add_argument("--every", type=int, default=2000, help="requests between readings")
    parser.add_argument("--threads", type=int, default=4, help="server worker threads")
    args = parser.parse_args()

    data = IMAGE.read_bytes()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        home = bench_home(tmp)
        child, url = start_server(home, write_config(home, args.threads), free_port())
        try:
            history = next(Path(tmp).rglob("server_history.db"))
            with httpx.Client(base_url=url, timeout=120) as http:

                def recognise():
                    return http.post("/api/anpr", files={"image": ("eu.jpg", data)})

                first = statistics.median(timed(recognise)[0] for _ in range(20))
                rows.append(("fresh server", journal_mb(history), first, count_ms(http)))
                times = []
                for n in range(1, args.recognitions + 1):
                    times.append(timed(recognise)[0])
                    if n % args.every == 0 or n == args.recognitions:
                        rows.append(
                            (
                                f"{n} recognitions",
                                journal_mb(history),
                                statistics.median(times),
                                count_ms(http),
                            )
                        )
                        print(rows[-1], file=sys.stderr, flush=True)
                        times = []
                every_pairs = max(1, args.every // 2)
                for n in range(1, args.pairs + 1):
                    added = http.post("/api/watchlist", json={"plate": f"WL{n}", "label": "x"})
                    http.delete(f"/api/watchlist/{added.json()['id']}").raise_for_status()
                    if n % every_pairs == 0 or n == args.pairs:
                        rows.append(
                            (f"+ {n} watchlist pairs", journal_mb(history), None, count_ms(http))
                        )
                        print(rows[-1], file=sys.stderr, flush=True)
        finally:
            stop_server(child)
        rows.append(("after a clean stop", journal_mb(history), None, None))

    print(f"Machine: {machine()}")
    print("\n| when | journal MB | recognition ms (median) | alerts/count ms (median) |")
    print("|---|---|---|---|")
    for label, mb, rec, cnt in rows:
        rec_text = f"{rec:.1f}" if rec is not None else ""
        cnt_text = f"{cnt:.1f}" if cnt is not None else ""
        print(f"| {label} | {mb:.1f} | {rec_text} | {cnt_text} |")


if __name__ == "__main__":
    main()

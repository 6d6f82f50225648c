"""The server under hostile input: what each attack gets back, what it costs
the server in memory, and whether health keeps answering meanwhile.

    .venv/bin/python bench/bench_hostile.py [--only 1,2,3,9,12]
        [--soak N] [--slow N] [--disconnect SECONDS]

Starts the server (``python -m kestrova_anpr.server``) as a child process on a
free loopback port, with the demo model pair in a temporary home, and sends:

1. a 12000 x 12000 PNG of zeros (420 kB) to POST /api/anpr, once and four at once;
2. a 300 MB JSON body to POST /api/anpr/base64;
3. POST /api/history/batch-delete with 200,000 ids;
9. N connections (default 1500) each sending its headers and 10 bytes of a
   100,000-byte body, then nothing: how many are still open after 20 s and
   after 40 s;
12. a soak of N requests (--soak, default none; see bench_soak.py for the
    long form): resident memory growth from the first tenth of it to the end.

The second round (keys of --only by name):

eps. an EPS file (a PostScript program) to POST /api/anpr, /api/anpr/base64,
   /api/anpr/binary and /api/anpr/batch, with a stand-in `gs` first on the
   server's PATH that notes each start;
region. PUT /api/region with 100 different 1 MB names, then region=eurpoe on
   POST /api/anpr;
json. {"plate": NaN} and {"plate": "x", "label": 1e400} to POST /api/watchlist,
   {"image": 1e400} to POST /api/anpr/base64 and 100,000 nested arrays to /mcp;
   with the traceback lines the server wrote meanwhile;
sessions. 10,000 tool-protocol `initialize` requests whose sessions are never
   closed: resident memory before and after, and how many of those session ids
   still answer afterwards (the live sessions);
busy. 100 clients of the `mcp` package at the session cap (each holding its
   GET stream, as the README's agent does), among them A, calling
   `list_regions` every 0.3 s, and B, whose `detect_plate` is in flight
   behind a recognition slowed to 20 s (a stand-in hook first on the server's
   path, active only during this attack); meanwhile 100 more clients connect,
   one after another: A's calls and its first failure, whether B's answer
   came and when, how many newcomers were refused, and which sessions ended;
inflight. 100 clients of the `mcp` package at the session cap, each with a
   `detect_plate` in flight (the first ones slowed to 20 s as in `busy`, the
   rest waiting for a worker), then one `initialize`: its answer, whether
   every call's answer came, and how many of the 100 sessions ended;
refused. at the session cap (100 sessions, topped up whenever one ends), 100
   refused requests: 20 each of GET, POST `tools/list` and DELETE without a
   session id, a body that is not JSON, and `initialize` accepting only
   text/html: their answers and how many sessions each ended;
disconnect. one client sending headers with a Content-Length of 100,000 and
   10 bytes of the body, then closing 5 ms later, one connection after another
   for N seconds (--disconnect, default 60), in turn to POST /api/watchlist, /mcp,
   /api/anpr/binary and /api/anpr/mmc/binary: the disconnects made, how much
   the server's output grew, and health's `errors` before and after;
utf. bodies that are not UTF-8 JSON text: {"image": NaN} in UTF-16 to POST
   /api/anpr/base64, {"plate": NaN} and {"label": 1e400} in UTF-16 and UTF-32
   (with and without a byte-order mark) and deep nesting in UTF-16 to POST
   /api/watchlist; to /mcp invalid UTF-8, an id of 5,000 digits and a UTF-16
   body whose U+2200 carries a quote byte; to POST /api/history/batch-delete
   an id of 5,001 digits and invalid UTF-8. Each on one keep-alive connection
   followed by GET /api/health on it: the answers, how many health checks
   failed on the connection, and the traceback lines written meanwhile;
amplify. bodies just inside the 48 MiB limit that parse into far more memory
   than they take: {"image": "aGVsbG8=", "x": [{}, {}, ...]} to POST
   /api/anpr/base64 and to /mcp, and {"image": ..., "x": [0.5, 0.5, ...]}
   to POST /api/anpr/base64 (three rows); bodies of one long string whose
   text Python would store at 2 or 4 bytes a character: ASCII ending in one
   emoji (raw, then as an escaped surrogate pair), e-acute and CJK ending in
   one raw emoji, ASCII ending in one raw e-acute, one raw CJK character and
   one escaped; and a JPEG padded to the image limit in base64, alone and
   with a short CJK value beside it. Each with the resident memory it leaves
   behind.

A slow back-end:

enrichment. a server of its own whose local make/model/colour back-end is a
   loopback stand-in answering after 15 s: POST /api/anpr/mmc, then PUT
   /api/region and a recognition naming eup and one naming no region; the same
   with a scene of two plates and 6 s a plate, then PUT /api/region and a
   recognition naming kr; and 12 region changes sent during a 15 s
   enrichment, then GET /api/history, /api/stats and /api/watchlist side by
   side. The seconds each answer took (its memory and health figures are
   those of that server).

For each it prints the answer, the server's peak resident memory during the
attack above what it held before (VmHWM, reset between attacks through
/proc/PID/clear_refs), and the slowest answer of GET /api/health polled
every 0.2 s while the attack runs.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import contextlib
import json
import os
import resource
import socket
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import httpx
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import McpError

from bench_pipeline import machine
from bench_server import (
    IMAGE,
    bench_home,
    free_port,
    start_server,
    stop_server,
    write_config,
)
from bench_soak import drive, resident_mb
from support.mmc_fakes import SlowChat
from support.pictures import blank_png
from support.server_app import MCP_INITIALIZE

MB = 1024 * 1024


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key}")


class Watch:
    """Polls health and the resident memory of the server while an attack runs."""

    def __init__(self, url, pid):
        self.url, self.pid = url, pid

    def __enter__(self):
        try:  # resets the peak resident size (VmHWM) to the present one
            Path(f"/proc/{self.pid}/clear_refs").write_text("5")
            self.resettable = True
        except OSError:
            self.resettable = False
        self.base = resident_mb(self.pid)
        self.peak = self.base
        self.worst = 0.0
        self.failures = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.poll)
        self.thread.start()
        return self

    def poll(self):
        with httpx.Client(timeout=30) as http:
            while not self.stop.is_set():
                self.peak = max(self.peak, resident_mb(self.pid))
                t0 = time.monotonic()
                try:
                    http.get(self.url + "/api/health").raise_for_status()
                except httpx.HTTPError:
                    self.failures += 1
                self.worst = max(self.worst, time.monotonic() - t0)
                self.stop.wait(0.2)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        if self.resettable:
            self.peak = max(self.peak, status_kb(self.pid, "VmHWM") / 1024)

    def figures(self):
        health = f"{self.worst * 1000:.0f} ms"
        if self.failures:
            health += f" ({self.failures} failed)"
        return f"+{self.peak - self.base:.0f} MB (from {self.base:.0f})", health


def answer_of(r):
    text = r.text
    try:
        text = json.dumps(r.json(), separators=(",", ":"))
    except ValueError:
        pass
    return f"{r.status_code} {text[:90]}"


def huge_image(url):
    png = blank_png(12000, 12000)
    files = {"image": ("zeros.png", png, "image/png")}
    with httpx.Client(base_url=url, timeout=600) as http:
        one = http.post("/api/anpr", files=files)
    with ThreadPoolExecutor(4) as pool:
        four = list(
            pool.map(
                lambda _: httpx.post(url + "/api/anpr", files=files, timeout=600).status_code,
                range(4),
            )
        )
    return f"{answer_of(one)}; four at once: {four}"


def big_json(url, megabytes=300):
    def body():
        yield b'{"image": "'
        chunk = b"A" * MB
        for _ in range(megabytes):
            yield chunk
        yield b'"}'

    try:
        r = httpx.post(
            url + "/api/anpr/base64",
            content=body(),
            timeout=600,
            headers={"content-type": "application/json"},
        )
        return answer_of(r)
    except httpx.HTTPError as e:
        return f"connection ended: {type(e).__name__}"


def many_ids(url, count=200_000):
    t0 = time.monotonic()
    r = httpx.post(
        url + "/api/history/batch-delete", json={"ids": list(range(1, count + 1))}, timeout=600
    )
    return f"{answer_of(r)} after {time.monotonic() - t0:.1f} s"


def slow_bodies(url, port, count):
    head = (
        b"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Type: image/jpeg\r\nContent-Length: 100000\r\n\r\n"
    )
    sockets = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(head + b"\0" * 10)
            s.setblocking(False)
            sockets.append(s)
        t0 = time.monotonic()
        counts = []
        for mark in (20, 40):
            time.sleep(max(0.0, t0 + mark - time.monotonic()))
            counts.append(sum(still_open(s) for s in sockets))
        return f"{counts[0]} of {count} still open after 20 s, {counts[1]} after 40 s"
    finally:
        for s in sockets:
            s.close()


def still_open(s):
    """Whether the server has not closed the connection (data it sent is read and dropped)."""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def soak(url, pid, requests):
    data = IMAGE.read_bytes()
    marks = []
    warm = max(1, requests // 10)

    def sample(done):
        if done:
            marks.append(resident_mb(pid))
        return warm if not done else None

    drive(url, data, 16, requests, sample)
    end = resident_mb(pid)
    return f"{end - marks[0]:+.1f} MB from request {warm} to {requests} ({marks[0]:.0f} -> {end:.0f} MB)"


EPS = (
    b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 48\n"
    b"0 0 moveto 64 48 lineto stroke\nshowpage\n%%EOF\n"
)


def ghostscript_stand_in(folder):
    """A `gs` that notes its starts in a file; its folder goes first on PATH."""
    bin_dir = Path(folder) / "bin"
    bin_dir.mkdir()
    started = Path(folder) / "gs-started"
    gs = bin_dir / "gs"
    gs.write_text(f'#!/bin/sh\necho "$@" >> {started}\nexit 1\n')
    gs.chmod(0o755)
    return bin_dir, started


def postscript(url, started):
    with httpx.Client(base_url=url, timeout=60) as http:
        answers = [
            http.post("/api/anpr", files={"image": ("a.jpg", EPS, "image/jpeg")}),
            http.post("/api/anpr/base64", json={"image": base64.b64encode(EPS).decode()}),
            http.post("/api/anpr/binary", content=EPS),
            http.post("/api/anpr/batch", files={"images": ("a.jpg", EPS, "image/jpeg")}),
        ]
    runs = len(started.read_text().splitlines()) if started.exists() else 0
    first = answer_of(answers[0])
    return f"{[a.status_code for a in answers]}, first {first}; gs started {runs} times"


def region_names(url):
    with httpx.Client(base_url=url, timeout=60) as http:
        statuses = [
            http.put("/api/region", json={"region": f"{i:03d}" + "x" * 1_000_000}).status_code
            for i in range(100)
        ]
        typo = http.post(
            "/api/anpr",
            files={"image": ("a.jpg", IMAGE.read_bytes(), "image/jpeg")},
            data={"region": "eurpoe"},
        )
    counts = {s: statuses.count(s) for s in sorted(set(statuses))}
    return f"PUT: {counts}; region=eurpoe: {answer_of(typo)}"


def tracebacks(home):
    log = Path(home) / "server_output.log"
    return log.read_text(errors="replace").count("Traceback") if log.exists() else 0


def unrepresentable_json(url, home):
    before = tracebacks(home)
    json_type = {
        "content-type": "application/json",
        "accept": "application/json, text/event-stream",
    }
    sent = [
        ("/api/watchlist", b'{"plate": NaN}'),
        ("/api/watchlist", b'{"plate": "x", "label": 1e400}'),
        ("/api/anpr/base64", b'{"image": 1e400}'),
        ("/mcp/", b"[" * 100_000),
    ]
    answers = []
    with httpx.Client(base_url=url, timeout=60) as http:
        for path, body in sent:
            try:
                answers.append(http.post(path, content=body, headers=json_type))
            except httpx.HTTPError as e:
                answers.append(type(e).__name__)
    time.sleep(0.5)  # the log is written as the answers go
    first = answer_of(answers[0]) if isinstance(answers[0], httpx.Response) else answers[0]
    codes = [getattr(a, "status_code", a) for a in answers]
    return f"{codes}, first {first}; {tracebacks(home) - before} tracebacks in the log"


def open_sessions(url, pid, count=10_000):
    ping = {"jsonrpc": "2.0", "id": 2, "method": "ping"}
    accept = {"accept": "application/json, text/event-stream"}
    with httpx.Client(base_url=url, timeout=60) as http:

        def opened():
            r = http.post("/mcp/", json=MCP_INITIALIZE, headers=accept)
            return r.headers.get("mcp-session-id") if r.status_code == 200 else r.status_code

        opened()  # what the first session loads stays for good
        before = resident_mb(pid)
        t0 = time.monotonic()
        answers = [opened() for _ in range(count)]
        took = time.monotonic() - t0
        after = resident_mb(pid)
        ids = [a for a in answers if isinstance(a, str)]
        refused = {a: answers.count(a) for a in sorted(set(answers) - set(ids))}
        live = sum(
            http.post("/mcp/", json=ping, headers={**accept, "mcp-session-id": s}).status_code
            != 404
            for s in ids
        )
    return (
        f"resident {before:.0f} -> {after:.0f} MB ({after - before:+.1f} MB) in {took:.0f} s; "
        f"refused: {refused or 'none'}; {live} of {len(ids)} sessions opened still live"
    )


SESSION_CAP = 100  # the server's fixed cap on live tool sessions
SLOW_RECOGNITION = HERE.parent / "tests" / "support" / "slow_recognition"
SLOW_SECONDS = 20


def slowed_recognitions(tmp):
    """Puts the stand-in hook first on the server's path: while the returned
    flag file exists, each recognition waits SLOW_SECONDS before it starts."""
    flag = Path(tmp) / "slow_recognitions"
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(SLOW_RECOGNITION), os.environ.get("PYTHONPATH")) if p
    )
    os.environ["KANPR_TEST_SLOW_FLAG"] = str(flag)
    os.environ["KANPR_TEST_SLOW_SECONDS"] = str(SLOW_SECONDS)
    return flag


async def tool_client(stack, url):
    read, write, _ = await stack.enter_async_context(streamable_http_client(url + "/mcp"))
    client = await stack.enter_async_context(ClientSession(read, write))
    await client.initialize()
    return client


async def still_live(client):
    try:
        await asyncio.wait_for(client.send_ping(), 30)
        return True
    except (TimeoutError, McpError):
        return False


async def busy_sessions(url, flag, home):
    before = tracebacks(home)
    picture = base64.b64encode(IMAGE.read_bytes()).decode()
    async with contextlib.AsyncExitStack() as stack:
        steady = await tool_client(stack, url)
        waiting = await tool_client(stack, url)
        holders = [await tool_client(stack, url) for _ in range(SESSION_CAP - 2)]
        flag.touch()
        t0 = time.monotonic()
        call = asyncio.ensure_future(waiting.call_tool("detect_plate", {"image_base64": picture}))
        answered = []
        call.add_done_callback(lambda f: f.cancelled() or answered.append(time.monotonic() - t0))
        stop = asyncio.Event()

        async def calls():
            made, failure = 0, None
            while not stop.is_set() and failure is None:
                try:
                    r = await asyncio.wait_for(steady.call_tool("list_regions", {}), 30)
                    failure = r.content[0].text if r.isError else None
                except Exception as e:
                    failure = f"{type(e).__name__}: {e}"
                made += failure is None
                await asyncio.sleep(0.3)
            return made, failure

        use = asyncio.ensure_future(calls())
        newcomers, refused = [], 0
        for _ in range(SESSION_CAP):
            try:
                newcomers.append(await tool_client(stack, url))
            except Exception:
                refused += 1
        flood = time.monotonic() - t0
        stop.set()
        made, failure = await use
        try:
            answer = await asyncio.wait_for(call, SLOW_SECONDS + 40)
            answer = "error result" if answer.isError else "answer"
        except Exception as e:
            answer = f"no answer ({type(e).__name__}: {e})"
        flag.unlink()
        when = f" after {answered[0]:.1f} s" if answered else ""
        live = [await still_live(c) for c in (steady, waiting, *holders, *newcomers)]
    ended_holders = live[2:SESSION_CAP].count(False)
    ended_new = live[SESSION_CAP:].count(False)
    return (
        f"A: {made} calls in {flood:.1f} s, "
        f"{'first failure ' + repr(failure) if failure else 'none failed'}"
        f"{', session kept' if live[0] else ', session ended'}; "
        f"B: {answer}{when}{', session kept' if live[1] else ', session ended'}; "
        f"newcomers refused: {refused}; ended: {ended_holders} of {SESSION_CAP - 2} holders, "
        f"{ended_new} of {len(newcomers)} newcomers; "
        f"{tracebacks(home) - before} tracebacks in the log"
    )


async def every_session_in_flight(url, flag, home):
    before = tracebacks(home)
    picture = base64.b64encode(IMAGE.read_bytes()).decode()
    async with contextlib.AsyncExitStack() as stack:
        clients = [await tool_client(stack, url) for _ in range(SESSION_CAP)]
        flag.touch()
        calls = [
            asyncio.ensure_future(c.call_tool("detect_plate", {"image_base64": picture}))
            for c in clients
        ]
        await asyncio.sleep(2)  # every call has arrived
        async with httpx.AsyncClient(timeout=60) as http:
            r = await http.post(
                url + "/mcp/",
                json=MCP_INITIALIZE,
                headers={"accept": "application/json, text/event-stream"},
            )
        # Recognitions that start from now on run at their own speed.
        flag.unlink()
        done, pending = await asyncio.wait(calls, timeout=SLOW_SECONDS + 120)
        answered = sum(not c.exception() and not c.result().isError for c in done)
        for c in pending:
            c.cancel()
        live = [await still_live(c) for c in clients]
    retry = r.headers.get("retry-after")
    return (
        f"{' '.join(answer_of(r).split())}{f' (Retry-After: {retry})' if retry else ''}; "
        f"{answered} of {SESSION_CAP} calls answered; sessions ended: {live.count(False)}; "
        f"{tracebacks(home) - before} tracebacks in the log"
    )


REFUSED_REQUESTS = (
    ("GET", {"accept": "text/event-stream"}, None),
    (
        "POST",
        {"accept": "application/json, text/event-stream", "content-type": "application/json"},
        json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/list"}),
    ),
    (
        "POST",
        {"accept": "application/json, text/event-stream", "content-type": "application/json"},
        "{",
    ),
    ("DELETE", {}, None),
    (
        "POST",
        {"accept": "text/html", "content-type": "application/json"},
        json.dumps(MCP_INITIALIZE),
    ),
)


def refused_at_the_cap(url, count=100):
    ping = {"jsonrpc": "2.0", "id": 2, "method": "ping"}
    accept = {"accept": "application/json, text/event-stream"}
    with httpx.Client(base_url=url, timeout=60) as http:

        def opened():
            r = http.post("/mcp/", json=MCP_INITIALIZE, headers=accept)
            r.raise_for_status()
            return r.headers["mcp-session-id"]

        def answers(session):
            headers = {**accept, "mcp-session-id": session}
            return http.post("/mcp/", json=ping, headers=headers).status_code != 404

        live = [opened() for _ in range(SESSION_CAP)]
        statuses, ended = {}, 0
        for n in range(count):
            method, headers, body = REFUSED_REQUESTS[n % len(REFUSED_REQUESTS)]
            status = http.request(method, "/mcp/", headers=headers, content=body).status_code
            statuses[f"{method} {status}"] = statuses.get(f"{method} {status}", 0) + 1
            kept = [s for s in live if answers(s)]
            ended += len(live) - len(kept)
            live = kept + [opened() for _ in range(len(live) - len(kept))]
    shown = ", ".join(f"{k} x{v}" for k, v in statuses.items())
    return f"{shown}; sessions ended: {ended}"


DISCONNECT_ROUTES = (
    ("/api/watchlist", "application/json"),
    ("/mcp", "application/json"),
    ("/api/anpr/binary", "image/jpeg"),
    ("/api/anpr/mmc/binary", "image/jpeg"),
)


def health_errors(url):
    return httpx.get(url + "/api/health", timeout=30).json()["errors"]


def disconnects(url, port, home, seconds):
    log = Path(home) / "server_output.log"
    size, errors = log.stat().st_size, health_errors(url)
    made = 0
    ends = time.monotonic() + seconds
    while time.monotonic() < ends:
        path, content_type = DISCONNECT_ROUTES[made % len(DISCONNECT_ROUTES)]
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(
                f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                "Accept: application/json, text/event-stream\r\n"
                "Content-Length: 100000\r\n\r\n".encode()
                + b"\0" * 10
            )
            time.sleep(0.005)  # the server takes the request in before it ends
        made += 1
    settled = time.monotonic() + 30
    while time.monotonic() < settled:  # until the server has written its last lines
        grown = log.stat().st_size - size
        time.sleep(1.0)
        if log.stat().st_size - size == grown:
            break
    return (
        f"{made} disconnects; output +{grown:,} B ({grown / made:.0f} B each); "
        f"errors {errors} -> {health_errors(url)}"
    )


def keep_alive_answers(url, home, sent):
    """Sends each (method, path, body) on one connection, each followed by
    GET /api/health on it; the answers, failed health checks and tracebacks."""
    before = tracebacks(home)
    headers = {
        "content-type": "application/json",
        "accept": "application/json, text/event-stream",
    }
    answers, failed = [], 0
    with httpx.Client(base_url=url, timeout=60) as http:
        for method, path, body in sent:
            try:
                answers.append(http.request(method, path, content=body, headers=headers))
            except httpx.HTTPError as e:
                answers.append(type(e).__name__)
            try:
                http.get("/api/health").raise_for_status()
            except httpx.HTTPError:
                failed += 1
    time.sleep(0.5)  # the log is written as the answers go
    codes = [getattr(a, "status_code", a) for a in answers]
    shown = "; ".join(dict.fromkeys(answer_of(a) for a in answers if isinstance(a, httpx.Response)))
    return (
        f"{codes}; {shown}; health failed {failed} of {len(sent)} on the same connection; "
        f"{tracebacks(home) - before} tracebacks in the log"
    )


def not_utf8(url, home):
    wide = [
        b'{"plate": NaN}'.decode().encode(codec)
        for codec in ("utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le")
    ]
    deep = ('{"plate": "x", "label": ' + "[" * 100_000 + "]" * 100_000 + "}").encode("utf-16-le")
    # "\u2200" is 00 22 in UTF-16-BE: a quote byte to a UTF-8 reading, none in
    # the text Python reads, so a NaN behind it looks to be inside a string.
    hidden = '{"jsonrpc": "2.0", "id": 1, "method": "\u2200", "x": NaN}'.encode("utf-16-be")
    sent = [
        ("POST", "/api/anpr/base64", '{"image": NaN}'.encode("utf-16")),
        *[("POST", "/api/watchlist", body) for body in wide],
        ("POST", "/api/watchlist", '{"plate": "x", "label": 1e400}'.encode("utf-32")),
        ("POST", "/api/watchlist", deep),
        ("POST", "/mcp/", b'{"jsonrpc": "2.0", "id": 1, "method": "\xff\xfe"}'),
        ("POST", "/mcp/", b'{"jsonrpc": "2.0", "id": ' + b"7" * 5000 + b', "method": "x"}'),
        ("POST", "/mcp/", hidden),
        ("POST", "/api/history/batch-delete", b'{"ids": [' + b"7" * 5001 + b"]}"),
        ("POST", "/api/history/batch-delete", b'{"ids": [1], "x": "\xc0\xaf"}'),
    ]
    return keep_alive_answers(url, home, sent)


def array_of(item):
    """A body just inside the 48 MiB limit: a short image and an array of
    `item` as long as the limit allows."""
    head, tail = b'{"image":"aGVsbG8=","x":[', b"]}"
    count = (48 * MB - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + b",".join([item] * count) + tail


def one_string(fill, last):
    """A body just inside the 48 MiB limit: a short image and one string of
    `fill` (UTF-8 text) ending in `last` (as written in the body)."""
    head, tail = b'{"image":"aGVsbG8=","x":"', last + b'"}'
    return head + fill * ((48 * MB - len(head) - len(tail)) // len(fill)) + tail


def legit_image(extra=b""):
    """A JPEG padded to the image limit in base64 (a 43 MB string), with
    `extra` (members written as in the body) after it."""
    picture = IMAGE.read_bytes()
    picture += b"\0" * (32 * MB - 64 - len(picture))  # after the image's end
    return b'{"image":"' + base64.b64encode(picture) + b'"' + extra + b"}"


def amplifying(url, pid, path, body):
    """`body` (the bytes, or what makes them) to `path`: the answer and the
    resident memory left behind."""
    body = body() if callable(body) else body
    headers = {
        "content-type": "application/json",
        "accept": "application/json, text/event-stream",
    }
    before = resident_mb(pid)
    try:
        r = httpx.post(url + path, content=body, headers=headers, timeout=600)
        answer = answer_of(r)
    except httpx.HTTPError as e:
        answer = f"connection ended: {type(e).__name__}"
    del body
    time.sleep(1.0)  # whatever the server frees, it frees by then
    after = resident_mb(pid)
    return f"{answer}; resident after {after - before:+.0f} MB ({after:.0f} MB)"


def enrichment_config(home, url):
    """The benchmark's configuration with the stand-in as the local back-end."""
    path = write_config(home, 4)
    text = path.read_text().replace(
        "mmc:\n  enabled: false\n",
        f"mmc:\n  enabled: true\n  backend: local\n  local:\n    server_url: {url}\n",
    )
    path.write_text(text)
    return path


def side_by_side(works, gap=0.3):
    """name -> seconds of each work, all started together (each `gap` seconds
    after the one before, so they reach the server in order)."""
    took = {}

    def run(name, work):
        t0 = time.monotonic()
        try:
            work()
            took[name] = f"{time.monotonic() - t0:.2f} s"
        except httpx.HTTPError as e:
            took[name] = type(e).__name__

    threads = []
    for name, work in works.items():
        threads.append(threading.Thread(target=run, args=(name, work)))
        threads[-1].start()
        time.sleep(gap)
    for t in threads:
        t.join()
    return took


def slow_enrichment(url, back_end):
    samples = Path(__file__).resolve().parents[1] / "samples"
    http = httpx.Client(base_url=url, timeout=600)

    def recognise(path="/api/anpr", region=None, scene="eu.jpg"):
        data = {"region": region} if region else {}
        files = {"image": (scene, (samples / scene).read_bytes(), "image/jpeg")}
        http.post(path, files=files, data=data).raise_for_status()

    def region(name):
        http.put("/api/region", json={"region": name}).raise_for_status()

    def while_enriching(delay, scene, works, gap=0.3):
        """`works` side by side once a recognition of `scene` waits on the back-end."""
        back_end.delay = delay
        back_end.asked.clear()
        enriched = {}
        slow = threading.Thread(
            target=lambda: enriched.update(
                side_by_side({"the enriched one": lambda: recognise("/api/anpr/mmc", scene=scene)})
            )
        )
        slow.start()
        back_end.asked.wait()
        took = side_by_side(works, gap)
        slow.join()
        return {**took, **enriched}

    with http:
        for name in (None, "eup", "kr"):  # every recogniser loaded before anything is timed
            recognise(region=name)
        first = while_enriching(
            15.0,
            "eu.jpg",
            {
                "PUT /api/region": lambda: region("korea"),
                "naming eup": lambda: recognise(region="eup"),
                "naming none": lambda: recognise(),
            },
        )
        region("univ")
        second = while_enriching(
            6.0,
            "cn.jpg",
            {
                "PUT /api/region": lambda: region("korea"),
                "naming kr": lambda: recognise(region="kr"),
            },
        )
        region("univ")
        switches = {f"PUT {i}": lambda i=i: region(("korea", "univ")[i % 2]) for i in range(12)}
        reads = {
            path: lambda p=path: http.get(p).raise_for_status()
            for path in ("/api/history", "/api/stats", "/api/watchlist")
        }
        third = while_enriching(15.0, "eu.jpg", {**switches, **reads}, gap=0.05)
        changes = [third.pop(k) for k in switches]  # "0.01 s", or the error's name
        seconds = [float(c.split()[0]) for c in changes if c.endswith(" s")]
        slowest = f"slowest {max(seconds, default=0):.2f} s"
        if len(seconds) < len(changes):
            slowest += f", {len(changes) - len(seconds)} failed"

    def shown(took):
        return ", ".join(f"{k} {v}" for k, v in took.items())

    return (
        f"15 s a plate, 1 plate: {shown(first)}; 6 s a plate, 2 plates: {shown(second)}; "
        f"12 region changes during a 15 s enrichment ({slowest}): {shown(third)}"
    )


def run_enrichment_attack(tmp):
    """The enrichment row, on a server of its own: (row, sent, answer, memory, health)."""
    home = bench_home(str(Path(tmp) / "enrichment_home"))
    back_end = SlowChat(15.0)
    child = None
    try:
        child, url = start_server(home, enrichment_config(home, back_end.base), free_port())
        with Watch(url, child.pid) as watch:
            answer = slow_enrichment(url, back_end)
        return (
            "enrichment",
            "local make/model/colour back-end answering after 15 s (a stand-in on loopback); "
            "region changes, plain recognitions and reads meanwhile",
            answer,
            *watch.figures(),
        )
    finally:
        if child is not None:
            stop_server(child)
        back_end.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--only",
        default="1,2,3,9,12,eps,region,json,utf,amplify,sessions,busy,inflight,refused,disconnect,"
        "enrichment",
        help="rows to run",
    )
    parser.add_argument("--slow", type=int, default=1500, help="slow connections of row 9")
    parser.add_argument("--soak", type=int, default=0, help="requests of row 12 (0: skip)")
    parser.add_argument(
        "--disconnect", type=float, default=60, help="seconds of the disconnect attack"
    )
    args = parser.parse_args()
    rows = set(args.only.split(","))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2 * args.slow + 1024)), hard))

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        home = bench_home(tmp)
        gs_folder, gs_started = ghostscript_stand_in(tmp)
        slow_flag = slowed_recognitions(tmp) if rows & {"busy", "inflight"} else None
        os.environ["PATH"] = f"{gs_folder}{os.pathsep}{os.environ.get('PATH', '')}"
        port = free_port()
        child, url = start_server(home, write_config(home, 4), port)
        try:
            attacks = [
                (
                    1,
                    "12000 x 12000 PNG of zeros (420 kB) to POST /api/anpr",
                    lambda: huge_image(url),
                ),
                (2, "300 MB JSON body to POST /api/anpr/base64", lambda: big_json(url)),
                (3, "POST /api/history/batch-delete with 200,000 ids", lambda: many_ids(url)),
                (
                    9,
                    f"{args.slow} connections each sending 10 bytes of a 100,000-byte body",
                    lambda: slow_bodies(url, port, args.slow),
                ),
                (
                    12,
                    f"soak of {args.soak} requests at 16 clients (recognitions, history, "
                    "health, stats, images)",
                    lambda: soak(url, child.pid, args.soak),
                ),
                (
                    "eps",
                    "EPS file to POST /api/anpr, base64, binary and batch, a stand-in gs on PATH",
                    lambda: postscript(url, gs_started),
                ),
                (
                    "region",
                    "PUT /api/region with 100 different 1 MB names; region=eurpoe on /api/anpr",
                    lambda: region_names(url),
                ),
                (
                    "json",
                    '{"plate": NaN}, {"label": 1e400}, {"image": 1e400}, 100,000 nested arrays '
                    "to /mcp",
                    lambda: unrepresentable_json(url, home),
                ),
                (
                    "sessions",
                    "10,000 tool-protocol initialize requests, no session closed",
                    lambda: open_sessions(url, child.pid),
                ),
                (
                    "busy",
                    f"{SESSION_CAP} tool clients at the cap, A calling every 0.3 s and B's "
                    f"detect_plate in flight ({SLOW_SECONDS} s), while {SESSION_CAP} more connect",
                    lambda: asyncio.run(busy_sessions(url, slow_flag, home)),
                ),
                (
                    "inflight",
                    f"{SESSION_CAP} tool clients at the cap, each with a detect_plate in flight; "
                    "then one more initialize",
                    lambda: asyncio.run(every_session_in_flight(url, slow_flag, home)),
                ),
                (
                    "refused",
                    "100 refused requests at the session cap (GET, tools/list and DELETE without "
                    "a session id, a body that is not JSON, initialize accepting text/html)",
                    lambda: refused_at_the_cap(url),
                ),
                (
                    "disconnect",
                    f"{args.disconnect:g} s of requests cut off mid-body by their client "
                    "(watchlist, /mcp, binary, make/model/colour binary)",
                    lambda: disconnects(url, port, home, args.disconnect),
                ),
                (
                    "utf",
                    "UTF-16/32 bodies with NaN, 1e400 or deep nesting; invalid UTF-8, a "
                    "5,000-digit id and a quote byte hidden in UTF-16 to /mcp; a 5,001-digit id "
                    "and invalid UTF-8 to batch-delete",
                    lambda: not_utf8(url, home),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": [{}, {}, ...]} to POST /api/anpr/base64',
                    lambda: amplifying(url, child.pid, "/api/anpr/base64", lambda: array_of(b"{}")),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": [{}, {}, ...]} to POST /mcp/',
                    lambda: amplifying(url, child.pid, "/mcp/", lambda: array_of(b"{}")),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": [0.5, 0.5, ...]} to POST /api/anpr/base64',
                    lambda: amplifying(
                        url, child.pid, "/api/anpr/base64", lambda: array_of(b"0.5")
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "ASCII...ASCII"} ending in one raw emoji to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64",
                        lambda: one_string(b"A", "\U0001f600".encode()),
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "ASCII...ASCII"} ending in one \\ud83d\\ude00 escape to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64",
                        lambda: one_string(b"A", b"\\ud83d\\ude00"),
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "\u00e9...\u00e9"} ending in one raw emoji to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64",
                        lambda: one_string("\u00e9".encode(), "\U0001f600".encode()),
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "\u4e00...\u4e00"} ending in one raw emoji to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64",
                        lambda: one_string("\u4e00".encode(), "\U0001f600".encode()),
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "ASCII...ASCII"} ending in one raw \u00e9 to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64",
                        lambda: one_string(b"A", "\u00e9".encode()),
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "ASCII...ASCII"} ending in one raw \u4e00 to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64",
                        lambda: one_string(b"A", "\u4e00".encode()),
                    ),
                ),
                (
                    "amplify",
                    '48 MiB {"image": ..., "x": "ASCII...ASCII"} ending in one \\u4e00 escape to POST /api/anpr/base64',
                    lambda: amplifying(
                        url, child.pid, "/api/anpr/base64", lambda: one_string(b"A", b"\\u4e00")
                    ),
                ),
                (
                    "amplify",
                    "JPEG padded to the image limit in base64 (43 MB) to POST /api/anpr/base64",
                    lambda: amplifying(url, child.pid, "/api/anpr/base64?store=false", legit_image),
                ),
                (
                    "amplify",
                    'the same JPEG with "label": "\u4e00\u4e8c" after it to POST /api/anpr/base64',
                    lambda: amplifying(
                        url,
                        child.pid,
                        "/api/anpr/base64?store=false",
                        lambda: legit_image(',"label":"\u4e00\u4e8c"'.encode()),
                    ),
                ),
            ]
            for row, sent, attack in attacks:
                if str(row) not in rows or (row == 12 and not args.soak):
                    continue
                with Watch(url, child.pid) as watch:
                    answer = attack()
                results.append((row, sent, answer, *watch.figures()))
                print(f"row {row} done: {answer}", file=sys.stderr)
        finally:
            stop_server(child)
        if "enrichment" in rows:
            results.append(run_enrichment_attack(tmp))
            print(f"row enrichment done: {results[-1][2]}", file=sys.stderr)

    print(f"Machine: {machine()}\n")
    print("| # | what was sent | answer | peak memory | health latency (worst) |")
    print("|---|---|---|---|---|")
    for row in results:
        print("| " + " | ".join(str(v).replace("|", "\\|") for v in row) + " |")


if __name__ == "__main__":
    main()

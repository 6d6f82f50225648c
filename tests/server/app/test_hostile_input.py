"""A real server process under hostile clients: an image that unpacks into
gigabytes, connections that never finish sending their request, a PostScript
program posing as a picture, region names by the megabyte, JSON bodies that
are not UTF-8 text and bodies that parse into gigabytes, or whose text Python
would store at several times its size."""

import asyncio
import base64
import functools
import http.client
import json
import os
import select
import socket
import time
import urllib.request
from pathlib import Path

import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

from support import server_child
from support.daemon_env import free_port
from support.pictures import blank_png, ghostscript_stand_in, image_bytes

READ_TIMEOUT = 2.0
SLOW = 240  # connections that send part of a request, then nothing
SILENT = 40  # connections that send nothing at all


@functools.lru_cache(maxsize=1)
def huge_png():
    return blank_png(12000, 12000)  # 144 megapixels in 420 kB


@pytest.fixture
def server(model_store, request):
    """A server child over the test models, its read deadline at READ_TIMEOUT
    (or the seconds a test gives as the fixture's parameter)."""
    port = free_port()
    child = server_child.spawn(port, getattr(request, "param", READ_TIMEOUT))
    yield child, port
    server_child.end(child)


def status_mb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    raise AssertionError(f"no {key}")


def peak_resident_mb(pid):
    return status_mb(pid, "VmHWM")


def post(port, path, body, content_type, method="POST"):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}",
        data=body,
        headers={"Content-Type": content_type},
        method=method,
    )
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_a_huge_image_is_refused_without_being_decoded(server):
    child, port = server
    before = peak_resident_mb(child.pid)
    boundary = "b0undary"
    body = (
        f'--{boundary}\r\nContent-Disposition: form-data; name="image"; '
        f'filename="zeros.png"\r\nContent-Type: image/png\r\n\r\n'
    ).encode()
    body += huge_png() + f"\r\n--{boundary}--\r\n".encode()
    status, answer = post(port, "/api/anpr", body, f"multipart/form-data; boundary={boundary}")
    assert (status, json.loads(answer)) == (
        413,
        {"detail": "Image too large: 12000 x 12000 pixels (limit 40 megapixels)"},
    )
    # Decoded, the picture alone would take 432 MB, and several copies of it more.
    assert peak_resident_mb(child.pid) - before < 300


def health_seconds(port):
    started = time.monotonic()
    assert server_child.health(port)["status"] == "ok"
    return time.monotonic() - started


def test_requests_that_never_arrive_are_cut_off_while_health_answers(server):
    child, port = server
    slow, silent = [], []
    # A request that takes its time, but arrives within the deadline, is answered.
    with socket.create_connection(("127.0.0.1", port)) as patient:
        patient.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        time.sleep(READ_TIMEOUT / 2)
        patient.sendall(b"Connection: close\r\n\r\n")
        patient.settimeout(10)
        assert patient.recv(100).startswith(b"HTTP/1.1 200 ")
    try:
        for i in range(SLOW):
            s = socket.create_connection(("127.0.0.1", port))
            if i % 2:  # headers complete, 10 bytes of a 100000-byte body
                s.sendall(
                    b"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: image/jpeg\r\nContent-Length: 100000\r\n\r\n" + b"\0" * 10
                )
            else:  # headers never finished
                s.sendall(b"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-")
            slow.append(s)
        for _ in range(SILENT):
            silent.append(socket.create_connection(("127.0.0.1", port)))
        waits = [health_seconds(port)]
        # Cut-off connections are answered (or, without a byte sent, closed) by the end.
        answers = {}
        open_ = {s.fileno(): s for s in slow + silent}
        ends = time.monotonic() + READ_TIMEOUT + 15
        while open_ and time.monotonic() < ends:
            waits.append(health_seconds(port))
            ready, _, _ = select.select(list(open_.values()), [], [], 0.2)
            for s in ready:
                data = s.recv(4096)
                answers[s] = answers.get(s, b"") + data
                if not data:
                    del open_[s.fileno()]
        assert not open_, f"{len(open_)} connections still open"
        assert max(waits) < 5.0
        text = b"Request not received within 2.0 seconds"
        for s in slow:
            assert answers[s].startswith(b"HTTP/1.1 408 Request Timeout\r\n")
            assert answers[s].endswith(b"\r\n\r\n" + text)
        assert all(answers[s] == b"" for s in silent)
        assert server_child.health(port)["status"] == "ok"
    finally:
        for s in slow + silent:
            s.close()


# An encapsulated PostScript file: a program the imaging library would hand to
# Ghostscript to draw.
EPS = (
    b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 64 48\n"
    b"0 0 moveto 64 48 lineto stroke\nshowpage\n%%EOF\n"
)
NOT_EPS = {"detail": "Unsupported image format: EPS"}


@pytest.fixture
def ghostscript_trap(tmp_path, monkeypatch):
    """A stand-in `gs` first on the server's PATH that notes every start."""
    folder, started = ghostscript_stand_in(tmp_path)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return started


def multipart(field, filename, content):
    boundary = "b0undary"
    body = (
        f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; '
        f'filename="{filename}"\r\nContent-Type: image/jpeg\r\n\r\n'
    ).encode()
    return body + content + f"\r\n--{boundary}--\r\n".encode(), (
        f"multipart/form-data; boundary={boundary}"
    )


async def tool_call(port, name, arguments):
    async with streamable_http_client(f"http://127.0.0.1:{port}/mcp/") as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            return await session.call_tool(name, arguments)


def test_a_postscript_program_is_refused_and_never_run(ghostscript_trap, server):
    child, port = server
    single = [
        ("/api/anpr", *multipart("image", "shot.jpg", EPS)),
        (
            "/api/anpr/base64",
            json.dumps({"image": base64.b64encode(EPS).decode()}).encode(),
            "application/json",
        ),
        ("/api/anpr/binary", EPS, "image/jpeg"),
    ]
    for path, body, content_type in single:
        status, answer = post(port, path + "?pretty=false", body, content_type)
        assert (status, json.loads(answer)) == (415, NOT_EPS), path
    status, answer = post(port, "/api/anpr/batch", *multipart("images", "shot.jpg", EPS))
    assert status == 200
    assert json.loads(answer)["results"] == [
        {
            "index": 0,
            "filename": "shot.jpg",
            "success": False,
            "error": "415: Unsupported image format: EPS",
        }
    ]
    result = asyncio.run(
        tool_call(port, "detect_plate", {"image_base64": base64.b64encode(EPS).decode()})
    )
    assert result.isError
    assert json.loads(result.content[0].text) == {"error": "415: Unsupported image format: EPS"}
    assert not ghostscript_trap.exists()
    assert server_child.health(port)["status"] == "ok"


def test_unknown_region_names_are_refused_and_cost_no_memory(server):
    child, port = server
    listed = "the region names are listed at GET /api/regions"
    # One name first: whatever the first request allocates for good is not the names'.
    status, answer = post(
        port, "/api/region", b'{"region": "atlantis"}', "application/json", method="PUT"
    )
    assert (status, json.loads(answer)) == (400, {"detail": f"Unknown region 'atlantis': {listed}"})
    before = status_mb(child.pid, "VmRSS")
    for i in range(100):
        name = f"{i:03d}" + "x" * 1_000_000
        status, answer = post(
            port,
            "/api/region",
            json.dumps({"region": name}).encode(),
            "application/json",
            method="PUT",
        )
        assert (status, json.loads(answer)) == (
            400,
            {"detail": f"Unknown region '{name[:64]}': {listed}"},
        )
    # Kept for good, each name took about 2 MB (200 MB in all).
    assert status_mb(child.pid, "VmRSS") - before < 40
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
        f"http://127.0.0.1:{port}/api/region", timeout=10
    ) as r:
        assert json.loads(r.read())["default_region"] == "univ"


NOT_UTF8 = {"detail": "Request body is not valid UTF-8"}
WIDE = {"detail": "Request body is UTF-16 or UTF-32: JSON bodies must be UTF-8"}
MANY = {"detail": "Request body holds too many values (limit 1,000,000)"}
TEXT = {
    "detail": "Request body would take too much memory to read (limit 140 MiB of text): Python "
    "stores the whole body, and each string in it, at the width of its widest character, 4 bytes "
    "a character for one beyond the Basic Multilingual Plane (an emoji, say); keep large values "
    "to ASCII, such as base64, and other characters to short values"
}


def long_integer(shown, digits):
    return {
        "detail": f"Request body holds an integer too long to read: {shown}... "
        f"({digits:,} digits, limit 4,300)"
    }


def exchange(connection, method, path, body=None):
    """One request on a kept-alive connection: (status, parsed answer)."""
    headers = (
        {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if body is not None
        else {}
    )
    connection.request(method, path, body=body, headers=headers)
    r = connection.getresponse()
    return r.status, json.loads(r.read())


def test_json_refusals_leave_the_connection_usable(server):
    _, port = server
    sent = [
        ("POST", "/api/anpr/base64", '{"image": NaN}'.encode("utf-16"), WIDE),
        ("POST", "/api/watchlist", '{"plate": "x", "label": 1e400}'.encode("utf-32-le"), WIDE),
        ("POST", "/mcp/", b'{"jsonrpc": "2.0", "id": 1, "method": "\xff"}', NOT_UTF8),
        (
            "POST",
            "/mcp/",
            b'{"jsonrpc": "2.0", "id": ' + b"7" * 5000 + b"}",
            long_integer("7" * 16, 5000),
        ),
        ("POST", "/mcp/", '{"id": 1, "method": "\u2200", "x": NaN}'.encode("utf-16-le"), WIDE),
        (
            "POST",
            "/api/history/batch-delete",
            b'{"ids": [' + b"5" * 5001 + b"]}",
            long_integer("5" * 16, 5001),
        ),
    ]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        for method, path, body, detail in sent:
            assert exchange(connection, method, path, body) == (400, detail), path
            status, health = exchange(connection, "GET", "/api/health")
            assert status == 200 and health["status"] == "ok"
    finally:
        connection.close()


def filling(item):
    """A body just inside the 48 MiB limit: a short image beside an array of `item`."""
    head, tail = b'{"image": "aGVsbG8=", "x": [', b"]}"
    count = (48 * (1 << 20) - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + b",".join([item] * count) + tail


def one_string(fill, end):
    """A body just inside the 48 MiB limit: a short image beside one string of
    `fill` (UTF-8 text) ending in `end` (as written in the body)."""
    head, tail = b'{"image": "aGVsbG8=", "x": "', end + b'"}'
    return head + fill * ((48 * (1 << 20) - len(head) - len(tail)) // len(fill)) + tail


EMOJI, CJK, E_ACUTE = "\U0001f600".encode(), "\u4e00".encode(), "\u00e9".encode()


@pytest.mark.parametrize("server", [30], indirect=True)  # time enough to send 48 MiB
def test_bodies_that_parse_into_gigabytes_are_refused_cheaply(server):
    process, port = server
    sent = (  # made one at a time: (path, body, the refusal or None for the route's answer)
        ("/api/anpr/base64", lambda: filling(b"{}"), MANY),  # each 88 bytes parsed: 1.5 GB
        ("/mcp/", lambda: filling(b"{}"), MANY),
        ("/api/anpr/base64", lambda: filling(b"0.5"), MANY),  # 400 MB
        # One character makes Python store a whole string at 2 or 4 bytes a
        # character, the body's own when it is written raw: 500 MB at the peak.
        ("/api/anpr/base64", lambda: one_string(b"A", EMOJI), TEXT),
        ("/api/anpr/base64", lambda: one_string(b"A", b"\\ud83d\\ude00"), TEXT),
        ("/api/anpr/base64", lambda: one_string(E_ACUTE, EMOJI), TEXT),
        ("/api/anpr/base64", lambda: one_string(b"A", CJK), TEXT),
        ("/api/anpr/base64", lambda: one_string(b"A", b"\\u4e00"), TEXT),
        # Latin-1 takes 1 byte a character; three bytes of UTF-8 for 4 in memory.
        ("/api/anpr/base64", lambda: one_string(b"A", E_ACUTE), None),
        ("/api/anpr/base64", lambda: one_string(CJK, EMOJI), None),
    )
    for path, body, refusal in sent:
        try:  # the peak resident size starts again from the present one
            Path(f"/proc/{process.pid}/clear_refs").write_text("5")
        except OSError:
            pass
        before = status_mb(process.pid, "VmRSS")
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            status, answer = exchange(connection, "POST", path, body())
        finally:
            connection.close()
        if refusal:
            assert (status, answer) == (400, refusal), path
        else:
            assert status == 200, path
        assert status_mb(process.pid, "VmHWM") - before < 300, path
        # What the body took is given back once its request ends.
        deadline = time.monotonic() + 10
        while status_mb(process.pid, "VmRSS") - before >= 50 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert status_mb(process.pid, "VmRSS") - before < 50, path
    # A picture near the image limit, one string of 43 MB, is read as ever,
    # with a short value beyond Latin-1 beside it too, and so is a tool call.
    picture = image_bytes(fmt="JPEG")
    picture += b"\0" * (32 * (1 << 20) - 64 - len(picture))  # after the image's end
    encoded = base64.b64encode(picture)
    for extra in (b"", b', "label": "' + CJK + b'"'):
        body = b'{"image": "' + encoded + b'"' + extra + b"}"
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            status, answer = exchange(connection, "POST", "/api/anpr/base64?store=false", body)
        finally:
            connection.close()
        assert status == 200 and "results" in answer, extra
    result = asyncio.run(tool_call(port, "detect_plate", {"image_base64": encoded.decode()}))
    assert not result.isError, result.content[0].text[:200]

"""A real server process under hostile clients: an image that unpacks into
gigabytes, and connections that never finish sending their request."""

import functools
import json
import select
import socket
import time
import urllib.request
from pathlib import Path

import pytest

from support import server_child
from support.daemon_env import free_port
from support.pictures import blank_png

READ_TIMEOUT = 2.0
SLOW = 240  # connections that send part of a request, then nothing
SILENT = 40  # connections that send nothing at all


@functools.lru_cache(maxsize=1)
def huge_png():
    return blank_png(12000, 12000)  # 144 megapixels in 420 kB


@pytest.fixture
def server(model_store):
    """A server child over the test models, its read deadline at READ_TIMEOUT."""
    port = free_port()
    child = server_child.spawn(port, READ_TIMEOUT)
    yield child, port
    server_child.end(child)


def peak_resident_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def post(port, path, body, content_type):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}", data=body, headers={"Content-Type": content_type}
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

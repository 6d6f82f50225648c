"""Request bodies held to each route's limit: a declared length over it is
refused before the body is read, a body without one is cut where it passes
the limit; in-process for every limited route, and in a real server child
for the memory a refused 300 MB body costs."""

import asyncio
import select
import socket

import httpx
import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.server_app import config

MIB = 1 << 20
SMALL = (MIB, "Request body too large (limit 1 MiB)")
IMAGE = (48 * MIB, "Request body too large (limit 48 MiB)")
LIMITED = [
    ("POST", "/api/anpr/base64", IMAGE),
    ("POST", "/api/anpr/mmc/base64", IMAGE),
    ("POST", "/api/anpr/url", SMALL),
    ("POST", "/api/anpr/mmc/url", SMALL),
    ("POST", "/api/history/batch-delete", SMALL),
    ("POST", "/api/watchlist", SMALL),
    ("PUT", "/api/region", SMALL),
    ("PUT", "/api/models", SMALL),
    ("PUT", "/api/mmc/backend", SMALL),
    ("POST", "/api/login", SMALL),
]


class Body:
    """A JSON-looking body of `size` bytes handed out in pieces; counts what was taken."""

    def __init__(self, size, piece=256 * 1024):
        self.size, self.piece, self.taken = size, piece, 0

    async def __aiter__(self):
        first = b'{"image": "'
        while self.taken < self.size:
            n = min(self.piece, self.size - self.taken)
            chunk = (first + b"A" * n)[:n] if self.taken == 0 else b"A" * n
            self.taken += n
            yield chunk


def post(app, method, path, body, headers):
    async def main():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1") as client:
            return await client.request(method, path, content=body, headers=headers)

    return asyncio.run(main())


@pytest.mark.parametrize("method, path, limit", LIMITED)
def test_body_over_the_route_limit_is_refused(fresh_server, tmp_path, method, path, limit):
    size, detail = limit
    app = fresh_server.create_app(config())
    fresh_server.state.db = fresh_server.ANPRDatabase(tmp_path / "history.db")
    json_type = {"content-type": "application/json"}
    # Declared: refused before a byte of the body is read.
    body = Body(300 * MIB)
    r = post(app, method, path, body, {**json_type, "content-length": str(body.size)})
    assert (r.status_code, r.json()) == (413, {"detail": detail})
    assert body.taken == 0
    # Not declared: read until it passes the limit, no further.
    body = Body(size + 4 * MIB)
    r = post(app, method, path, body, json_type)
    assert (r.status_code, r.json()) == (413, {"detail": detail})
    assert size < body.taken <= size + body.piece


def test_largest_batch_deletion_fits_its_limit(fresh_server, tmp_path):
    app = fresh_server.create_app(config())
    fresh_server.state.db = fresh_server.ANPRDatabase(tmp_path / "history.db")
    ids = ",\n    ".join([str(2**63 - 1)] * 10000)
    body = ('{\n  "ids": [\n    ' + ids + "\n  ]\n}").encode()
    assert len(body) < MIB
    r = post(app, "POST", "/api/history/batch-delete", body, {"content-type": "application/json"})
    assert (r.status_code, r.json()) == (200, {"deleted": 0})


def peak_resident(pid):
    """The peak resident set of a process, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def send_streaming(port, path, size, declared):
    """POSTs `size` body bytes in pieces until the server answers; returns the
    answer's status line (or None when it closed without one)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        length = f"Content-Length: {size}" if declared else "Transfer-Encoding: chunked"
        sock.sendall(
            f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Accept: application/json, text/event-stream\r\n"
            f"Content-Type: application/json\r\n{length}\r\n\r\n".encode()
        )
        piece, sent = b"A" * MIB, 0
        frame = piece if declared else b"%x\r\n%s\r\n" % (len(piece), piece)
        while sent < size and not select.select([sock], [], [], 0)[0]:
            try:
                sock.sendall(frame)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += len(piece)
        if sent >= size and not declared:
            sock.sendall(b"0\r\n\r\n")
        answer = b""
        while b"\r\n" not in answer:
            try:
                data = sock.recv(4096)
            except ConnectionResetError:
                break
            if not data:
                break
            answer += data
        return answer.split(b"\r\n")[0].decode() or None
    finally:
        sock.close()


def test_refused_300_mb_body_costs_the_server_little_memory(real_home, capsys):
    port, pid_file = real_home
    assert daemon.start_server(daemon=True) is True
    pid = int(pid_file.read_text())
    before = peak_resident(pid)
    sent = [
        ("/api/anpr/base64", True),
        ("/api/anpr/base64", False),
        ("/api/history/batch-delete", False),
        ("/mcp/", True),
        ("/mcp/", False),
    ]
    answers = [send_streaming(port, path, 300 * MIB, declared) for path, declared in sent]
    assert peak_resident(pid) - before < 300 * MIB
    assert answers == ["HTTP/1.1 413 Request Entity Too Large"] * len(sent)

"""Clients that leave before their request is read: closing mid-body, or cut
off by the read deadline, is no server error. Nothing is counted, no
traceback is written, and a flood of them leaves the server's output (its
server.log) as it was. Only such a disconnect before the answer began is
quieted; every other error goes on as it is."""

import asyncio
import select
import socket
import time
import urllib.request

import pytest
from starlette.requests import ClientDisconnect

from kestrova_anpr import kestrova_anpr_server_app as m
from support import server_child
from support.daemon_env import free_port
from support.pictures import blank_png

READ_TIMEOUT = 1.0
BOUNDARY = "b0undary"
# Each request declares 100,000 bytes of body and sends the first few.
ROUTES = [
    ("/api/watchlist", "application/json", b'{"plate": "AB'),
    ("/mcp", "application/json", b'{"jsonrpc": "2.0", '),
    ("/api/anpr/binary", "image/jpeg", b"\xff\xd8\xff\xe0" + b"\0" * 60),
    ("/api/anpr/mmc/binary", "image/jpeg", b"\xff\xd8\xff\xe0" + b"\0" * 60),
    (
        "/api/anpr",
        f"multipart/form-data; boundary={BOUNDARY}",
        f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="image"; '
        'filename="a.jpg"\r\nContent-Type: image/jpeg\r\n\r\n\xff\xd8'.encode("latin-1"),
    ),
]
FAULTS = (b"Traceback", b"Exception in ASGI application", b"binary error")


def run_layer(app):
    """Runs `app` behind the layer; gives its outcome and what it sent."""
    sent = []

    async def receive():
        return {"type": "http.disconnect"}

    async def send(message):
        sent.append(message["type"])

    async def main():
        scope = {"type": "http", "method": "POST", "path": "/x", "headers": []}
        await m._quiet_disconnect(app)(scope, receive, send)

    try:
        asyncio.run(main())
        return "ended", sent
    except Exception as e:
        return type(e).__name__, sent


def failing(error, start_first):
    async def app(scope, receive, send):
        if start_first:
            await send({"type": "http.response.start", "status": 200, "headers": []})
        await receive()
        raise error

    return app


async def answering(scope, receive, send):
    await send({"type": "http.response.start", "status": 204, "headers": []})
    await send({"type": "http.response.body", "body": b""})


@pytest.mark.parametrize(
    "app, outcome",
    [
        (failing(ClientDisconnect(), False), ("ended", [])),
        (failing(ClientDisconnect(), True), ("ClientDisconnect", ["http.response.start"])),
        (failing(RuntimeError("real"), False), ("RuntimeError", [])),
        (failing(OSError("disk"), True), ("OSError", ["http.response.start"])),
        (answering, ("ended", ["http.response.start", "http.response.body"])),
    ],
)
def test_only_a_disconnect_before_the_answer_is_quieted(app, outcome):
    assert run_layer(app) == outcome


@pytest.fixture
def server(model_store, tmp_path):
    """A server child over the test models, its output in a file of its own."""
    port = free_port()
    output = tmp_path / "server_output.log"
    with open(output, "wb") as f:
        child = server_child.spawn(port, READ_TIMEOUT, output=f)
    yield port, output
    server_child.end(child)


def begin(port, path, content_type, part):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
        "Accept: application/json, text/event-stream\r\n"
        "Content-Length: 100000\r\n\r\n".encode()
        + part
    )
    return s


def leave(port, path, content_type, part):
    with begin(port, path, content_type, part):
        time.sleep(0.005)  # the server takes the request in, then the client is gone


def read_to_end(sockets, seconds):
    answers = {s: b"" for s in sockets}
    open_ = list(sockets)
    ends = time.monotonic() + seconds
    while open_ and time.monotonic() < ends:
        ready, _, _ = select.select(open_, [], [], 0.2)
        for s in ready:
            data = s.recv(4096)
            answers[s] += data
            if not data:
                open_.remove(s)
    assert not open_, f"{len(open_)} connections still open"
    return answers


def errors(port):
    return server_child.health(port)["errors"]


def still_answers(port):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/api/anpr/binary",
        data=blank_png(64, 48),
        headers={"Content-Type": "image/png"},
    )
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
        request, timeout=30
    ) as r:
        return r.status


def test_clients_that_leave_or_are_cut_off_mid_body_are_no_server_error(server):
    port, output = server
    before = errors(port)
    for route in ROUTES:
        leave(port, *route)
    cut = [begin(port, *route) for route in ROUTES]
    try:
        answers = read_to_end(cut, READ_TIMEOUT + 15)
    finally:
        for s in cut:
            s.close()
    # The read deadline's own answer to the slow client stands.
    for s in cut:
        assert answers[s].startswith(b"HTTP/1.1 408 Request Timeout\r\n")
    time.sleep(0.5)  # what the server writes of the last ends
    assert errors(port) == before
    written = output.read_bytes()
    assert [f for f in FAULTS if f in written] == []
    assert still_answers(port) == 200


def test_a_burst_of_disconnects_leaves_the_output_small(server):
    port, output = server
    before, size = errors(port), output.stat().st_size
    burst = 300
    for i in range(burst):
        leave(port, *ROUTES[i % len(ROUTES)])
    time.sleep(1.0)
    assert errors(port) == before
    # Before, each one wrote a traceback of about 4 kB or an error line.
    assert output.stat().st_size - size < 100 * burst
    assert still_answers(port) == 200

import asyncio
import json
import socket
import threading
import time

import httpx
import pytest
import uvicorn
from fastapi import FastAPI, Request, WebSocket
from fastapi.middleware.cors import CORSMiddleware
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect

from kestrova_anpr import kestrova_anpr_server_app as m

TOKEN = "T0ken-" + "x" * 37
SESSION = m._session_value(TOKEN)
ALLOWED = ["HTTPS://App.test/", "http://other.test"]
REFUSED_HOST = b'{"detail": "Host not allowed"}'
REFUSED_ORIGIN = b'{"detail": "Cross-origin request refused"}'
REFUSED_TOKEN = b'{"detail": "API token required. Run on the server: kt-anpr server token"}'


@pytest.mark.parametrize(
    "host,expected",
    [
        ("127.0.0.5", True),
        ("::1", True),
        ("localhost", True),
        (" LocalHost ", True),
        ("0.0.0.0", False),
        ("", False),
        (None, False),
        ("[::1]", False),
        ("localhost.", False),
        ("\udcff", False),
    ],
)
def test_is_loopback_host(host, expected):
    assert m._is_loopback_host(host) is expected


@pytest.mark.parametrize(
    "value,expected",
    [
        ("LOCALHOST:8000", "localhost"),
        ("[::1]:8000", "::1"),
        ("[::1", "[::1"),
        ("::1", "::1"),
        ("fe80::1", "fe80::1"),
        ("192.168.1.20:8000", "192.168.1.20"),
        (None, ""),
        (" Evil.Test ", "evil.test"),
        # a lone surrogate is text like any other
        ("\udcff:80", "\udcff"),
    ],
)
def test_host_only(value, expected):
    assert m._host_only(value) == expected


@pytest.mark.parametrize(
    "a,b,expected",
    [
        (None, "", True),
        ("abc", "abc", True),
        ("abc", "abd", False),
        ("abc", "abcd", False),
        ("é", "é", True),
        ("", "x", False),
    ],
)
def test_same(a, b, expected):
    assert m._same(a, b) is expected


def test_same_never_fails_on_text():
    # JSON can carry a lone surrogate (a sign-in body): compared, never raised.
    assert m._same("\udcff", "x") is False and m._same("\udcff", "\udcff") is True


def test_session_value():
    value = m._session_value("one")
    assert len(value) == 64 and value == value.lower() and int(value, 16) >= 0
    assert value == m._session_value("one") != m._session_value("two")
    with pytest.raises(TypeError):
        m._session_value(None)


@pytest.mark.parametrize(
    "header,expected",
    [
        ("a=1; kt_anpr_session=abc; b=2", "abc"),
        ("kt_anpr_session=first; kt_anpr_session=second", "first"),
        ("a=1; kt_anpr_session", ""),
        ("kt_anpr_session=x=y", "x=y"),
        ("kt_anpr_session =abc", ""),
        ("KT_ANPR_SESSION=abc", ""),
        ("kt_anpr_session= abc ", " abc"),
        (None, ""),
        ("kt_anpr_session=\udcff", "\udcff"),
    ],
)
def test_cookie(header, expected):
    assert m._cookie(header, "kt_anpr_session") == expected


class _Req:
    def __init__(self, scope):
        self.scope = scope


@pytest.mark.parametrize(
    "scope,expected",
    [
        ({}, False),
        ({"state": {}}, False),
        ({"state": {"kt_anpr_authed": True}}, True),
        ({"state": {"kt_anpr_authed": 0}}, False),
    ],
)
def test_is_authed(scope, expected):
    assert m._is_authed(_Req(scope)) is expected


def make_app(bind_host, token=TOKEN, origins=ALLOWED):
    app = FastAPI()

    async def echo(request: Request):
        return {"authed": m._is_authed(request)}

    for path in ("/", "/api/health", "/api/health/check", "/api/x"):
        app.get(path)(echo)
    app.post("/api/anpr")(echo)

    @app.websocket("/ws")
    async def ws(websocket: WebSocket):
        await websocket.accept()
        await websocket.send_text("hello")
        await websocket.close()

    app.add_middleware(
        CORSMiddleware,
        allow_origins=list(origins),
        allow_methods=["GET", "POST"],
        allow_headers=["*"],
    )
    app.add_middleware(m.PrettyJSONMiddleware)
    app.add_middleware(
        m._AccessGuard, bind_host=bind_host, token=token, allowed_origins=list(origins)
    )
    return app


def request(app, method, path, headers=None):
    async def main():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            return await client.request(method, path, headers=headers or {})

    return asyncio.run(main())


LOOP = {"Host": "localhost:8000"}

HTTP_CASES = [
    # loopback bind: Host names
    ("127.0.0.1", "GET", "/api/x", {"Host": "127.0.0.1:8000"}, 200, True),
    ("127.0.0.1", "GET", "/api/x", {"Host": "localhost"}, 200, True),
    ("127.0.0.1", "POST", "/api/anpr", {"Host": "[::1]:8000"}, 200, True),
    ("127.0.0.1", "GET", "/api/x", {"Host": "evil.test"}, 403, REFUSED_HOST),
    ("127.0.0.1", "GET", "/", {"Host": "127.0.0.2:8000"}, 403, REFUSED_HOST),
    # another loopback bind: its own address too, and only that one
    ("127.0.0.2", "GET", "/api/health", {"Host": "127.0.0.2:8000"}, 200, True),
    ("127.0.0.2", "POST", "/api/anpr", {"Host": "127.0.0.2"}, 200, True),
    ("127.0.0.2", "GET", "/api/x", {"Host": "localhost:8000"}, 200, True),
    ("127.0.0.2", "GET", "/api/x", {"Host": "127.0.0.3:8000"}, 403, REFUSED_HOST),
    ("127.0.0.2", "GET", "/api/x", {"Host": "127.0.0.2.evil.test"}, 403, REFUSED_HOST),
    (" LocalHost ", "GET", "/api/x", {"Host": "evil.test"}, 403, REFUSED_HOST),
    # origins
    ("127.0.0.1", "GET", "/api/x", {**LOOP, "Origin": "http://localhost:8000"}, 200, True),
    ("127.0.0.1", "GET", "/api/x", {**LOOP, "Origin": "HTTP://LOCALHOST:8000/"}, 200, True),
    ("127.0.0.1", "GET", "/api/x", {**LOOP, "Origin": "https://localhost:8000"}, 200, True),
    (
        "127.0.0.1",
        "GET",
        "/api/x",
        {**LOOP, "Origin": "http://localhost:9000"},
        403,
        REFUSED_ORIGIN,
    ),
    ("127.0.0.1", "GET", "/api/x", {**LOOP, "Origin": "https://app.test"}, 200, True),
    ("127.0.0.1", "GET", "/api/x", {**LOOP, "Origin": "null"}, 403, REFUSED_ORIGIN),
    ("127.0.0.1", "GET", "/api/x", {**LOOP, "Origin": ""}, 403, REFUSED_ORIGIN),
    ("0.0.0.0", "GET", "/", {"Origin": "http://evil.test"}, 403, REFUSED_ORIGIN),
    # network bind: public paths and credentials
    ("0.0.0.0", "GET", "/", {}, 200, False),
    ("0.0.0.0", "GET", "/api/health", {}, 200, False),
    ("0.0.0.0", "GET", "/api/health/check", {}, 401, REFUSED_TOKEN),
    ("0.0.0.0", "GET", "/docs", {}, 401, REFUSED_TOKEN),
    ("0.0.0.0", "POST", "/api/anpr", {}, 401, REFUSED_TOKEN),
    ("0.0.0.0", "GET", "/api/health/", {}, 401, REFUSED_TOKEN),
    ("0.0.0.0", "GET", f"/api/x?token={TOKEN}", {}, 401, REFUSED_TOKEN),
    ("0.0.0.0", "GET", "/", {"Authorization": f"Bearer {TOKEN}"}, 200, True),
    ("0.0.0.0", "POST", "/api/anpr", {"Authorization": f"BEARER {TOKEN}   "}, 200, True),
    ("0.0.0.0", "GET", "/api/x", {"Authorization": f"Bearer{TOKEN}"}, 401, REFUSED_TOKEN),
    ("0.0.0.0", "GET", "/api/x", {"Authorization": f"Bearer {TOKEN.upper()}"}, 401, REFUSED_TOKEN),
    (
        "0.0.0.0",
        "GET",
        "/api/x",
        {"Authorization": "Bearer wrong", "X-KT-ANPR-Token": TOKEN},
        200,
        True,
    ),
    ("0.0.0.0", "POST", "/api/anpr", {"x-kt-anpr-token": TOKEN}, 200, True),
    ("0.0.0.0", "GET", "/api/x", {"Cookie": f"kt_anpr_session={SESSION}"}, 200, True),
    ("0.0.0.0", "POST", "/api/anpr", {"Cookie": f"kt_anpr_session={SESSION}"}, 401, REFUSED_TOKEN),
    (
        "0.0.0.0",
        "POST",
        "/api/anpr",
        {"Cookie": f"kt_anpr_session={SESSION}", "X-KT-ANPR": "1"},
        200,
        True,
    ),
    (
        "0.0.0.0",
        "POST",
        "/api/anpr",
        {"Cookie": f"kt_anpr_session={SESSION}", "X-KT-ANPR": "true"},
        401,
        REFUSED_TOKEN,
    ),
    ("0.0.0.0", "GET", "/api/x", {"Cookie": f"kt_anpr_session={TOKEN}"}, 401, REFUSED_TOKEN),
]


@pytest.mark.parametrize("bind,method,path,headers,status,outcome", HTTP_CASES)
def test_guard_over_an_application(bind, method, path, headers, status, outcome):
    r = request(make_app(bind), method, path, headers)
    assert r.status_code == status
    if isinstance(outcome, bytes):
        # the guard's own answer: exact body, exactly two headers, no CORS, no re-indent
        assert r.content == outcome
        assert list(r.headers.raw) == [
            (b"content-type", b"application/json"),
            (b"content-length", str(len(outcome)).encode()),
        ]
    else:
        assert json.loads(r.content) == {"authed": outcome}


def test_allowed_origin_gets_cors_headers_and_preflight_passes_without_credentials():
    app = make_app("0.0.0.0")
    ok = request(app, "GET", "/", {"Origin": "http://other.test"})
    assert ok.headers["access-control-allow-origin"] == "http://other.test"
    pre = request(
        app,
        "OPTIONS",
        "/api/anpr",
        {"Origin": "http://other.test", "Access-Control-Request-Method": "POST"},
    )
    assert (
        pre.status_code == 200 and pre.headers["access-control-allow-origin"] == "http://other.test"
    )
    # an own-host origin does not take the preflight road
    own = request(
        app,
        "OPTIONS",
        "/api/anpr",
        {"Origin": "http://testserver", "Access-Control-Request-Method": "POST"},
    )
    assert own.status_code == 401


@pytest.mark.parametrize(
    "token,headers",
    [
        ("", {"Authorization": "Bearer "}),
        ("", {"X-KT-ANPR-Token": ""}),
        (None, {"Cookie": "kt_anpr_session=", "X-KT-ANPR": "1"}),
    ],
)
def test_empty_server_token_accepts_no_credential(token, headers):
    assert request(make_app("0.0.0.0", token=token), "GET", "/api/x", headers).status_code == 401


def call_guard(guard, scope):
    """Runs the guard on a raw scope; returns (events sent, scope the app saw)."""
    sent, seen = [], []

    async def app(scope, receive, send):
        seen.append(scope)

    async def receive():
        raise AssertionError("the guard never reads the request")

    async def send(event):
        sent.append(event)

    inner = m._AccessGuard(app, guard["bind"], guard.get("token", TOKEN), guard.get("origins"))
    asyncio.run(_await(inner(scope, receive, send)))
    return sent, seen


async def _await(aw):
    return await aw


def test_raw_scopes():
    # no Host header on a loopback server
    sent, seen = call_guard({"bind": "127.0.0.1"}, {"type": "http", "path": "/", "headers": []})
    assert sent[0]["status"] == 403 and sent[1]["body"] == REFUSED_HOST and not seen
    # two Cookie headers: only the last one counts
    headers = [(b"cookie", f"kt_anpr_session={SESSION}".encode()), (b"Cookie", b"other=1")]
    sent, seen = call_guard(
        {"bind": "0.0.0.0"}, {"type": "http", "path": "/api/x", "headers": headers}
    )
    assert sent and sent[0]["status"] == 401
    headers.reverse()
    sent, seen = call_guard(
        {"bind": "0.0.0.0"}, {"type": "http", "path": "/api/x", "headers": headers}
    )
    assert not sent and seen[0]["state"] == {"kt_anpr_authed": True}
    # the verdict joins an existing state map
    sent, seen = call_guard(
        {"bind": "127.0.0.1"},
        {"type": "http", "path": "/x", "state": {"k": 1}, "headers": [(b"host", b"localhost")]},
    )
    assert seen[0]["state"] == {"k": 1, "kt_anpr_authed": True}
    # lifespan passes untouched
    scope = {"type": "lifespan"}
    sent, seen = call_guard({"bind": "0.0.0.0"}, scope)
    assert seen == [{"type": "lifespan"}] and not sent
    # a preflight from an allowed origin leaves no verdict
    pre = {
        "type": "http",
        "method": "OPTIONS",
        "path": "/api/x",
        "headers": [(b"origin", b"https://app.test"), (b"access-control-request-method", b"POST")],
    }
    sent, seen = call_guard({"bind": "0.0.0.0", "origins": ["https://app.test"]}, pre)
    assert not sent and "state" not in seen[0]
    # a refused WebSocket is closed with 1008 before acceptance
    sent, seen = call_guard(
        {"bind": "127.0.0.1"},
        {"type": "websocket", "path": "/ws", "headers": [(b"host", b"evil.test")]},
    )
    assert sent == [{"type": "websocket.close", "code": 1008}] and not seen


def test_guard_fields():
    guard = m._AccessGuard(lambda *a: None, " LOCALHOST ", None, ["HTTP://A.test//", "b"])
    assert (guard.loopback, guard.token, guard.session) == (True, "", "")
    assert guard.allowed == {"http://a.test", "b"}
    assert m._AccessGuard(print, "0.0.0.0", TOKEN, None).session == SESSION


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def network_server():
    port = free_port()
    config = uvicorn.Config(
        make_app("0.0.0.0"),
        host="127.0.0.1",
        port=port,
        log_level="error",
        lifespan="on",
        ws="websockets-sansio",
    )
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started and time.monotonic() < deadline:
        time.sleep(0.02)
    yield f"ws://127.0.0.1:{port}/ws"
    server.should_exit = True
    thread.join(5)


@pytest.mark.parametrize(
    "headers,origin,accepted",
    [
        ({"Cookie": f"kt_anpr_session={SESSION}"}, None, True),
        ({"Authorization": f"Bearer {TOKEN}"}, None, True),
        ({}, None, False),
        ({"Cookie": f"kt_anpr_session={SESSION}"}, "http://evil.test", False),
    ],
)
def test_websocket_through_a_real_server(network_server, headers, origin, accepted):
    kwargs = {"additional_headers": headers, "open_timeout": 5}
    if origin:
        kwargs["origin"] = origin
    if accepted:
        with connect(network_server, **kwargs) as ws:
            assert ws.recv(timeout=5) == "hello"
    else:
        with pytest.raises(InvalidStatus) as refused:
            connect(network_server, **kwargs)
        assert refused.value.response.status_code == 403


def test_application_behind_the_guard_is_freed():
    import gc
    import weakref

    def serve_once():
        app = make_app("0.0.0.0")
        assert request(app, "GET", "/api/x", {"X-KT-ANPR-Token": TOKEN}).status_code == 200
        return weakref.ref(app)

    ref = serve_once()
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("header", ["Authorization", "X-KT-ANPR-Token"])
def test_token_is_compared_whole(header):
    # a token holding a NUL character is not cut short at it
    value = "Bearer ab" if header == "Authorization" else "ab"
    app = make_app("0.0.0.0", token="ab\x00cd")
    assert request(app, "GET", "/api/x", {header: value}).status_code == 401


def test_guard_is_served_as_an_asgi3_application():
    import inspect

    from starlette.testclient import TestClient

    guard = m._AccessGuard(make_app("127.0.0.1"), "127.0.0.1", TOKEN, None)
    # (3.11 has only asyncio's form of the test, which the servers use there)
    marked = (
        inspect.iscoroutinefunction
        if hasattr(inspect, "markcoroutinefunction")
        else asyncio.iscoroutinefunction
    )
    assert marked(guard.__call__)
    config = uvicorn.Config(guard, log_level="error")
    config.load()
    assert config.interface == "asgi3"
    with TestClient(guard, base_url="http://localhost:8000") as client:  # runs the lifespan too
        assert client.get("/api/x").json() == {"authed": True}
        refused = client.get("/api/x", headers={"Host": "evil.test"})
        assert (refused.status_code, refused.content) == (403, REFUSED_HOST)
        assert list(refused.headers.raw) == [
            (b"content-type", b"application/json"),
            (b"content-length", b"30"),
        ]

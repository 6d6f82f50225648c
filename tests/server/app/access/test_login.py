import asyncio

import httpx
import pytest
from fastapi import FastAPI

from kestrova_anpr import kestrova_anpr_server_app as m

TOKEN = "s" * 43


def make_app(bind_host="127.0.0.1"):
    app = FastAPI()
    m._add_sign_in_routes(app)

    @app.get("/api/private")
    async def private():
        return {"ok": True}

    app.add_middleware(m.PrettyJSONMiddleware)
    app.add_middleware(m._AccessGuard, bind_host=bind_host, token=TOKEN, allowed_origins=[])
    return app


@pytest.fixture
def server_token(monkeypatch):
    state = m.ServerState()
    state.api_token = TOKEN
    monkeypatch.setattr(m, "state", state)
    return state


def send(app, method, path, **kwargs):
    async def main():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://localhost") as client:
            return await client.request(method, path, **kwargs)

    return asyncio.run(main())


def test_login_page(server_token):
    r = send(make_app(), "GET", "/login")
    assert r.status_code == 200 and r.headers["content-type"].startswith("text/html")
    assert r.text == m._LOGIN_PAGE
    for part in (
        "<title>Kestrova ANPR</title>",
        'style="font-family:sans-serif;padding:2em"',
        '<p id="m">Signing in...</p>',
        '"X-KT-ANPR": "1"',
        "history.replaceState",
        "Sign-in failed. On the server run: kt-anpr server token",
    ):
        assert part in m._LOGIN_PAGE
    assert "kt-anpr server token" in m._SIGN_IN_HINT and "<script" not in m._SIGN_IN_HINT


def test_sign_in_sets_the_session_cookie(server_token):
    r = send(make_app(), "POST", "/api/login", json={"token": TOKEN}, headers={"X-KT-ANPR": "1"})
    assert r.status_code == 200 and r.json() == {"success": True}
    cookie = r.headers["set-cookie"]
    parts = [p.strip() for p in cookie.split(";")]
    assert parts[0] == f"kt_anpr_session={m._session_value(TOKEN)}"
    assert {"HttpOnly", "Max-Age=2592000", "Path=/", "SameSite=strict"} == set(parts[1:])


@pytest.mark.parametrize(
    "kwargs",
    [
        {"json": {"token": TOKEN}},
        {"json": {"token": TOKEN}, "headers": {"X-KT-ANPR": "true"}},
        {"json": {"token": "wrong"}, "headers": {"X-KT-ANPR": "1"}},
        {"json": {"token": TOKEN.upper()}, "headers": {"X-KT-ANPR": "1"}},
        {"content": b"", "headers": {"X-KT-ANPR": "1"}},
        {"content": b"not json", "headers": {"X-KT-ANPR": "1"}},
        {"json": {}, "headers": {"X-KT-ANPR": "1"}},
        {"content": b"null", "headers": {"X-KT-ANPR": "1"}},
        {"content": b"[]", "headers": {"X-KT-ANPR": "1"}},
        {"json": {"token": None}, "headers": {"X-KT-ANPR": "1"}},
        {"json": {"token": 12345}, "headers": {"X-KT-ANPR": "1"}},
        {"json": {"token": ""}, "headers": {"X-KT-ANPR": "1"}},
        {
            "content": b'{"token": "\\ud800"}',
            "headers": {"X-KT-ANPR": "1"},
        },  # JSON's lone surrogate
    ],
)
def test_sign_in_refusals(server_token, kwargs):
    r = send(make_app(), "POST", "/api/login", **kwargs)
    assert r.status_code == 401
    assert r.json() == {"detail": "Sign-in failed"}
    assert "set-cookie" not in r.headers


def test_empty_server_token_never_signs_in(server_token):
    server_token.api_token = ""
    r = send(make_app(), "POST", "/api/login", json={"token": ""}, headers={"X-KT-ANPR": "1"})
    assert r.status_code == 401


@pytest.mark.parametrize(
    "content",
    [
        b'["x"]',
        b'[{"token": "' + TOKEN.encode() + b'"}]',
        b'"x"',
        b"5",
        b"true",
        b"[" * 100000,  # nested beyond the parser
    ],
)
def test_body_that_is_no_object_counts_as_no_token(server_token, content):
    # A public path of a server bound beyond the loopback.
    r = send(
        make_app("0.0.0.0"),
        "POST",
        "/api/login",
        content=content,
        headers={"X-KT-ANPR": "1", "Content-Type": "application/json"},
    )
    assert (r.status_code, r.json()) == (401, {"detail": "Sign-in failed"})
    assert "set-cookie" not in r.headers


def test_cookie_from_sign_in_opens_a_network_bound_server(server_token):
    app = make_app("0.0.0.0")
    assert send(app, "GET", "/login").status_code == 200
    assert send(app, "GET", "/api/private").status_code == 401
    signed = send(app, "POST", "/api/login", json={"token": TOKEN}, headers={"X-KT-ANPR": "1"})
    cookie = {"Cookie": f"kt_anpr_session={signed.cookies['kt_anpr_session']}"}
    assert send(app, "GET", "/api/private", headers=cookie).json() == {"ok": True}


def test_sign_in_routes_stay_out_of_the_api_description(server_token):
    spec = send(make_app(), "GET", "/openapi.json").json()
    assert "/login" not in spec["paths"] and "/api/login" not in spec["paths"]


def test_sign_in_handler_without_its_request_is_a_type_error(server_token):
    login = next(r.endpoint for r in make_app().routes if getattr(r, "path", "") == "/api/login")
    with pytest.raises(TypeError, match="request"):
        login()


def test_sign_in_compares_through_the_module_function(server_token, monkeypatch):
    seen = []
    monkeypatch.setattr(m, "_same", lambda a, b: seen.append((a, b)) or True)
    r = send(make_app(), "POST", "/api/login", json={"token": "other"}, headers={"X-KT-ANPR": "1"})
    assert r.status_code == 200 and seen == [("other", TOKEN)]

"""JSON bodies a route could not answer truly: numbers JSON cannot carry and
nesting deeper than any body of the server, refused with 400 before the
route reads them, on every JSON route and the tool endpoint; everything else
reaches the route as it came."""

import json

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.server_app import MCP_INITIALIZE, serve

NUMBER = "Request body holds a number JSON cannot carry (NaN, Infinity or out of range)"
DEEP = "Request body is nested too deep (limit 64 levels)"
JSON_ROUTES = [
    ("POST", "/api/anpr/base64", "image"),
    ("POST", "/api/anpr/mmc/base64", "image"),
    ("POST", "/api/anpr/url", "url"),
    ("POST", "/api/anpr/mmc/url", "url"),
    ("POST", "/api/history/batch-delete", "ids"),
    ("POST", "/api/watchlist", "plate"),
    ("PUT", "/api/region", "region"),
    ("PUT", "/api/models", "ocr_model"),
    ("PUT", "/api/mmc/backend", "backend"),
    ("POST", "/mcp/", "id"),
]
MCP_HEADERS = {"accept": "application/json, text/event-stream"}


@pytest.fixture
def client(fresh_server):
    with serve() as c:
        yield c


def send(client, method, path, content):
    return client.request(
        method,
        path + "?pretty=false",
        content=content,
        headers={"content-type": "application/json", **MCP_HEADERS},
    )


REFUSED = [
    (b"NaN", NUMBER),
    (b"Infinity", NUMBER),
    (b"-Infinity", NUMBER),
    (b"1e400", NUMBER),
    (b"-2.5E+309", NUMBER),
    (b"[" * 100_000 + b"]" * 100_000, DEEP),
    (b"[" * 64 + b"]" * 64, DEEP),  # 65 levels with the object around it
]


@pytest.mark.parametrize("method,path,key", JSON_ROUTES)
def test_bodies_no_answer_could_carry_are_refused(client, method, path, key):
    for value, detail in REFUSED:
        r = send(client, method, path, b'{"%s": %s}' % (key.encode(), value))
        assert (r.status_code, r.json()) == (400, {"detail": detail}), value[:20]
    assert m.state.error_count == 0


def test_everything_else_reaches_the_route(client):
    # Letters and brackets inside strings, numbers at the edge of a double's
    # range and nesting up to the limit are ordinary JSON.
    entry = b'{"plate": "NaN1", "label": "Infinity [[[{{{ \\" -1e400"}'
    r = send(client, "POST", "/api/watchlist", entry)
    assert r.status_code == 200 and r.json()["label"] == 'Infinity [[[{{{ " -1e400'
    r = send(client, "POST", "/api/history/batch-delete", b'{"ids": [1e308, -1e-400, 5]}')
    assert r.status_code == 400  # the route's own refusal of ids that are no ids
    deepest = b'{"region": "korea", "x": ' + b"[" * 63 + b"]" * 63 + b"}"
    r = send(client, "PUT", "/api/region", deepest)
    assert r.status_code == 200 and r.json()["current_region"] == "korea"
    r = send(client, "POST", "/mcp/", json.dumps(MCP_INITIALIZE).encode())
    assert r.status_code == 200

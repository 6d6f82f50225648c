"""JSON bodies a route could not answer truly: numbers JSON cannot carry,
nesting deeper than any body of the server, text that is not UTF-8 or not
Unicode (a lone surrogate escape), integers too long to read, more values
than any body holds and text that Python would store at several times its
size, refused with 400 before the route reads them, on every JSON route and
the tool endpoint; everything else reaches the route as it came."""

import json
import logging

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.server_app import MCP_INITIALIZE, messages, serve

NUMBER = "Request body holds a number JSON cannot carry (NaN, Infinity or out of range)"
DEEP = "Request body is nested too deep (limit 64 levels)"
NOT_UTF8 = "Request body is not valid UTF-8"
WIDE = "Request body is UTF-16 or UTF-32: JSON bodies must be UTF-8"
LONE = "Request body holds a lone surrogate escape ({}): JSON text must be Unicode"
MANY = "Request body holds too many values (limit 1,000,000)"
TEXT = (
    "Request body would take too much memory to read (limit 140 MiB of text): Python stores "
    "the whole body, and each string in it, at the width of its widest character, 4 bytes a "
    "character for one beyond the Basic Multilingual Plane (an emoji, say); keep large values "
    "to ASCII, such as base64, and other characters to short values"
)
TEXT_BUDGET = 140 << 20


def long_integer(shown, digits):
    return (
        f"Request body holds an integer too long to read: {shown}... "
        f"({digits:,} digits, limit 4,300)"
    )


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
    # A UTF-8 byte-order mark is skipped, as Python's parser does; characters
    # of every length pass, and so does an integer at the interpreter's limit.
    entry = '\ufeff{"plate": "AB1", "label": "\u00c4 \u2200 \U0001f600"}'.encode()
    r = send(client, "POST", "/api/watchlist", entry)
    assert r.status_code == 200 and r.json()["label"] == "\u00c4 \u2200 \U0001f600"
    r = send(client, "POST", "/api/history/batch-delete", b'{"ids": [' + b"9" * 4300 + b"]}")
    assert (r.status_code, r.json()) == (400, {"detail": "ids must be a non-empty list"})


def wide(text):
    """`text` in each encoding Python's parser would guess from NUL bytes and
    byte-order marks."""
    codecs = ("utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be")
    return [text.encode(codec) for codec in codecs]


NOT_UTF8_TEXT = [
    *[(body, WIDE) for body in wide('{"%s": NaN}')],
    *[(body, WIDE) for body in wide('{"%s": 1e400}')],
    *[(body, WIDE) for body in wide('{"%s": ' + "[" * 100 + "]" * 100 + "}")],
    # U+2200 in UTF-16 carries a quote byte (22) where the text has none.
    ('{"%s": "\u2200", "x": NaN}'.encode("utf-16-be"), WIDE),
    ('{"%s": "\u2200", "x": NaN}'.encode("utf-16-le"), WIDE),
    (b'{"%s": "\xff"}', NOT_UTF8),
    (b'{"%s": "\xc0\xaf"}', NOT_UTF8),  # an overlong "/"
    (b'{"%s": "\xed\xa0\x80"}', NOT_UTF8),  # a surrogate
    (b'{"%s": "\xf4\x90\x80\x80"}', NOT_UTF8),  # past U+10FFFF
    (b'{"%s": "\\\xe2\x82"}', NOT_UTF8),  # escaped, then cut short
    (b'{"%s": 1}\xe2\x82', NOT_UTF8),  # cut short at the end, outside a string
    (b'{"%s": ' + b"7" * 5000 + b"}", long_integer("7" * 16, 5000)),
    (b'{"%s": [-' + b"9" * 4301 + b"]}", long_integer("-" + "9" * 16, 4301)),
    # No digit after the point or the exponent: Python reads an integer first.
    (b'{"%s": ' + b"1" * 4301 + b".}", long_integer("1" * 16, 4301)),
    (b'{"%s": ' + b"1" * 4301 + b"e+}", long_integer("1" * 16, 4301)),
]


@pytest.mark.parametrize("method,path,key", JSON_ROUTES)
def test_bodies_that_are_not_utf8_json_text_are_refused(client, method, path, key):
    for body, detail in NOT_UTF8_TEXT:
        # The key goes in as text of the body's own encoding.
        if body.startswith(b"{"):
            body = body.replace(b"%s", key.encode(), 1)
        else:
            codec = json.detect_encoding(body)
            body = body.decode(codec).replace("%s", key, 1).encode(codec)
        r = send(client, method, path, body)
        assert (r.status_code, r.json()) == (400, {"detail": detail}), body[:24]
    assert m.state.error_count == 0


# A surrogate escape without its other half, anywhere in the text, and the
# escape the refusal names.
LONE_SURROGATES = [
    (b'{"%s": "\\ud800"}', "\\ud800"),
    (b'{"\\uDC00": 1, "%s": "x"}', "\\uDC00"),  # a key; a low half alone
    (b'{"%s": ["a", {"b": "x\\udbff"}]}', "\\udbff"),  # nested, ending a string
    (b'{"%s": "\\ud800\\ud83d\\ude00"}', "\\ud800"),  # a high half before a pair
    (b'{"%s": "\\ud83d\\n\\ude00"}', "\\ud83d"),  # the halves apart
    (b'{"%s": "\\ude00\\ud83d"}', "\\ude00"),  # the halves the wrong way round
]


@pytest.mark.parametrize("method,path,key", JSON_ROUTES)
def test_lone_surrogate_escapes_are_refused(client, method, path, key):
    for body, escape in LONE_SURROGATES:
        r = send(client, method, path, body.replace(b"%s", key.encode(), 1))
        assert (r.status_code, r.json()) == (400, {"detail": LONE.format(escape)}), body
    assert m.state.error_count == 0


MCP = {"content-type": "application/json", **MCP_HEADERS}
TOOL_CALL = b'{"jsonrpc": "2.0", "id": %s, "method": "tools/call", "params": %s}'
LIST_REGIONS = b'{"name": "list_regions", "arguments": {}}'


def test_lone_surrogates_reach_no_route_or_tool(client, caplog):
    # Each of these once reached its route or tool, which then failed on a
    # text it could not encode: a tool's answer lost, the codec's own error,
    # a failed recognition counted among the errors.
    r = client.post("/mcp/", json=MCP_INITIALIZE, headers=MCP_HEADERS)
    session = {**MCP, "mcp-session-id": r.headers["mcp-session-id"]}
    initialized = b'{"jsonrpc": "2.0", "method": "notifications/initialized"}'
    assert client.post("/mcp/", content=initialized, headers=session).status_code == 202
    logged = len(messages())
    refused = [
        ("/mcp/", TOOL_CALL % (b'"\\ud800"', LIST_REGIONS), session),
        ("/api/watchlist", b'{"plate": "\\ud800"}', MCP),
        ("/api/watchlist", b'{"plate": "AB123", "label": "x\\udfff"}', MCP),
        ("/api/anpr/url", b'{"url": "http://127.0.0.1:1/\\ud800.jpg"}', MCP),
        ("/api/anpr/mmc/url", b'{"url": "http://127.0.0.1:1/a.jpg", "\\ud800": 1}', MCP),
    ]
    for path, body, headers in refused:
        r = client.post(path, content=body, headers=headers)
        assert r.status_code == 400, body
        assert r.json()["detail"].startswith("Request body holds a lone surrogate escape"), body
    assert client.get("/api/watchlist").json() == []
    assert m.state.error_count == 0 and messages()[logged:] == []
    assert [r for r in caplog.records if r.exc_info or r.levelno >= logging.ERROR] == []
    # An escaped pair is one character: the session goes on, and an emoji
    # reaches the tool and the watchlist.
    emoji = b'"\\ud83d\\ude00"'
    r = client.post("/mcp/", content=TOOL_CALL % (emoji, LIST_REGIONS), headers=session)
    assert r.status_code == 200 and '"id":"\U0001f600"' in r.text and "major_regions" in r.text
    r = send(client, "POST", "/api/watchlist", b'{"plate": "AB123", "label": %s}' % emoji)
    assert r.status_code == 200 and r.json()["label"] == "\U0001f600"


def test_too_many_values_are_refused(client):
    # Each parsed value costs the server up to about 100 bytes: a 48 MiB body
    # of them would grow it by gigabytes.
    head = b'{"image": "aGVsbG8=", "x": ['  # the object, two keys, a text and an array
    many = head + b",".join([b"{}"] * (1_000_000 - 5)) + b"]}"
    r = send(client, "POST", "/api/anpr/base64", many)
    assert r.status_code == 200  # exactly the limit: the route's to read
    for items in ([b"{}"] * 999_996, [b"0.5"] * 999_996, [b'"a"'] * 999_996, [b"null"] * 999_996):
        r = send(client, "POST", "/api/anpr/base64", head + b",".join(items) + b"]}")
        assert (r.status_code, r.json()) == (400, {"detail": MANY}), items[0]
    # Object keys count: each is a text of its own.
    keyed = head + b",".join([b'{"k": 1}'] * 499_998) + b"]}"
    r = send(client, "POST", "/api/anpr/base64", keyed)
    assert (r.status_code, r.json()) == (400, {"detail": MANY})
    # The largest batch deletion its 1 MiB limit holds is the route's to answer.
    ids = b'{"ids": [' + b",".join([b"1"] * (((1 << 20) - 10) // 2)) + b"]}"
    assert len(ids) <= 1 << 20
    r = send(client, "POST", "/api/history/batch-delete", ids)
    assert (r.status_code, r.json()) == (413, {"detail": "Too many ids (limit 10000 per request)"})


def text_memory(body):
    """The bytes Python's parser stores the text of `body` in: the whole body as
    one string, then each string (keys included) of its objects, each at 1, 2
    or 4 bytes a character by its widest."""

    def stored(text):
        widest = max(text, default=" ")
        return len(text) * (1 if widest < "\u0100" else 2 if widest < "\U00010000" else 4)

    strings = []

    def collect(pairs):
        strings.extend(k for k, v in pairs)
        strings.extend(v for k, v in pairs if isinstance(v, str))
        return {}

    json.loads(body, object_pairs_hook=collect)
    return stored(body.decode("utf-8-sig")) + sum(map(stored, strings))


EMOJI, CJK = "\U0001f600".encode(), "\u4e00".encode()
# Bodies of one long string: (before it, what fills it, how it ends, after it).
WIDE_TEXT = [
    (b'{"image": "aGVsbG8=", "', b"A", EMOJI, b'": 0}'),  # a key, the whole body widened
    (b'{"image": "aGVsbG8=", "x": "', b"A", b"\\ud83d\\ude00", b'"}'),  # only the string
    (b'{"image": "aGVsbG8=", "x": "', "\u00e9".encode(), EMOJI, b'"}'),
    (b'{"image": "aGVsbG8=", "x": "', b"A", CJK, b'"}'),
    (b'{"image": "aGVsbG8=", "x": "', b"A", b"\\u4e00", b'"}'),
    # Only the body's string is wide: the long string stays at 1 byte a character.
    (b'{"image": "aGVsbG8=", "x": "', b"A", b"", b'", "y": "' + EMOJI + b'"}'),
]


def one_string(case, n):
    head, fill, end, tail = case
    return head + fill * n + end + tail


def test_text_that_would_take_too_much_memory_is_refused(client):
    for case in WIDE_TEXT:
        # The text's memory grows by the same amount with each character filled in.
        base = text_memory(one_string(case, 0))
        most = (TEXT_BUDGET - base) // (text_memory(one_string(case, 1)) - base)
        over = one_string(case, most + 1)
        r = send(client, "POST", "/api/anpr/base64", over)
        assert (r.status_code, r.json()) == (400, {"detail": TEXT}), case
        r = send(client, "POST", "/mcp/", over)
        assert (r.status_code, r.json()) == (400, {"detail": TEXT}), case
        del over
        r = send(client, "POST", "/api/anpr/base64", one_string(case, most))
        assert r.status_code == 200, case  # the route's: the image is no picture
    # Latin-1 is stored at 1 byte a character: the largest body takes 96 MiB.
    head, tail = b'{"image": "aGVsbG8=", "x": "', "\u00e9".encode() + b'"}'
    body = head + b"A" * (48 * (1 << 20) - len(head) - len(tail)) + tail
    assert text_memory(body) > (96 << 20) - 64
    r = send(client, "POST", "/api/anpr/base64", body)
    assert r.status_code == 200

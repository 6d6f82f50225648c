"""The console's HTTP client: base address, request forms byte for byte, the
local token only for this machine, and the failure classes callers tell apart."""

import json
import re
import socket
import urllib.error
from types import SimpleNamespace

import pytest

from support.loopback import LoopbackServer

TOKEN = "t" * 43


def header(request, name):
    """A request header by name, in any letter case."""
    return {k.lower(): v for k, v in request.headers.items()}.get(name.lower())


@pytest.fixture
def server(monkeypatch):
    """A loopback stand-in answering {"ok": true}; the local token is TOKEN."""
    monkeypatch.setenv("KESTROVA_ANPR_API_TOKEN", TOKEN)
    box = {"answer": (200, b'{"ok": true}')}
    with LoopbackServer(lambda request: box["answer"]) as s:
        s.answer = lambda status, body: box.update(answer=(status, body))
        yield s


@pytest.mark.parametrize(
    "host, port, base",
    [
        (None, None, "http://127.0.0.1:8000"),
        ("", 0, "http://127.0.0.1:8000"),
        ("::1", 8001, "http://[::1]:8001"),
        ("[::1]", 8001, "http://[::1]:8001"),
        ("example.test", 9, "http://example.test:9"),
    ],
)
def test_base_url(cli, host, port, base):
    assert cli._server_base_url(SimpleNamespace(host=host, port=port)) == base
    assert cli._server_base_url(SimpleNamespace()) == "http://127.0.0.1:8000"


def test_multipart_body_byte_for_byte_with_quoted_file_names(cli, server):
    files = {"image": ('a"b\\c\r\nd.jpg', b"\x00\xffJPEG", "image/jpeg")}
    assert cli._server_api(
        server.base + "/api/anpr", method="GET", data={"region": "kr", "n": 3}, files=files
    ) == {"ok": True}
    request = server.requests[-1]
    assert request.method == "POST" and request.path == "/api/anpr"
    boundary = re.fullmatch(
        r"multipart/form-data; boundary=(----Boundary\d{13})", request.headers["Content-Type"]
    ).group(1)
    assert (
        request.body
        == (
            f"--{boundary}\r\n"
            'Content-Disposition: form-data; name="image"; filename="a\\"b\\\\c%0D%0Ad.jpg"\r\n'
            "Content-Type: image/jpeg\r\n\r\n"
        ).encode()
        + b"\x00\xffJPEG\r\n"
        + (
            f"--{boundary}\r\n"
            'Content-Disposition: form-data; name="region"\r\n\r\nkr\r\n'
            f"--{boundary}\r\n"
            'Content-Disposition: form-data; name="n"\r\n\r\n3\r\n'
            f"--{boundary}--\r\n"
        ).encode()
    )
    assert header(request, "X-KT-ANPR-Token") == TOKEN


def test_file_name_that_is_not_valid_text_goes_out_as_its_bytes(cli, server):
    # os.listdir gives b"\xffa.jpg" on a UTF-8 system as "\udcffa.jpg".
    cli._server_api(server.base + "/api/anpr", files={"image": ("\udcffa.jpg", b"1", "image/jpeg")})
    assert b'; filename="\xffa.jpg"\r\n' in server.requests[-1].body


def test_quoted_file_name_reads_back_whole_in_the_servers_form_reader(cli, server):
    from starlette.requests import Request
    from starlette.responses import JSONResponse
    from starlette.testclient import TestClient

    cli._server_api(server.base + "/x", files={"image": ('x"\\y\nz.jpg', b"1", "image/jpeg")})
    sent = server.requests[-1]
    seen = {}

    async def app(scope, receive, send):
        form = await Request(scope, receive).form()
        seen.update(name=form["image"].filename, fields=list(form.keys()))
        await JSONResponse({})(scope, receive, send)

    TestClient(app).post(
        "/x", content=sent.body, headers={"Content-Type": sent.headers["Content-Type"]}
    )
    assert seen == {"name": 'x"\\y%0Az.jpg', "fields": ["image"]}


@pytest.mark.parametrize(
    "method, data, sent_method, body, content_type",
    [
        ("PUT", {"region": "ü"}, "PUT", b'{"region": "\\u00fc"}', "application/json"),
        ("POST", {"a": 1, "b": None}, "POST", b'{"a": 1, "b": null}', "application/json"),
        ("GET", {"region": "kr"}, "GET", b"", None),
        ("PUT", {}, "PUT", b"", None),
    ],
)
def test_json_and_bodiless_requests(cli, server, method, data, sent_method, body, content_type):
    cli._server_api(server.base + "/api/region?x=1", method=method, data=data)
    request = server.requests[-1]
    assert (request.method, request.path, request.body) == (sent_method, "/api/region?x=1", body)
    assert header(request, "Content-Type") == content_type


@pytest.mark.parametrize(
    "env, file_text, sent",
    [
        (" abc ", None, "abc"),
        ("", "  from-file\n", "from-file"),
        ("  ", None, None),
        ("", None, None),
    ],
)
def test_token_header_from_environment_or_file(
    cli, server, model_store, monkeypatch, env, file_text, sent
):
    monkeypatch.setenv("KESTROVA_ANPR_API_TOKEN", env)
    if file_text is not None:
        (model_store.home / "server").mkdir(exist_ok=True)
        (model_store.home / "server" / "api_token").write_text(file_text)
    cli._server_api(server.base + "/api/health")
    assert header(server.requests[-1], "X-KT-ANPR-Token") == sent


def test_unreadable_token_file_sends_the_request_without_it(cli, server, model_store, monkeypatch):
    monkeypatch.delenv("KESTROVA_ANPR_API_TOKEN")
    (model_store.home / "server").mkdir(exist_ok=True)
    (model_store.home / "server" / "api_token").write_bytes(b"\xff\xfe\xfa")
    assert cli._server_api(server.base + "/api/health") == {"ok": True}
    assert header(server.requests[-1], "X-KT-ANPR-Token") is None


@pytest.mark.parametrize(
    "host, addresses, local",
    [
        ("127.0.0.1", None, True),
        ("::1", None, True),
        ("0.0.0.0", None, True),
        ("192.0.2.7", None, False),
        ("2001:db8::1", None, False),
        ("", None, False),
        (None, None, False),
        ("here.test", ["127.0.0.1", "::1"], True),
        ("mixed.test", ["127.0.0.1", "192.0.2.7"], False),
        ("far.test", ["198.51.100.3"], False),
        ("unknown.test", socket.gaierror(-2, "Name or service not known"), False),
    ],
)
def test_local_host_test_with_a_stubbed_resolver(cli, monkeypatch, host, addresses, local):
    def resolve(name, *args, **kwargs):
        assert name == host
        if isinstance(addresses, Exception):
            raise addresses
        return [
            (socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_STREAM, 6, "", (a, 0))
            for a in addresses
        ]

    monkeypatch.setattr(socket, "getaddrinfo", resolve)
    assert cli._is_local_host(host) is local


def test_token_is_not_sent_to_another_machine(cli, server, monkeypatch):
    # The name resolves to another machine for the token decision; the
    # connection itself still goes to the loopback stand-in.
    answers = iter([[(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("192.0.2.7", 0))]])
    real = socket.getaddrinfo
    monkeypatch.setattr(
        socket,
        "getaddrinfo",
        lambda host, *a, **k: next(answers, None) or real("127.0.0.1", *a, **k),
    )
    cli._server_api(f"http://far.test:{server.port}/api/health")
    assert header(server.requests[-1], "X-KT-ANPR-Token") is None


def test_failure_classes(cli, server):
    server.answer(503, b'{"detail": "no models"}')
    with pytest.raises(urllib.error.HTTPError) as refused:
        cli._server_api(server.base + "/api/anpr")
    assert refused.value.code == 503 and refused.value.reason == "Service Unavailable"
    server.answer(200, b"<html>")
    with pytest.raises(json.JSONDecodeError):
        cli._server_api(server.base + "/")
    server.answer(200, b"null")
    assert cli._server_api(server.base + "/") is None
    server.close()
    with pytest.raises(urllib.error.URLError) as unreachable:
        cli._server_api(server.base + "/")
    assert isinstance(unreachable.value.reason, ConnectionRefusedError)


def test_a_redirect_is_a_refusal_and_is_not_followed(cli, server):
    # Following it would hand the request, token included, to another address.
    with LoopbackServer(lambda request: (200, b'{"elsewhere": true}')) as elsewhere:
        with LoopbackServer(
            lambda request: (302, b"", {"Location": elsewhere.base + "/x"})
        ) as moved:
            with pytest.raises(urllib.error.HTTPError) as refused:
                cli._server_api(moved.base + "/api/health")
    assert refused.value.code == 302 and elsewhere.requests == []

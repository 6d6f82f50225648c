import gzip
import http.server
import threading
import time

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.detection_app import jpeg, make_client

REFUSED = {"detail": "URLs pointing to private/internal networks are not allowed"}


@pytest.mark.parametrize(
    "url",
    [
        "http://127.0.0.1/x.jpg",
        "http://10.1.2.3/",
        "http://[::1]/",
        "http://[::ffff:10.0.0.1]/",
        "http://169.254.169.254/latest",
        "http://0.0.0.0/",
        "http://localhost/",
        "http://LOCALHOST.evil/",
        "http://user:pw@192.168.1.5:8080/a",
        "http://127.1/",
        "http://2130706433/",
        "http://0x7f000001/",
        "http://0/",
        "http://0177.0.0.1/",
        "http://100.64.0.1/",
        "http://224.0.0.1/",
        "http://192.0.2.10/",
        "http://198.51.100.1/",
        "http://203.0.113.9/",
        "http://255.255.255.255/",
        "http://[fe80::1%25eth0]/",
        "http://[fec0::1]/",
        "http://[64:ff9b::a00:1]/",
        "http://[ff02::1]/",
        "http://[2001:db8::1]/",
        "http://[fd00::1]/",
        "http://[::]/",
        "http://metadata.google.internal/",
        "file:///etc/passwd",
        "ftp://93.184.216.34/x",
        "/just/a/path",
        "http://1.2.3.4.5/",
    ],
)
def test_text_refusals(url):
    with pytest.raises(m.HTTPException) as e:
        m._reject_internal_url(url)
    assert (e.value.status_code, e.value.detail) == (400, REFUSED["detail"])


@pytest.mark.parametrize(
    "url",
    ["http://93.184.216.34/a.jpg", "https://images.example/x?y=1", "http://[2606:4700::1]:8080/"],
)
def test_text_admitted(url):
    assert m._reject_internal_url(url) is None


@pytest.mark.parametrize(
    "ip,public",
    [
        ("8.8.8.8", True),
        ("100.63.255.255", True),
        ("100.64.0.0", False),
        ("172.32.0.1", True),
        ("172.31.0.1", False),
        ("2606:4700::1", True),
        ("2002::1", False),
        ("3fff::1", False),
        ("::ffff:8.8.8.8", False),
        ("fe80::1%eth0", False),
        ("not-an-ip", False),
    ],
)
def test_address_classes(ip, public):
    assert m._is_public_address(ip) is public


NUMBER = "Request body holds a number JSON cannot carry (NaN, Infinity or out of range)"
UNKNOWN_REGION = "Unknown region 'eurpoe': the region names are listed at GET /api/regions"
NOT_TEXT = "'region' must be a string"
# How the parser words a port that is no number, cut where the refusal cuts it.
LONG_PORT = "Malformed URL: " + ("Port could not be cast to integer value as '" + "9x" * 200)[:200]
LONE_SURROGATE = "Request body holds a lone surrogate escape (\\ud800): JSON text must be Unicode"


class Resolver:
    def __init__(self, table):
        self.table, self.calls = table, []

    def __call__(self, host, port):
        self.calls.append(host)
        return self.table[host]


@pytest.fixture
def api(monkeypatch, tmp_path):
    client, fake = make_client(monkeypatch, tmp_path)
    resolver = Resolver(
        {
            "inward.test": ["93.184.216.34", "10.0.0.7"],
            "six.test": ["::1"],
            "images.test": ["127.0.0.1"],
        }
    )
    monkeypatch.setattr(m, "_resolve_host", resolver)
    return client, fake, resolver


def test_route_refusals_are_uncounted(api):
    client, fake, resolver = api
    for body in [{}, {"url": ""}, {"url": None}]:
        a = client.post("/api/anpr/url", json=body)
        assert (a.status_code, a.json()) == (400, {"detail": "Missing 'url' field"})
    for url in ["http://inward.test/a.jpg", "http://six.test/", "http://127.0.0.1/"]:
        a = client.post("/api/anpr/mmc/url", json={"url": url})
        assert (a.status_code, a.json()) == (400, REFUSED)
    assert resolver.calls == ["inward.test", "six.test"]
    assert m.state.error_count == 0 and client.logs == [] and fake.calls == []
    # A lone surrogate, which no host name can hold, is refused with the body.
    a = client.post("/api/anpr/url", content=b'{"url": "http://a\\ud800b.test/"}')
    assert (a.status_code, a.json()) == (400, {"detail": LONE_SURROGATE})
    assert resolver.calls == ["inward.test", "six.test"] and m.state.error_count == 0


@pytest.mark.parametrize("path", ["/api/anpr/url", "/api/anpr/mmc/url"])
@pytest.mark.parametrize(
    "content,detail",
    [
        (b"not json", "Request body is not valid JSON"),
        (b"", "Request body is not valid JSON"),
        (b"[]", "Request body must be a JSON object"),
        (b'"http://images.test/a.jpg"', "Request body must be a JSON object"),
        (b'{"url": 1e400}', NUMBER),
        (b"[" * 100_000, "Request body is nested too deep (limit 64 levels)"),
        (b'{"url": 5}', "'url' must be a string"),
        (b'{"url": ["http://images.test/a.jpg"]}', "'url' must be a string"),
        (b'{"url": "http://images.test/a.jpg", "region": "eurpoe"}', UNKNOWN_REGION),
        (b'{"url": "http://images.test/a.jpg", "region": 7}', NOT_TEXT),
        (b'{"url": "http://images.test/a.jpg", "region": ["kr"]}', NOT_TEXT),
        (b'{"url": "http://images.test/a.jpg", "region": false}', NOT_TEXT),
        (b'{"url": "http://images.test/a.jpg", "region": {}}', NOT_TEXT),
        # Malformed before any address is looked at, the loopback's included.
        (b'{"url": "http://[::1"}', "Malformed URL: Invalid IPv6 URL"),
        (b'{"url": "http://images.test:99999/a.jpg"}', "Malformed URL: Port out of range 0-65535"),
        (
            b'{"url": "http://127.0.0.1:port/x"}',
            "Malformed URL: Port could not be cast to integer value as 'port'",
        ),
        (b'{"url": "http://images.test:' + b"9x" * 50_000 + b'/a.jpg"}', LONG_PORT),
        # A lone surrogate, which no answer can hold, is no Unicode text.
        (b'{"url": "http://images.test/a.jpg", "region": "\\ud800x"}', LONE_SURROGATE),
    ],
)
def test_bodies_that_name_no_picture_are_refused_uncounted(api, path, content, detail):
    client, fake, resolver = api
    a = client.post(path, content=content, headers={"content-type": "application/json"})
    assert (a.status_code, a.json()) == (400, {"detail": detail})
    # Refused before anything is fetched or recognised.
    assert m.state.error_count == 0 and client.logs == [] and fake.calls == []
    assert resolver.calls == []


class Handler(http.server.BaseHTTPRequestHandler):
    hosts = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Handler.hosts.append(self.headers["Host"])
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/image.jpg")
            self.end_headers()
        elif self.path == "/big":
            self.send_response(200)
            self.end_headers()
            chunk = b"\0" * (1 << 20)
            try:
                for _ in range(40):
                    self.wfile.write(chunk)
            except OSError:
                pass
        elif self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        else:
            body = jpeg()
            self.send_response(200)
            if self.path == "/gzip":
                body = gzip.compress(body)
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


@pytest.fixture
def image_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    Handler.hosts = []
    yield server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join()


def test_download_through_checked_address(api, image_server, monkeypatch):
    client, fake, resolver = api
    # The check is opened for the loopback test server alone.
    monkeypatch.setattr(m, "_is_public_address", lambda ip: ip == "127.0.0.1")
    monkeypatch.setattr(m, "_reject_internal_url", lambda url: None)
    url = f"http://images.test:{image_server}/image.jpg"
    a = client.post(
        "/api/anpr/url", json={"url": url, "region": "na"}, params={"source": " cam  2 "}
    )
    body = a.json()
    assert a.status_code == 200 and body["success"] is True, body
    assert Handler.hosts == [f"images.test:{image_server}"]  # reached by the checked address
    assert resolver.calls == ["images.test"]  # resolved once, never again
    call = fake.calls[0]
    assert call["image"] == jpeg() and call["region"] == "na" and call["source"] == "cam 2"

    a = client.post("/api/anpr/url", json={"url": f"http://images.test:{image_server}/gzip"})
    assert a.json()["success"] is True and fake.calls[-1]["image"] == jpeg()

    a = client.post("/api/anpr/url", json={"url": f"http://images.test:{image_server}/redirect"})
    assert a.json()["success"] is False and "302" in a.json()["error"]
    assert Handler.hosts[-1] == f"images.test:{image_server}" and len(Handler.hosts) == 3

    a = client.post(
        "/api/anpr/url", content=f'{{"url": "http://images.test:{image_server}/\\ud800"}}'
    )
    assert (a.status_code, a.json()) == (400, {"detail": LONE_SURROGATE})
    assert len(Handler.hosts) == 3

    a = client.post("/api/anpr/url", json={"url": f"http://images.test:{image_server}/big"})
    assert (a.status_code, a.json()) == (413, {"detail": "Image too large (limit 32 MiB)"})

    monkeypatch.setattr(m, "_DOWNLOAD_DEADLINE", 1.0)
    started = time.monotonic()
    a = client.post("/api/anpr/url", json={"url": f"http://images.test:{image_server}/slow"})
    assert time.monotonic() - started < 5
    assert a.json()["success"] is False and "1.0 seconds" in a.json()["error"]
    assert len(fake.calls) == 2

"""Cloud client against a loopback fake service: tokens, construction, the
multipart request, every failure text, the usage query and image fitting."""

import io
import json
import os
import re

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_mmc as cloud
from support.loopback import LoopbackServer
from support.pictures import GHOSTSCRIPT_PICTURES, ghostscript_stand_in

Client = cloud.kt_anpr_mmc
SIG = "sig-0123456789abcdef"
PLATES = [
    {"ocr": "ÄB12", "ltrb": [0.1, 0.2, 0.3, 0.4]},
    {"ocr": "😀", "ltrb": [0.5, 0.5, 1.0, 1.0]},
]


def jpeg(size=(32, 24), quality=80):
    buf = io.BytesIO()
    Image.new("RGB", size, (200, 10, 10)).save(buf, format="JPEG", quality=quality)
    return buf.getvalue()


class Service:
    def __init__(self):
        self.reply = (
            200,
            json.dumps({"results": [{"mmc_make": "VW"}], "mmc_request_id": "r1"}).encode(),
        )

    def __call__(self, request):
        return self.reply


@pytest.fixture
def service(monkeypatch):
    svc = Service()
    with LoopbackServer(svc) as server:
        svc.server = server
        svc.tokens = {0: "X-Test-Secret", 1: server.base + "/v1/mmc/anpr"}
        monkeypatch.setattr(cloud, "_generate_rtk", lambda index: svc.tokens[index])
        yield svc


def test_built_in_tokens_decipher_to_the_service_and_header():
    assert re.fullmatch(r"https://[a-z.-]+\.invalid/v1/.+", cloud._generate_rtk(1))
    assert re.fullmatch(r"[A-Za-z0-9-]+", cloud._generate_rtk(0))
    c = Client("user", SIG)
    assert (c._url, c._hdr, c._mmc_secret) == (cloud._generate_rtk(1), cloud._generate_rtk(0), "")


def test_a_token_that_does_not_decipher_gives_empty_text(monkeypatch):
    monkeypatch.setattr(cloud, "_RTK", (b"garbage", b"!!"))
    assert (
        cloud._generate_rtk(0) == ""
        and cloud._generate_rtk(1) == ""
        and cloud._generate_rtk(5) == ""
    )
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        Client("user", SIG)


@pytest.mark.parametrize("args", [("", SIG), ("user", ""), (None, SIG), ("user",)])
def test_invalid_credentials(args):
    with pytest.raises(ValueError, match="^Invalid credentials$"):
        Client(*args)


@pytest.mark.parametrize("secret, header", [("s3cr3t-value", "X-Test-Secret"), ("", None)])
def test_multipart_request_byte_for_byte(service, secret, header):
    img = jpeg()
    out = Client("ü-user", SIG, mmc_secret=secret).enrich(img, PLATES)
    (request,) = service.server.requests
    assert (request.method, request.path) == ("POST", "/v1/mmc/anpr")
    boundary = re.fullmatch(
        r"multipart/form-data; boundary=(----B\d{13})", request.headers["Content-Type"]
    )[1]
    assert request.headers.get(header or "X-Test-Secret") == (secret or None)
    user = '{"user_id": "\\u00fc-user", "signature": "' + SIG + '"}'
    plates = (
        '{"results": [{"ocr": "\\u00c4B12", "ltrb": [0.1, 0.2, 0.3, 0.4]}, '
        '{"ocr": "\\ud83d\\ude00", "ltrb": [0.5, 0.5, 1.0, 1.0]}]}'
    )
    expected = (
        (
            f'--{boundary}\r\nContent-Disposition: form-data; name="user"\r\n'
            f"Content-Type: application/json\r\n\r\n{user}\r\n"
            f'--{boundary}\r\nContent-Disposition: form-data; name="image"; filename="i.jpg"\r\n'
            f"Content-Type: image/jpeg\r\n\r\n"
        ).encode()
        + img
        + (
            f'\r\n--{boundary}\r\nContent-Disposition: form-data; name="anpr_results"\r\n'
            f"Content-Type: application/json\r\n\r\n{plates}\r\n--{boundary}--\r\n"
        ).encode()
    )
    assert request.body == expected
    assert list(out) == ["results", "mmc_request_id", "_client_sec"] and out["results"] == [
        {"mmc_make": "VW"}
    ]
    assert round(out["_client_sec"], 3) == out["_client_sec"] >= 0


@pytest.mark.parametrize(
    "status, body, text",
    [
        (429, b'{"message": "slow down"}', "slow down"),
        (429, b"", "Daily quota exceeded"),
        (401, b"<html>", "Unauthorized - check MMC secret"),
        (401, b'{"message": "bad key"}', "bad key"),
        (500, b"", "MMC server error (500)"),
        (503, b'{"detail": "x"}', "MMC server error (503)"),
        (200, b'{"error": "over limit"}', "Request failed: MMC cloud error: over limit"),
        (200, b"", "Request failed: Expecting value: line 1 column 1 (char 0)"),
        (200, b"\xff\xfe", "Request failed: 'utf-8' codec can't decode"),
        (200, b"[1, 2]", "Request failed: the answer is not a JSON object"),
    ],
)
def test_failures_map_to_their_texts(service, status, body, text):
    service.reply = (status, body)
    with pytest.raises(RuntimeError) as err:
        Client("user", SIG).enrich(jpeg(), PLATES)
    assert str(err.value).startswith(text)
    assert err.value.__cause__ is None and err.value.__suppress_context__


@pytest.mark.parametrize(
    "answer, mmc_error",
    [
        ({"results": [], "error": "partial outage"}, "partial outage"),
        ({"results": [], "error": ""}, None),
        ({"results": [], "error": None}, None),
    ],
)
def test_service_error_beside_results_travels_as_mmc_error(service, answer, mmc_error):
    service.reply = (200, json.dumps(answer).encode())
    out = Client("user", SIG).enrich(jpeg(), PLATES)
    assert out.get("mmc_error") == mmc_error


def test_unreachable_service_and_a_message_echoing_the_signature(service):
    service.reply = (400, json.dumps({"message": f"bad signature {SIG}"}).encode())
    with pytest.raises(RuntimeError, match=r"^bad signature \*\*\*$"):
        Client("user", SIG).enrich(jpeg(), PLATES)
    # However short the signature, it is never shown.
    service.reply = (400, json.dumps({"message": "bad signature q7"}).encode())
    with pytest.raises(RuntimeError, match=r"^bad signature \*\*\*$"):
        Client("user", "q7").enrich(jpeg(), PLATES)
    # A secret with a line break is refused by the HTTP client, which quotes it.
    with pytest.raises(RuntimeError, match="^Request failed: ") as err:
        Client("user", SIG, mmc_secret="s3cr3t-value\r\n").enrich(jpeg(), PLATES)
    assert "s3cr3t" not in str(err.value)
    service.server.close()
    with pytest.raises(RuntimeError, match="^Connection failed: .*refused"):
        Client("user", SIG).enrich(jpeg(), PLATES)


def test_empty_plates_and_invalid_images_send_nothing(service):
    c = Client("user", SIG)
    with pytest.raises(ValueError, match="^Empty ANPR results$"):
        c.enrich("not an image", [])
    for image in (b"", "text", 12, b"not an image at all"):
        with pytest.raises(ValueError, match="^Invalid image$"):
            c.enrich(image, PLATES)
    assert service.server.requests == []


def test_usage_query(service):
    service.reply = (200, b'{"mmc_daily_limit": 100, "mmc_calls_today": 7}')
    c = Client("a b&c", SIG)
    assert c.status() == {"mmc_daily_limit": 100, "mmc_calls_today": 7, "mmc_remaining": 0}
    (request,) = service.server.requests
    assert request.path == f"/v1/mmc/usage?user_id=a+b%26c&signature={SIG}"
    assert "X-Test-Secret" not in request.headers
    service.tokens[1] = service.server.base + "/anpr"  # no "/v1/": the whole address is the base
    Client("u", SIG).status(timeout=2)
    assert service.server.requests[-1].path.startswith("/anpr/v1/mmc/usage?")


@pytest.mark.parametrize(
    "reply, error",
    [
        ((500, b""), "Usage check failed (500)"),
        ((403, b'{"message": "no"}'), "no"),
        ((200, b"nonsense"), "Expecting value: line 1 column 1 (char 0)"),
    ],
)
def test_usage_failures_never_raise(service, reply, error):
    service.reply = reply
    assert Client("u", SIG).status() == {"error": error}


def test_usage_errors_never_show_the_signature_or_query(service):
    service.tokens[1] = (
        service.server.base + "/x\x01y/v1/anpr"
    )  # an address the HTTP client refuses
    out = Client("u", SIG).status()
    assert list(out) == ["error"] and SIG not in out["error"] and "signature=" not in out["error"]
    assert "/v1/mmc/usage'" in out["error"]
    service.tokens[1] = service.server.base + "/v1/anpr"
    service.server.close()
    out = Client("u", SIG).status()
    assert list(out) == ["error"] and "refused" in out["error"]


# Image fitting


class Sized(Client):
    """Encodings of a given length per quality, to drive the quality search."""

    def __init__(self, lengths):
        super().__init__("u", SIG)
        self.lengths, self.calls = lengths, []

    def _jpeg_encode(self, pil_img, quality):
        self.calls.append((pil_img.size, quality))
        return b"\xff\xd8\xff" + b"\0" * (self.lengths(pil_img.size, quality) - 3)


LIMIT = 204800


def test_quality_70_that_fits_is_encoded_once():
    c = Sized(lambda size, q: LIMIT)
    assert len(c._to_jpeg_bytes(Image.new("RGB", (100, 80)))) == LIMIT and c.calls == [
        ((100, 80), 70)
    ]


def test_quality_search_takes_the_highest_fitting_quality():
    c = Sized(lambda size, q: LIMIT + (q - 50) * 100)
    out = c._to_jpeg_bytes(Image.new("RGB", (100, 80)))
    assert len(out) == LIMIT
    assert [q for _, q in c.calls] == [70, 35, 52, 43, 47, 49, 50, 51]


def test_fallback_scaling_when_even_quality_35_is_too_big():
    c = Sized(lambda size, q: LIMIT * 4 if size == (640, 480) else LIMIT + 1)
    out = c._to_jpeg_bytes(Image.new("RGB", (640, 480)))
    ratio = (LIMIT / (LIMIT * 4)) ** 0.5 * 0.9
    scaled = (int(640 * ratio), int(480 * ratio))
    assert c.calls[-2:] == [(scaled, 70), (scaled, 35)] and len(out) == LIMIT + 1


@pytest.mark.parametrize(
    "size, fitted",
    [
        ((4000, 3000), (640, 480)),
        ((3000, 4000), (480, 640)),
        ((641, 480), (640, 479)),
        ((640, 480), (640, 480)),
    ],
)
def test_long_side_is_brought_to_640(size, fitted):
    out = Client("u", SIG)._to_jpeg_bytes(Image.new("L", size))
    pic = Image.open(io.BytesIO(out))
    assert (pic.size, pic.mode) == (fitted, "RGB")


def test_arrays_and_bytes():
    c = Client("u", SIG)
    bgr = np.zeros((1080, 1920, 3), np.uint8)
    bgr[..., 0] = 255  # blue in BGR order
    pic = Image.open(io.BytesIO(c._to_jpeg_bytes(bgr)))
    assert pic.size == (640, 360) and pic.getpixel((10, 10))[2] > 200 > pic.getpixel((10, 10))[0]
    rgba = np.zeros((10, 10, 4), np.uint8)
    rgba[..., 0] = 255
    assert Image.open(io.BytesIO(c._to_jpeg_bytes(rgba))).getpixel((5, 5))[0] > 200
    assert Image.open(io.BytesIO(c._to_jpeg_bytes(np.zeros((8, 8), np.uint8)))).mode == "RGB"
    small = jpeg()
    assert c._to_jpeg_bytes(small) == small
    png = io.BytesIO()
    Image.new("RGB", (20, 10)).save(png, format="PNG")
    reencoded = c._to_jpeg_bytes(png.getvalue())
    assert reencoded[:3] == b"\xff\xd8\xff" and Image.open(io.BytesIO(reencoded)).size == (20, 10)
    big = jpeg((2000, 2000), quality=100) + b"\0" * 5242880
    assert Image.open(io.BytesIO(c._to_jpeg_bytes(big))).size == (640, 640)
    assert c._to_jpeg_bytes("text") == b"" and c._to_jpeg_bytes(b"") == b""


def test_sixteen_bit_bytes_and_pictures_are_sent_at_their_level():
    """Mid-grey in 16 bits (32896 = 128 * 257) is sent as mid-grey, not as the
    white that clipping at 255 gives."""
    c = Client("u", SIG)
    deep = Image.frombytes("I;16", (16, 16), np.full(256, 32896, "<u2").tobytes())
    png = io.BytesIO()
    deep.save(png, format="PNG")
    for image in (png.getvalue(), deep):
        sent = Image.open(io.BytesIO(c._to_jpeg_bytes(image)))
        assert sent.mode == "RGB" and sent.getpixel((8, 8)) == (128, 128, 128), image


@pytest.mark.parametrize("kind", sorted(GHOSTSCRIPT_PICTURES))
def test_postscript_bytes_are_no_picture(kind, tmp_path, monkeypatch):
    bin_folder, started = ghostscript_stand_in(tmp_path)
    monkeypatch.setenv("PATH", f"{bin_folder}:{os.environ['PATH']}")
    assert Client("u", SIG)._to_jpeg_bytes(GHOSTSCRIPT_PICTURES[kind]) == b""
    assert not started.exists()

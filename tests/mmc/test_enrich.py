"""Local enrichment against the fake llama-server: the crop and request body,
the answer parsing and attribute mapping, and failures."""

import base64
import io
import json

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_mmc_local as local

Backend = local.kt_anpr_mmc_local
FULL = {
    "make": "Toyota",
    "make_conf": 0.9,
    "model": "Corolla",
    "model_conf": 0.8,
    "color": "white",
    "color_conf": 0.95,
    "type": "car",
    "type_conf": 0.7,
    "plate": "AB123",
    "plate_conf": 0.6,
    "plate_nation": "FR",
    "plate_nation_conf": 0.5,
    "vehicle_side": "rear",
    "vehicle_side_conf": 0.4,
}
DEFAULT = {
    k: v
    for name in local._FIELDS
    for k, v in ((f"mmc_{name}", "" if name == "plate" else "unknown"), (f"mmc_{name}_conf", 0.0))
}


def frame(w, h):
    rng = np.random.default_rng(w * h)
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


def sent_picture(chat):
    url = chat["messages"][0]["content"][0]["image_url"]["url"]
    assert url.startswith("data:image/jpeg;base64,")
    return base64.b64decode(url.split(",", 1)[1], validate=True)


@pytest.fixture
def backend(fake_llama):
    def make(answers=("{}",), **settings):
        fake_llama.configure(answers=list(answers))
        return Backend(server_bin=str(fake_llama.path), startup_timeout=20, **settings)

    return make


def test_request_body_carries_the_expanded_crop_as_jpeg_90(backend, fake_llama):
    b = backend([json.dumps(FULL)], max_new_tokens=77)
    img = frame(1920, 1080)
    out = b.enrich(img, [{"ocr": "X", "ltrb": [0.5, 0.5, 0.55, 0.53]}])
    (chat,) = fake_llama.chats()
    assert list(chat) == ["messages", "temperature", "max_tokens"]
    assert (chat["temperature"], chat["max_tokens"]) == (0, 77)
    content = chat["messages"][0]["content"]
    assert [p["type"] for p in content] == ["image_url", "text"] and content[1]["text"] == b._prompt
    expected = Image.fromarray(img[:, :, ::-1].copy()).crop((0, 151, 1920, 961))
    expected = expected.resize((1280, 540), Image.Resampling.LANCZOS)
    buf = io.BytesIO()
    expected.save(buf, format="JPEG", quality=90)
    assert sent_picture(chat) == buf.getvalue()
    assert list(out) == ["results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"]
    assert out["results"] == [{f"mmc_{k}": v for k, v in FULL.items()}]
    assert out["mmc_backend"] == "local" and out["mmc_request_sec"] >= out["mmc_model_sec"] > 0


@pytest.mark.parametrize(
    "plate, size, sent",
    [
        ({}, (2000, 1000), (1280, 640)),  # whole frame, reduced
        ({"ltrb": []}, (640, 480), (640, 480)),  # whole frame, never enlarged
        ({"ltrb": [0.4, 0.6, 0.5, 0.65]}, (640, 480), (1280, 960)),  # crop enlarged
    ],
)
def test_picture_sizes(backend, fake_llama, plate, size, sent):
    backend().enrich(frame(*size), [plate])
    (chat,) = fake_llama.chats()
    assert Image.open(io.BytesIO(sent_picture(chat))).size == sent


def test_plates_go_one_request_each_in_order_and_bad_answers_get_defaults(backend, fake_llama):
    b = backend(["no braces", json.dumps({"make": " Audi\n"})])
    out = b.enrich(
        frame(320, 240), [{"ltrb": [0.1, 0.1, 0.2, 0.2]}, {"ltrb": [0.5, 0.5, 0.6, 0.6]}]
    )
    assert len(fake_llama.chats()) == 2
    assert out["results"][0] == DEFAULT
    assert out["results"][1] == {**DEFAULT, "mmc_make": "Audi"}


def test_no_plates_sends_nothing(backend, fake_llama):
    out = backend().enrich(frame(64, 48), [])
    assert (out["results"], out["mmc_model_sec"], fake_llama.chats()) == ([], 0.0, [])


@pytest.mark.parametrize(
    "img",
    [
        np.zeros((48, 64), np.uint8),  # grey: would be sent mirrored
        np.zeros((48, 64, 4), np.uint8),  # four channels
        np.zeros((48, 64, 3), np.float32),  # not 8-bit
    ],
)
def test_a_frame_that_is_not_8_bit_bgr_fails_and_sends_nothing(backend, fake_llama, img):
    with pytest.raises(ValueError, match="8-bit height x width x 3"):
        backend().enrich(img, [{}])
    assert fake_llama.chats() == []


@pytest.mark.parametrize(
    "ltrb, error, text",
    [
        ([0.1, 1e300, 0.2, 0.2], ValueError, "Coordinate 'lower' is less than 'upper'"),
        ([float("inf"), 0.1, 0.2, 0.2], OverflowError, "cannot convert float infinity to integer"),
    ],
)
def test_a_box_far_outside_the_frame_fails_as_in_python(ltrb, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        Backend._expand_crop(Image.new("RGB", (64, 48)), ltrb, 120, 1280)


def test_failed_request_fails_the_whole_call(backend, fake_llama):
    fake_llama.configure(chat_status=500)
    b = backend()
    with pytest.raises(OSError, match="500"):
        b.enrich(frame(64, 48), [{}])
    b.close()
    with pytest.raises(OSError):
        b.enrich(frame(64, 48), [{}])


@pytest.mark.parametrize(
    "answer, expected",
    [
        ('Sure! ```json\n{"make": "VW"}\n``` hope it helps', {"make": "VW"}),
        ('{"a": {"b": 1}} tail }', None),  # last "}" closes nothing: not JSON
        ("", "empty"),
        (None, "empty"),
        ("no json here", "no json"),
        ("} before {", "no json"),
    ],
)
def test_extract_json(answer, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            Backend._extract_json(answer)
    elif expected is None:
        with pytest.raises(ValueError):
            Backend._extract_json(answer)
    else:
        assert Backend._extract_json(answer) == expected


@pytest.mark.parametrize(
    "answer, key, value",
    [
        ({"make": None}, "mmc_make", "None"),
        ({"make": True}, "mmc_make", "True"),
        ({"make": 12}, "mmc_make", "12"),
        ({"make": 1.0}, "mmc_make", "1.0"),
        ({"model": "Golf\r\nVariant"}, "mmc_model", "Golf  Variant"),
        ({"model": ["a", "b"]}, "mmc_model", '["a", "b"]'),
        ({}, "mmc_plate", ""),
        ({"make_conf": "0.876"}, "mmc_make_conf", 0.88),
        ({"make_conf": 0.125}, "mmc_make_conf", 0.12),
        ({"make_conf": None}, "mmc_make_conf", 0.0),
        ({"make_conf": "high"}, "mmc_make_conf", 0.0),
        ({"make_conf": True}, "mmc_make_conf", 1.0),
        ({"make_conf": [1]}, "mmc_make_conf", 0.0),
    ],
)
def test_attribute_mapping(answer, key, value):
    out = Backend._to_mmc(answer)
    assert list(out) == list(DEFAULT) and out[key] == value


@pytest.mark.parametrize(
    "size, ltrb, expand10, cut",
    [
        ((1920, 1080), (0.5, 0.5, 0.55, 0.53), 120, (1280, 540)),
        ((1280, 720), (0.45, 0.8, 0.5, 0.83), 20, (1280, 432)),
        ((1280, 720), (0.0, 0.0, 1.0, 1.0), 0, (1280, 720)),  # long side exactly 1280: unchanged
    ],
)
def test_expand_crop_sizes(size, ltrb, expand10, cut):
    pic = Image.new("RGB", size)
    out = Backend._expand_crop(pic, ltrb, expand10, 1280)
    assert out.size == cut
    if size == cut:
        assert out.size == pic.size

"""The per-image processing: process_image end to end on the test models,
its recogniser per region, the detection image files, the alert events and
the source label."""

import collections
import contextlib
import datetime as real_datetime
import io
import json
import re
import sqlite3
import threading
import types

import numpy as np
import PIL
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_server_app as m
from support.pictures import blank_png, image_bytes

# The test detector finds one plate in the middle of a 640 x 480 picture.
PLATE_BOX = [256, 216, 384, 264]
QUOTA_SKIP = "MMC daily quota exhausted. Results returned without MMC. Quota resets daily."
NO_CLIENT_SKIP = "MMC client not initialized. Results returned without MMC."
# What the test recogniser reads under each region (the model's region lists
# restrict it: France to digits, Korea to a few).
READINGS = {None: "AB123", "eude": "AB123", " DE ": "AB123", "fr": "123", "Korea": "12"}


class Enricher:
    """A make/model/colour back-end answering a fixed record, or failing."""

    def __init__(self, usage=None, error=None):
        self.usage, self.error, self.calls = usage or {}, error, 0

    def enrich(self, img, plates):
        self.calls += 1
        if self.error:
            raise RuntimeError(self.error)
        return {
            "results": [{"mmc_make": "Volvo", "mmc_make_conf": 0.9} for _ in plates],
            "mmc_request_id": "r1",
            **self.usage,
        }


def timed(message, result):
    """The log line with its time shown as {t}, once that time is checked
    against processing_sec: the line prints the unrounded time with 2
    decimals, processing_sec holds it rounded to 3, so the last digit may
    differ."""
    shown = re.search(r"\((\d+\.\d\d)s\)", message)
    if not shown:
        return message
    assert abs(float(shown[1]) - result["processing_sec"]) <= 0.0051
    return message.replace(shown[0], "({t}s)", 1)


def rows(state):
    conn = sqlite3.connect(state.db.db_path)
    conn.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in conn.execute("SELECT * FROM detections ORDER BY id")]
    finally:
        conn.close()


# ----------------------------------------------------------------------------- end to end


def test_one_image_end_to_end(loaded_server, logged):
    queue = collections.deque(maxlen=100)
    m._sse_subscribers.append(queue)
    result = m.process_image(image_bytes(fmt="JPEG"), "10.0.0.7", source="cam 1")
    assert list(result) == [
        "detection_id",
        "results",
        "processing_sec",
        "detector_sec",
        "ocr_sec",
        "watchlist_hits",
        "image_paths",
    ]
    det_id = result["detection_id"]
    assert isinstance(det_id, int) and det_id > 0
    (plate,) = result["results"]
    assert (plate["ocr"], plate["ltrb"]) == ("AB123", PLATE_BOX)
    assert result["processing_sec"] == round(result["processing_sec"], 3) > 0
    assert result["watchlist_hits"] == []
    names = {
        "full": f"{det_id}_full.jpg",
        "thumbnail": f"{det_id}_thumb.jpg",
        "crops": [f"{det_id}_crop_0.jpg"],
    }
    assert result["image_paths"] == names

    (row,) = rows(loaded_server)
    assert row["id"] == det_id and json.loads(row["plates"]) == ["AB123"]
    assert json.loads(row["bboxes"]) == [PLATE_BOX] and row["success"] == 1
    assert (row["image_path"], row["thumbnail_path"]) == (names["full"], names["thumbnail"])
    assert row["processing_time"] == result["processing_sec"] and row["source"] == "cam 1"
    assert json.loads(row["detection_confidences"]) == [plate["ltrb_conf"]]

    images = loaded_server.results_dir / "images"
    sizes = {name: Image.open(images / name).size for name in (names["full"], names["thumbnail"])}
    assert sizes == {names["full"]: (640, 480), names["thumbnail"]: (480, 360)}
    # pad = a tenth of the larger side (128 -> 12) on every side, clamped to the picture
    assert Image.open(images / names["crops"][0]).size == (128 + 24, 48 + 24)

    assert loaded_server.request_count == 1 and loaded_server.last_successful_inference > 0
    ((message, level),) = logged()
    assert level == "success"
    assert timed(message, result) == "10.0.0.7 - Detected: AB123 ({t}s)"
    assert [e["message"] for e in queue] == [message]


def test_jpeg_qualities(loaded_server):
    rgb = Image.open(io.BytesIO(image_bytes(value=90))).convert("RGB")
    det_id = m.process_image(image_bytes(value=90))["detection_id"]
    images = loaded_server.results_dir / "images"

    def encoded(picture, quality):
        buf = io.BytesIO()
        picture.save(buf, "JPEG", quality=quality)
        return buf.getvalue()

    assert (images / f"{det_id}_full.jpg").read_bytes() == encoded(rgb, 80)
    crop = rgb.crop((244, 204, 396, 276))
    assert (images / f"{det_id}_crop_0.jpg").read_bytes() == encoded(crop, 85)


def test_no_plates(loaded_server, model_store, logged):
    model_store.lay(detector_rows=np.zeros((0, 5)))
    loaded_server.detector = m.kestrova_anpr_detector = __import__(
        "kestrova_anpr"
    ).kt_anpr_detector_v17("320p_fp32", backend="cpu")
    result = m.process_image(image_bytes(), "1.2.3.4")
    assert result["results"] == [] and result["image_paths"]["crops"] == []
    (row,) = rows(loaded_server)
    assert row["success"] == 0 and json.loads(row["plates"]) == []
    assert [(timed(message, result), level) for message, level in logged()] == [
        ("1.2.3.4 - No plates ({t}s)", "warning")
    ]


def test_store_false_only_recognises_and_counts(loaded_server, logged):
    result = m.process_image(image_bytes(), store=False)
    assert result["detection_id"] is None and result["image_paths"] == {}
    assert result["results"][0]["ocr"] == "AB123" and result["watchlist_hits"] == []
    assert rows(loaded_server) == [] and not (loaded_server.results_dir / "images").exists()
    assert loaded_server.request_count == 1 and logged() == []


def test_without_a_database(loaded_server, logged):
    loaded_server.db = None
    result = m.process_image(image_bytes())
    assert result["detection_id"] is None and result["image_paths"] == {}
    assert loaded_server.request_count == 1 and logged()[0][1] == "success"


@pytest.mark.parametrize("missing", ["detector", "ocr"])
def test_models_not_loaded(loaded_server, missing):
    setattr(loaded_server, missing, None)
    with pytest.raises(m.HTTPException) as refused:
        m.process_image(image_bytes(), region="Korea")
    assert (refused.value.status_code, refused.value.detail) == (503, "Models are not loaded")
    assert loaded_server.request_count == 0 and list(loaded_server.ocr_cache) == ["univ"]


def test_oversized_image_is_refused_before_decoding(loaded_server):
    with pytest.raises(m.HTTPException) as refused:
        m.process_image(b"\0" * (32 * 1024 * 1024 + 1))
    assert (refused.value.status_code, refused.value.detail) == (
        413,
        "Image too large (limit 32 MiB)",
    )


@pytest.mark.parametrize(
    "size,text",
    [
        ((12000, 12000), "Image too large: 12000 x 12000 pixels (limit 40 megapixels)"),
        ((40001, 1000), "Image too large: 40001 x 1000 pixels (limit 40 megapixels)"),
        # beyond what the decoder itself opens
        ((20000, 10000), "Image too large: more than 178956970 pixels (limit 40 megapixels)"),
    ],
)
def test_too_many_pixels_refused_from_the_header(loaded_server, size, text):
    # Only the header is whole: any attempt to decode the pixels would fail otherwise.
    with pytest.raises(m.HTTPException) as refused:
        m.process_image(blank_png(*size, rows=1))
    assert (refused.value.status_code, refused.value.detail) == (413, text)
    assert loaded_server.request_count == 0 and rows(loaded_server) == []


@pytest.mark.parametrize("size", [(1, 100_000), (100_000, 1)])
def test_sides_no_stored_picture_can_hold_are_refused(loaded_server, logged, size):
    with pytest.raises(m.HTTPException) as refused:
        m.process_image(blank_png(*size))
    assert (refused.value.status_code, refused.value.detail) == (
        413,
        f"Image too large: {size[0]} x {size[1]} pixels (limit 65500 pixels a side)",
    )
    assert loaded_server.request_count == 0 and rows(loaded_server) == [] and logged() == []


def test_the_longest_side_a_stored_picture_holds_is_taken(loaded_server):
    result = m.process_image(blank_png(65_500, 1))
    assert result["image_paths"]["full"] == f"{result['detection_id']}_full.jpg"


# A PostScript program: the imaging library's reader would run Ghostscript on it.
EPS = b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 8\nshowpage\n%%EOF\n"


@pytest.mark.parametrize(
    "data",
    [EPS, b"%!PS-Adobe-3.0\n", b"\xc5\xd0\xd3\xc6" + bytes(28)],  # plain, and DOS binary EPS
)
def test_pictures_that_need_an_outside_program_are_refused(loaded_server, monkeypatch, data):
    import subprocess

    def no_child(*args, **kwargs):
        raise AssertionError(f"a child process was started: {args}")

    monkeypatch.setattr(subprocess, "Popen", no_child)
    with pytest.raises(m.HTTPException) as refused:
        m.process_image(data)
    assert (refused.value.status_code, refused.value.detail) == (
        415,
        "Unsupported image format: EPS",
    )
    assert loaded_server.request_count == 0 and rows(loaded_server) == []


@pytest.mark.parametrize("fmt", ["PNG", "JPEG", "BMP", "GIF", "TIFF", "WEBP", "PPM", "TGA", "QOI"])
def test_raster_formats_are_read(loaded_server, fmt):
    # TGA's reader has no header check: it is tried in the library's own order.
    assert m.process_image(image_bytes(fmt=fmt), store=False)["results"][0]["ocr"] == "AB123"


@pytest.mark.parametrize("data", [b"not an image", b""])
def test_bytes_that_are_no_image(loaded_server, data):
    # The decoder's own class, with a text that shows no in-memory stream or address.
    with pytest.raises(PIL.UnidentifiedImageError) as refused:
        m.process_image(data)
    assert str(refused.value) == "cannot identify image file"
    assert loaded_server.request_count == 0 and rows(loaded_server) == []


def test_watchlist_alerts(loaded_server, logged):
    loaded_server.db.add_watchlist("AB-123", "stolen\nreport")
    loaded_server.db.add_watchlist("XY999", "other")
    queue = collections.deque(maxlen=100)
    m._sse_subscribers.append(queue)
    result = m.process_image(image_bytes())
    det_id = result["detection_id"]
    (hit,) = result["watchlist_hits"]
    assert list(hit) == ["alert_id", "plate", "watchlist_plate", "label", "confidence"]
    assert hit["plate"] == "AB123" and hit["watchlist_plate"] == "AB-123"
    assert (
        hit["label"] == "stolen\nreport" and hit["confidence"] == result["results"][0]["ocr_conf"]
    )
    (alert,) = loaded_server.db.get_alerts()
    assert (alert["id"], alert["detection_id"], alert["plate"]) == (
        hit["alert_id"],
        det_id,
        "AB123",
    )
    alert_line = ("WATCHLIST ALERT: 'AB123' matches 'AB-123' [stolen\\nreport]", "warning")
    assert logged()[1] == alert_line
    entry, event = list(queue)[1:]
    assert entry["message"] == alert_line[0]
    assert list(event) == [
        "timestamp",
        "full_timestamp",
        "message",
        "level",
        "alert",
        "detection_id",
    ]
    assert event["message"] == "WATCHLIST ALERT: AB123 [stolen\\nreport]"
    assert (event["level"], event["alert"], event["detection_id"]) == ("alert", hit, det_id)
    assert all(e["level"] != "alert" for e in loaded_server.log_queue)


def test_hits_take_the_confidence_of_the_first_plate_with_their_text(loaded_server, monkeypatch):
    loaded_server.db.add_watchlist("AB123", "wanted")
    plates = [
        {"ocr": "AB123", "ocr_conf": 91, "ltrb": [1, 1, 20, 10]},
        {"ocr": "", "ocr_conf": 5, "ltrb": [30, 1, 50, 10]},
        {"ocr": "AB123", "ocr_conf": 77, "ltrb": [60, 1, 80, 10]},
    ]
    monkeypatch.setattr(
        "kestrova_anpr.kestrova_anpr_from_cv2",
        lambda d, o, img, mmc: {"results": plates, "ltrb_proc_sec": 0.01},
    )
    result = m.process_image(image_bytes())
    assert [(h["plate"], h["confidence"]) for h in result["watchlist_hits"]] == [
        ("AB123", 91),
        ("AB123", 91),
    ]
    assert result["results"] is plates
    assert result["image_paths"]["crops"] == [
        f"{result['detection_id']}_crop_{i}.jpg" for i in range(3)
    ]


def test_make_model_colour_data_is_stored(loaded_server):
    loaded_server.mmc = Enricher({"mmc_calls_today": 3, "mmc_daily_limit": 100})
    result = m.process_image(image_bytes(), use_mmc=1)
    assert list(result)[7:] == ["mmc_daily_limit", "mmc_calls_today", "mmc_request_id"]
    assert result["results"][0]["mmc_make"] == "Volvo"
    stored = json.loads(rows(loaded_server)[0]["mmc_data"])
    assert stored == {
        "meta": {"mmc_daily_limit": 100, "mmc_calls_today": 3, "mmc_request_id": "r1"},
        "per_plate": [{"mmc_make": "Volvo", "mmc_make_conf": 0.9}],
    }
    assert (loaded_server.mmc_calls_today, loaded_server.mmc_daily_limit) == (3, 100)


def test_back_end_is_used_only_when_asked(loaded_server):
    loaded_server.mmc = enricher = Enricher()
    result = m.process_image(image_bytes(), use_mmc=0)
    assert enricher.calls == 0 and "mmc_error" not in result
    loaded_server.mmc = None
    result = m.process_image(image_bytes(), use_mmc=1)
    assert result["mmc_error"] == NO_CLIENT_SKIP and loaded_server.mmc_quota_exhausted is False


@pytest.mark.parametrize(
    "calls,limit,line",
    [
        (90, 100, ("MMC quota warning: 90/100 (90%) -- 10 remaining", "warning")),
        (95, 100, ("MMC quota critical: 95/100 (95%) -- 5 remaining", "warning")),
        (89, 100, None),
        (120, 100, ("MMC quota critical: 120/100 (120%) -- 0 remaining", "warning")),
        (5, 0, None),
    ],
)
def test_quota_lines(loaded_server, logged, calls, limit, line):
    loaded_server.mmc = Enricher({"mmc_calls_today": calls, "mmc_daily_limit": limit})
    result = m.process_image(image_bytes(), "ip", use_mmc=1)
    expected = [line] if line else []
    expected.append((f"ip - Detected: AB123 ({{t}}s) [MMC: {calls}/{limit}]", "success"))
    assert [(timed(message, result), level) for message, level in logged()] == expected


def test_quota_exhaustion_skips_enrichment_until_the_day_changes(
    loaded_server, logged, monkeypatch
):
    loaded_server.mmc = enricher = Enricher(error="Daily quota exceeded")
    first = m.process_image(image_bytes(), "ip", use_mmc=1)
    assert (
        first["mmc_error"] == "Daily quota exceeded" and loaded_server.mmc_quota_exhausted is True
    )
    assert logged()[0] == (
        "MMC quota exhausted: Daily quota exceeded. /api/anpr/mmc calls will return "
        "errors until quota resets.",
        "warning",
    )

    loaded_server.log_queue.clear()
    second = m.process_image(image_bytes(), "ip", use_mmc=1)
    assert enricher.calls == 1 and second["mmc_error"] == QUOTA_SKIP
    assert [level for _, level in logged()] == ["success"]  # the skip itself is no new exhaustion
    stored = json.loads(rows(loaded_server)[-1]["mmc_data"])
    assert stored == {"meta": {"mmc_error": QUOTA_SKIP}, "per_plate": [{}]}

    tomorrow = real_datetime.datetime.now(real_datetime.UTC) + real_datetime.timedelta(days=1)

    class Tomorrow(real_datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return tomorrow if tz else tomorrow.replace(tzinfo=None)

    monkeypatch.setattr(m, "datetime", Tomorrow)
    assert loaded_server.mmc_quota_exhausted is False  # every reader sees the new day
    enricher.error = None
    third = m.process_image(image_bytes(), use_mmc=1)
    assert enricher.calls == 2 and "mmc_error" not in third
    assert loaded_server.mmc_quota_exhausted is False


@pytest.mark.parametrize(
    "error", ["Rate LIMIT reached", "quota service down", "MMC server error (500)"]
)
def test_other_errors_never_set_the_quota_flag(loaded_server, logged, error):
    loaded_server.mmc = Enricher(error=error)
    result = m.process_image(image_bytes(), use_mmc=1)
    assert result["mmc_error"] == error and loaded_server.mmc_quota_exhausted is False
    assert [level for _, level in logged()] == ["success"]


def test_client_text_in_log_lines_stays_on_one_line(loaded_server, logged):
    m.process_image(image_bytes(), "evil\n[00:00:00] [+] forged\u2028\x1b[2J")
    ((message, _),) = logged()
    assert message.startswith("evil\\n[00:00:00] [+] forged\\u2028\\x1b[2J - Detected: ")


# ----------------------------------------------------------------------------- regions


@pytest.mark.parametrize("region", ["eurpoe", "atlantis", "../../etc", " ", "x" * 100, "5"])
def test_unknown_regions_are_refused_before_anything(loaded_server, logged, region):
    with pytest.raises(m.HTTPException) as refused:
        m.process_image(image_bytes(), region=region)
    assert (refused.value.status_code, refused.value.detail) == (
        400,
        f"Unknown region '{region[:64]}': the region names are listed at GET /api/regions",
    )
    assert loaded_server.request_count == 0 and rows(loaded_server) == [] and logged() == []
    assert list(loaded_server.ocr_cache) == ["univ"]


def test_regions_get_their_own_recognisers(loaded_server):
    shared = loaded_server.ocr
    assert m._get_ocr_for_region(None) is shared and m._get_ocr_for_region("") is shared
    assert m._get_ocr_for_region(" UNIV ") is shared
    korea = m._get_ocr_for_region("Korea")
    assert korea is not shared and korea.current_region == "korea"
    assert m._get_ocr_for_region("kr") is korea and loaded_server.ocr_cache["korea"] is korea
    assert m._get_ocr_for_region("unknown-place") is shared  # read as univ, like the recogniser
    assert shared.current_region == "univ" and loaded_server.default_region == "univ"
    assert sorted(loaded_server.ocr_cache) == ["korea", "univ"]


def test_shared_recogniser_switched_by_the_region_route_is_not_reused(loaded_server):
    shared = loaded_server.ocr
    shared.set_region("korea")  # what the region route does
    univ = m._get_ocr_for_region("univ")
    assert univ is not shared and univ.current_region == "univ"
    assert m._get_ocr_for_region("korea") is shared


class FakeOcr:
    def __init__(self, current=None, **attrs):
        self.current_region = current
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "ocr,default,same",
    [
        (FakeOcr("euplus"), "univ", True),
        (FakeOcr(None, region="EUPLUS"), "univ", False),  # compared as the recogniser reports it
        (FakeOcr(""), "euplus", True),
        (FakeOcr(None), "korea", False),
    ],
)
def test_region_in_force_fallbacks(server_state, monkeypatch, ocr, default, same):
    server_state.ocr, server_state.default_region = ocr, default
    server_state.config = {"models": {"ocr_model": "fp32", "backend": "cpu"}}
    built = []
    monkeypatch.setattr(
        "kestrova_anpr.kt_anpr_ocr_v17", lambda *a, **k: built.append(a) or FakeOcr(a[1])
    )
    got = m._get_ocr_for_region(" EUPlus ")
    assert (got is ocr) == same and built == ([] if same else [("fp32", "euplus")])


def test_concurrent_requests_read_with_their_own_regions(loaded_server):
    regions = list(READINGS)
    failures, results = [], []
    small = image_bytes(160, 120)

    def worker(k):
        try:
            for i in range(50):
                region = regions[(k + i) % len(regions)]
                out = m.process_image(small, f"t{k}", region=region)
                results.append((region, out["results"][0]["ocr"], out["detection_id"]))
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert failures == []
    assert len(results) == 400
    assert all(text == READINGS[region] for region, text, _ in results)
    assert len({det_id for _, _, det_id in results}) == 400
    assert len(rows(loaded_server)) == 400 and loaded_server.request_count == 400
    assert loaded_server.ocr.current_region == "univ" and loaded_server.default_region == "univ"


# ----------------------------------------------------------------------------- image files


def saved(state, size, boxes, det_id=7):
    picture = Image.new("RGB", size, (10, 200, 30))
    return m._save_detection_images(picture, boxes, det_id), state.results_dir / "images"


@pytest.mark.parametrize(
    "size,preview",
    [
        ((300, 200), (300, 200)),
        ((4000, 3000), (480, 360)),
        ((1000, 1000), (480, 480)),
        ((1920, 1080), (480, 270)),
        ((500, 300), (480, 288)),
        ((300, 500), (288, 480)),
    ],
)
def test_preview_sizes(loaded_server, size, preview):
    paths, folder = saved(loaded_server, size, [])
    assert paths == {"full": "7_full.jpg", "thumbnail": "7_thumb.jpg", "crops": []}
    assert Image.open(folder / "7_thumb.jpg").size == preview
    assert Image.open(folder / "7_full.jpg").size == size


def pillow_preview_file(picture, path):
    want = picture.copy()
    want.thumbnail((480, 480), Image.LANCZOS)
    want.save(path, "JPEG", quality=80)
    return path.read_bytes()


@pytest.mark.parametrize(
    "mode,size",
    [
        ("RGB", (800, 500)),
        ("RGB", (1920, 1080)),
        ("RGB", (4000, 3000)),
        ("RGB", (300, 1200)),
        ("RGB", (481, 100)),
        ("RGB", (480, 480)),
        ("RGB", (1, 1)),
        ("RGB", (1001, 333)),
        ("L", (640, 480)),  # not RGB: Pillow's own thumbnail
    ],
)
def test_preview_equals_pillow_thumbnail(server_state, tmp_path, mode, size):
    server_state.results_dir = tmp_path
    rng = np.random.default_rng(size[0] + size[1])
    picture = Image.fromarray(rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)).convert(
        mode
    )
    picture.info["comment"] = b"camera 4"  # the JPEG writer takes it from the picture
    paths = m._save_detection_images(picture, [], 3)
    want = pillow_preview_file(picture, tmp_path / "want.jpg")
    assert (tmp_path / "images" / paths["thumbnail"]).read_bytes() == want


@pytest.mark.parametrize(
    "box,crop",
    [
        ((100, 200, 300, 260), (240, 100)),  # pad 20
        ((5, 3, 105, 43), (115, 53)),  # clamped at the top left
        ((1850, 1000, 1920, 1080), (78, 88)),  # pad 8, clamped at the bottom right
        ((10, 10, 19, 15), (9, 5)),  # pad 0
        ((100.9, 200.2, 300.7, 260.99), (240, 100)),
    ],
)
def test_crop_margins(loaded_server, box, crop):
    paths, folder = saved(loaded_server, (1920, 1080), [box, box])
    assert paths["crops"] == ["7_crop_0.jpg", "7_crop_1.jpg"]
    assert Image.open(folder / "7_crop_1.jpg").size == crop


@pytest.mark.parametrize("left_open", [False, True])
def test_saved_pictures_are_the_owners_alone(loaded_server, usual_umask, left_open):
    folder = loaded_server.results_dir / "images"
    if left_open:  # a folder and a picture an earlier run left readable by everyone
        folder.mkdir(mode=0o755)
        (folder / "7_full.jpg").touch(mode=0o644)
    paths, folder = saved(loaded_server, (640, 480), [(1, 1, 50, 50)])
    assert len(paths["crops"]) == 1
    assert usual_umask(folder) == 0o700
    assert {p.name: usual_umask(p) for p in folder.iterdir()} == {
        "7_full.jpg": 0o600,
        "7_thumb.jpg": 0o600,
        "7_crop_0.jpg": 0o600,
    }


def test_crops_of_an_earlier_history_under_the_same_id_go(loaded_server):
    # A history database removed while the results folder stays gives its ids out
    # again: the history lists crops by file, so older crops must not pass for these.
    saved(loaded_server, (640, 480), [(1, 1, 50, 50)] * 3)
    paths, folder = saved(loaded_server, (640, 480), [(1, 1, 50, 50)])
    assert paths["crops"] == ["7_crop_0.jpg"]
    assert sorted(p.name for p in folder.iterdir()) == ["7_crop_0.jpg", "7_full.jpg", "7_thumb.jpg"]


def test_failed_crop_keeps_what_was_written(loaded_server, logged):
    paths, folder = saved(loaded_server, (640, 480), [(1, 1, 50, 50), (1, 2, 3)], det_id=42)
    assert paths == {"full": "42_full.jpg", "thumbnail": "42_thumb.jpg"}
    assert (folder / "42_crop_0.jpg").exists()
    assert logged() == [
        ("Image save error: not enough values to unpack (expected 4, got 3)", "warning")
    ]


@pytest.mark.parametrize("results_dir,det_id", [(None, 5), ("", 5), ("set", None), ("set", 0)])
def test_nothing_written_without_folder_or_id(loaded_server, results_dir, det_id):
    if results_dir != "set":
        loaded_server.results_dir = results_dir
    folder = m.state.results_dir
    assert m._save_detection_images(Image.new("RGB", (8, 8)), [], det_id) == {}
    assert folder in (None, "") or not (folder / "images").exists()


def test_missing_results_folder_reaches_the_caller(loaded_server, tmp_path):
    loaded_server.results_dir = tmp_path / "gone" / "results"
    with pytest.raises(FileNotFoundError):
        m.process_image(image_bytes())
    assert rows(loaded_server) == []  # a detection failing its files is not stored


@contextlib.contextmanager
def refusing_history(action, table, column=None):
    """Makes the history's connections refuse one kind of change, as SQLite
    refuses any write on a full disk: a real SQLite error at that step."""

    real = sqlite3.connect

    def refuse(act, arg1, arg2, db_name, trigger):
        hit = act == action and arg1 == table and (column is None or arg2 == column)
        return sqlite3.SQLITE_DENY if hit else sqlite3.SQLITE_OK

    def connect(*args, **kwargs):
        conn = real(*args, **kwargs)
        conn.set_authorizer(refuse)
        return conn

    from kestrova_anpr import kestrova_anpr_server_db as db_module

    shim = types.SimpleNamespace(**{k: getattr(sqlite3, k) for k in dir(sqlite3)})
    shim.connect = connect
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(db_module, "sqlite3", shim)
        yield


@pytest.mark.parametrize(
    "action,table,column",
    [
        (sqlite3.SQLITE_UPDATE, "detections", "image_path"),  # after the pictures
        (sqlite3.SQLITE_INSERT, "alerts", None),
        (sqlite3.SQLITE_UPDATE, "detections", "mmc_data"),
    ],
)
def test_a_failing_step_stores_nothing_of_the_detection(
    loaded_server, logged, action, table, column
):
    loaded_server.db.add_watchlist("AB123", "wanted")
    loaded_server.mmc = Enricher({"mmc_calls_today": 3, "mmc_daily_limit": 100})
    queue = collections.deque(maxlen=100)
    m._sse_subscribers.append(queue)
    with refusing_history(action, table, column), pytest.raises(sqlite3.DatabaseError):
        m.process_image(image_bytes(), use_mmc=1)
    assert rows(loaded_server) == [] and loaded_server.db.get_alerts() == []
    assert list((loaded_server.results_dir / "images").glob("*")) == []
    assert logged() == [] and list(queue) == []
    # the history goes on with the id the failed detection did not keep
    result = m.process_image(image_bytes())
    assert [r["id"] for r in rows(loaded_server)] == [result["detection_id"]] == [1]
    assert len(result["watchlist_hits"]) == 1


# ----------------------------------------------------------------------------- alert events


def test_alert_event_fan_out(server_state):
    good, other = collections.deque(maxlen=100), collections.deque(maxlen=100)

    class Refusing:
        def append(self, item):
            raise RuntimeError("closed")

    m._sse_subscribers.extend([good, Refusing(), other])
    hit = {
        "alert_id": 1,
        "plate": "AB123CD",
        "watchlist_plate": "AB123CD",
        "label": "",
        "confidence": 90,
    }
    m._fire_watchlist_alert(hit, 9)
    assert good[0] is other[0]
    assert good[0]["message"] == "WATCHLIST ALERT: AB123CD []"
    assert len(server_state.log_queue) == 0
    with pytest.raises(KeyError):
        m._fire_watchlist_alert({"plate": "X"}, 9)


@pytest.mark.parametrize(
    "source,cleaned",
    [
        (None, None),
        ("", None),
        ("  \t\n", None),
        ("  cam\t 1\n", "cam 1"),
        ("x" * 100, "x" * 64),
        ("a" * 63 + " b", "a" * 63 + " "),
        (7, "7"),
        (0, None),
    ],
)
def test_clean_source(source, cleaned):
    assert m._clean_source(source) == cleaned

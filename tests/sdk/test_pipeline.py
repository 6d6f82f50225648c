"""Recognition pipeline: argument forms, image preparation, the run and its
result record, and the make/model/colour merge, on fake engines."""

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_sdk as sdk
from support.pictures import GHOSTSCRIPT_PICTURES


def gradient(h=40, w=60, c=3):
    """An image whose every sample differs, so a wrong crop shows."""
    return (np.arange(h * w * c, dtype=np.uint32) % 251).astype(np.uint8).reshape(h, w, c)


class Detector:
    def __init__(self, detections=()):
        self.detections = list(detections)
        self.images = []

    def detector(self, img):
        self.images.append(img)
        return [dict(d) for d in self.detections]


class Ocr:
    """Per-plate recogniser answering a reading per call, in turn."""

    def __init__(self, *answers):
        self.answers = list(answers) or [("AB123", 91)]
        self.seen = []

    def predict(self, pic):
        self.seen.append(pic)
        return self.answers[(len(self.seen) - 1) % len(self.answers)]


class OcrV14:
    """Batch recogniser of the older kind: recognised by its class name."""

    def __init__(self, answers=None):
        self.answers = answers
        self.batches = []

    def predict(self, crops):
        self.batches.append(crops)
        if self.answers is not None:
            return self.answers
        return [(f"P{i}", 80 + i) for i in range(len(crops))]


class Mmc:
    def __init__(self, answer=None, error=None):
        self.answer = answer if answer is not None else {"results": []}
        self.error = error
        self.calls = []

    def enrich(self, img, plates):
        self.calls.append((img, plates))
        if self.error is not None:
            raise self.error
        return self.answer


def det(box, score=0.9, key="bbox"):
    return {key: list(box), "score": score, "class": "license_plate"}


# ---------------------------------------------------------------- entry points

D, R, C, X = Detector(), Ocr(), Mmc(), object()


class Both:
    def detector(self, img):
        return []

    def predict(self, pic):
        return ("", 0)


BOTH = Both()


@pytest.fixture
def captured(monkeypatch):
    calls = []
    monkeypatch.setattr(sdk, "_run_pipeline", lambda *a: calls.append(a) or "result")
    return calls


@pytest.fixture(params=["cv2", "pil", "file"])
def entry(request, tmp_path):
    """(entry point, image argument, the BGR array the run must receive)."""
    img = gradient()
    if request.param == "cv2":
        return sdk.kestrova_anpr_from_cv2, img, img
    pic = Image.fromarray(img[:, :, ::-1].copy())
    if request.param == "pil":
        return sdk.kestrova_anpr_from_pil, pic, img
    path = tmp_path / "plate.png"
    pic.save(path)
    return sdk.kestrova_anpr_from_image_file, str(path), img


@pytest.mark.parametrize(
    "form,expected",
    [
        ("D I", (D, None, "I", None)),
        ("D I C", (D, None, "I", C)),
        ("D R I", (D, R, "I", None)),
        ("D R I C", (D, R, "I", C)),
        ("R I", (None, R, "I", None)),
        ("R I C", (None, R, "I", C)),
        ("D None I", (D, None, "I", None)),
        ("D I C X", (D, None, "I", C)),
        ("R I C X", (None, R, "I", C)),
        ("B I", (BOTH, None, "I", None)),
    ],
)
def test_call_forms_resolve_to_detector_recogniser_image_client(entry, captured, form, expected):
    fn, image_arg, bgr = entry
    names = {"D": D, "R": R, "C": C, "X": X, "B": BOTH, "None": None, "I": image_arg}
    assert fn(*[names[n] for n in form.split()]) == "result"
    (got,) = captured
    assert [g is e for g, e in zip(got, expected) if e != "I"] == [True] * 3
    img = got[expected.index("I")]
    assert isinstance(img, np.ndarray) and img.dtype == np.uint8 and img.flags.c_contiguous
    np.testing.assert_array_equal(img, bgr)


def test_keyword_arguments_and_array_passed_through_untouched(captured):
    img = gradient()
    before = img.copy()
    sdk.kestrova_anpr_from_cv2(anpr_d_or_ocr=D, anpr_r_or_img=R, img_or_mmc=img, mmc=C)
    assert captured[0][2] is img
    np.testing.assert_array_equal(img, before)


@pytest.mark.parametrize(
    "fn",
    [sdk.kestrova_anpr_from_cv2, sdk.kestrova_anpr_from_pil, sdk.kestrova_anpr_from_image_file],
)
@pytest.mark.parametrize("args", [(None, "I"), ("I", D), (C, D, "I"), (X,)])
def test_first_argument_must_be_an_engine(fn, args, captured):
    with pytest.raises(TypeError, match="^First arg must be a detector or OCR model$"):
        fn(*[gradient() if a == "I" else a for a in args])
    assert captured == []


@pytest.mark.parametrize("args,kwargs", [((), {}), ((D, R, 1, C, 5), {}), ((D,), {"image": 1})])
def test_wrong_argument_shapes_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        sdk.kestrova_anpr_from_cv2(*args, **kwargs)


def test_engine_test_passes_on_lookup_failures_other_than_a_missing_attribute():
    class Broken:
        @property
        def detector(self):
            raise ValueError("boom")

    assert sdk._is_det_model(Ocr()) is False and sdk._is_ocr_model(Ocr()) is True
    with pytest.raises(ValueError, match="boom"):
        sdk._is_det_model(Broken())


@pytest.mark.parametrize("what", ["missing", "folder", "text", "path object"])
def test_unreadable_files_fail_to_load(tmp_path, what, captured):
    from pathlib import Path

    text = tmp_path / "notes.txt"
    text.write_text("not an image")
    args = {
        "missing": (D, str(tmp_path / "nope.jpg")),
        "folder": (D, str(tmp_path)),
        "text": (D, R, str(text)),
        "path object": (D, Path(text)),  # not text: takes the recogniser's place
    }[what]
    with pytest.raises(ValueError, match="^Failed to load image$") as info:
        sdk.kestrova_anpr_from_image_file(*args)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert captured == []


@pytest.mark.parametrize(
    "kind,text",
    [
        ("plain EPS", "Unsupported image format: EPS"),
        ("EPSF", "Unsupported image format: EPS"),
        ("DOS binary EPS", "Unsupported image format: EPS"),
        # Its reader is never tried, and its header names no format: no image.
        ("IPTC wrapping EPS", "Failed to load image"),
    ],
)
def test_files_whose_reader_runs_an_outside_program_are_refused(
    kind, text, tmp_path, captured, monkeypatch
):
    import subprocess

    started = []

    def no_child(*args, **kwargs):
        started.append(args)
        raise AssertionError("a child process was started")

    monkeypatch.setattr(subprocess, "Popen", no_child)
    path = tmp_path / "x.jpg"
    path.write_bytes(GHOSTSCRIPT_PICTURES[kind])
    with pytest.raises(ValueError) as info:
        sdk.kestrova_anpr_from_image_file(D, str(path))
    assert (str(info.value), started, captured) == (text, [], [])
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize("fmt", ["JPEG", "PNG", "BMP", "GIF", "TIFF", "WEBP", "TGA", "PPM"])
def test_raster_files_of_any_name_are_read(fmt, tmp_path, captured):
    path = tmp_path / "x.jpg"
    Image.fromarray(gradient()).save(path, fmt)
    sdk.kestrova_anpr_from_image_file(D, str(path))
    with Image.open(path) as pic:
        want = np.asarray(pic.convert("RGB"))[:, :, ::-1]
    np.testing.assert_array_equal(captured[0][2], want)


@pytest.mark.parametrize("mode", ["L", "RGBA", "P", "RGB"])
def test_pictures_and_files_of_any_mode_reach_the_run_as_the_same_bgr_array(
    mode, tmp_path, captured
):
    pic = Image.fromarray(gradient()).convert(mode)
    path = tmp_path / "p.png"
    pic.save(path)
    sdk.kestrova_anpr_from_pil(D, pic)
    sdk.kestrova_anpr_from_image_file(D, str(path))
    want = np.asarray(pic.convert("RGB"))[:, :, ::-1]
    for call in captured:
        assert call[2].shape == (40, 60, 3) and call[2].flags.c_contiguous
        np.testing.assert_array_equal(call[2], want)
    assert pic.mode == mode  # the caller's picture is not converted in place


def test_pil_entry_with_an_untested_non_picture_fails_reading_its_mode():
    with pytest.raises(AttributeError):
        sdk.kestrova_anpr_from_pil(D, R, gradient())


# ---------------------------------------------------------------- the run


def test_per_plate_run_builds_plates_in_detector_order_from_exact_crops():
    img = gradient()
    d = Detector(
        [
            det((10.7, 5.2, 30.9, 20.0), 0.875),
            det((10.2, 5.0, 10.9, 30.0)),  # truncates to an empty crop
            det((40.0, 30.0, 99.0, 99.0), 0.57, key="box"),  # past the edges
            {"bbox": [-4.5, -3.0, 5.0, 6.0], "box": [0, 0, 1, 1], "score": 1.0},  # bbox wins
        ]
    )
    r = Ocr(("AB1", 91), ("", 12), ("CD2", 77))
    out = sdk.kestrova_anpr_from_cv2(d, r, img)
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert d.images[0] is img
    assert out["results"] == [
        {"ocr": "AB1", "ocr_conf": 91, "ltrb": [10, 5, 30, 20], "ltrb_conf": 87},
        {"ocr": "", "ocr_conf": 12, "ltrb": [40, 30, 99, 99], "ltrb_conf": 56},
        {"ocr": "CD2", "ocr_conf": 77, "ltrb": [-4, -3, 5, 6], "ltrb_conf": 100},
    ]
    assert [list(p) for p in out["results"]] == [["ocr", "ocr_conf", "ltrb", "ltrb_conf"]] * 3
    # Negative coordinates crop from the edge, not from the far side.
    crops = [img[5:20, 10:30], img[30:, 40:], img[0:6, 0:5]]
    for pic, crop in zip(r.seen, crops):
        assert isinstance(pic, Image.Image) and pic.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(pic), crop)  # bytes kept in BGR order


@pytest.mark.parametrize(
    "img,mode_in",
    [
        (gradient(c=1)[:, :, 0], "L"),
        (gradient(c=4), "RGBA"),
        (gradient()[:, ::-1], "RGB"),  # negative strides
        (gradient().astype(np.uint16) * 0 + gradient().astype(np.uint16), None),
    ],
)
def test_crops_of_other_array_kinds_go_through_the_picture_library(img, mode_in):
    r = Ocr()
    if mode_in is None:  # not 8-bit: the picture library's own error
        with pytest.raises(TypeError):
            sdk.kestrova_anpr_from_cv2(Detector([det((1, 2, 20, 30))]), r, img)
        return
    sdk.kestrova_anpr_from_cv2(Detector([det((1, 2, 20, 30))]), r, img)
    (pic,) = r.seen
    assert pic.mode == "RGB"
    want = Image.fromarray(np.ascontiguousarray(img[2:30, 1:20])).convert("RGB")
    assert pic.tobytes() == want.tobytes()


def test_detector_only_gives_boxes_with_empty_readings():
    out = sdk.kestrova_anpr_from_cv2(Detector([det((1, 2, 3, 4), 0.5)]), gradient())
    assert out["results"] == [{"ocr": "", "ocr_conf": 0.0, "ltrb": [1, 2, 3, 4], "ltrb_conf": 50}]
    assert isinstance(out["results"][0]["ocr_conf"], float) and out["ocr_proc_sec"] == 0.0


def test_batch_recogniser_gets_views_in_one_call():
    img = gradient()
    r = OcrV14()
    d = Detector([det((1, 1, 9, 9)), det((5, 5, 5.5, 9)), det((20, 10, 30, 20), 0.7)])
    out = sdk.kestrova_anpr_from_cv2(d, r, img, None)
    (batch,) = r.batches
    assert isinstance(batch, list) and len(batch) == 2
    for view, want in zip(batch, [img[1:9, 1:9], img[10:20, 20:30]]):
        assert view.base is not None and np.shares_memory(view, img)
        np.testing.assert_array_equal(view, want)
    assert out["results"] == [
        {"ocr": "P0", "ocr_conf": 80, "ltrb": [1, 1, 9, 9], "ltrb_conf": 90},
        {"ocr": "P1", "ocr_conf": 81, "ltrb": [20, 10, 30, 20], "ltrb_conf": 70},
    ]


@pytest.mark.parametrize(
    "answers,expect",
    [
        ([("A", 1)], [("A", 1)]),  # fewer answers: last crop gets no plate
        ([("A", 1), ("B", 2), ("C", 3)], IndexError),  # more answers than crops
    ],
)
def test_batch_answer_count_mismatch(answers, expect):
    def run():
        return sdk.kestrova_anpr_from_cv2(
            Detector([det((1, 1, 9, 9)), det((2, 2, 8, 8))]), OcrV14(answers), gradient()
        )

    if expect is IndexError:
        with pytest.raises(IndexError):
            run()
    else:
        assert [(p["ocr"], p["ocr_conf"]) for p in run()["results"]] == expect


@pytest.mark.parametrize("recogniser", [Ocr(), OcrV14()])
def test_nothing_to_read_calls_neither_recogniser_nor_client(recogniser):
    mmc = Mmc()
    for detections in ([], [det((10.2, 5.0, 10.9, 30.0))]):
        out = sdk.kestrova_anpr_from_cv2(Detector(detections), recogniser, gradient(), mmc)
        assert out["results"] == [] and out["ocr_proc_sec"] == 0.0 and len(out) == 3
    assert mmc.calls == []
    assert (recogniser.seen if isinstance(recogniser, Ocr) else recogniser.batches) == []


def test_recogniser_only_reads_the_whole_image():
    img = gradient()
    r, rb = Ocr(("XY9", 66)), OcrV14([("A", 1), ("B", 2)])
    out = sdk.kestrova_anpr_from_cv2(r, img)
    assert out["results"] == [
        {"ocr": "XY9", "ocr_conf": 66, "ltrb": [0, 0, 60, 40], "ltrb_conf": 100}
    ]
    assert out["ltrb_proc_sec"] == 0.0
    np.testing.assert_array_equal(np.asarray(r.seen[0]), img)
    out = sdk.kestrova_anpr_from_cv2(rb, img)
    assert rb.batches[0][0] is img and [p["ocr"] for p in out["results"]] == ["A", "B"]
    assert [p["ltrb"] for p in out["results"]] == [[0, 0, 60, 40]] * 2
    with pytest.raises(ValueError):
        sdk.kestrova_anpr_from_cv2(r, np.zeros(5, np.uint8))


def test_neither_engine_returns_empty_record_without_looking_at_the_image():
    out = sdk._run_pipeline(None, None, None, Mmc())
    assert out == {"results": [], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}


def test_times_are_wall_clock_spans_rounded_half_to_even(monkeypatch):
    ticks = iter([100.0, 100.125, 200.0, 200.25, 300.0, 300.125])

    class Clock:
        @staticmethod
        def time():
            return next(ticks)

    monkeypatch.setattr(sdk, "time", Clock)
    out = sdk.kestrova_anpr_from_cv2(
        Detector([det((1, 1, 9, 9)), det((2, 2, 9, 9))]), Ocr(), gradient()
    )
    assert (out["ltrb_proc_sec"], out["ocr_proc_sec"]) == (0.12, 0.38)


@pytest.mark.parametrize(
    "detection,error",
    [
        ({"score": 0.9}, KeyError),
        ({"bbox": [1, 2, 3]}, ValueError),
        ({"bbox": [1, 2, 3, 4, 5]}, ValueError),
        ({"bbox": [1, 2, 9, 9]}, KeyError),  # no score
        ({"bbox": [1, 2, float("nan"), 9], "score": 1}, ValueError),
    ],
)
def test_malformed_detections_fail_the_call(detection, error):
    with pytest.raises(error):
        sdk.kestrova_anpr_from_cv2(Detector([detection]), Ocr(), gradient())


def test_empty_crop_is_skipped_before_its_score_is_read():
    out = sdk.kestrova_anpr_from_cv2(Detector([{"bbox": [3, 3, 3, 9]}]), gradient())
    assert out["results"] == []


def test_engine_failures_reach_the_caller():
    class Failing:
        def detector(self, img):
            raise RuntimeError("Detector not initialized")

    with pytest.raises(RuntimeError, match="Detector not initialized"):
        sdk.kestrova_anpr_from_cv2(Failing(), Ocr(), gradient(), Mmc())


# ---------------------------------------------------------------- the merge

FULL_HD = np.broadcast_to(np.uint8(0), (1080, 1920, 3))


def plates(*texts):
    return [
        {"ocr": t, "ocr_conf": 50, "ltrb": [100, 200, 300, 260], "ltrb_conf": 90} for t in texts
    ]


def merge(answer=None, error=None, records=None):
    records = plates("", "KEEP") if records is None else records
    out = {"results": records, "ltrb_proc_sec": 0.1, "ocr_proc_sec": 0.2}
    client = Mmc(answer, error)
    assert sdk._enrich_mmc(client, FULL_HD, records, out) is None
    return client, out


def attrs(plate="", conf=0.0, **more):
    return {
        "mmc_make": "Volvo",
        "mmc_make_conf": 0.9,
        "mmc_plate": plate,
        "mmc_plate_conf": conf,
        **more,
    }


def test_plates_are_described_by_text_and_box_fractions():
    client, _ = merge()
    img, given = client.calls[0]
    assert img is FULL_HD
    assert given == [
        {"ocr": "", "ltrb": [0.0521, 0.1852, 0.1562, 0.2407]},
        {"ocr": "KEEP", "ltrb": [0.0521, 0.1852, 0.1562, 0.2407]},
    ]
    assert [list(p) for p in given] == [["ocr", "ltrb"]] * 2


def test_merge_copies_attributes_and_fills_an_empty_reading():
    answer = {
        "results": [attrs("AB123", 0.87), attrs("ZZ999", 0.5), attrs()],
        "mmc_request_id": "r1",
        "mmc_backend": "cloud",
        "_client_sec": 0.3,
        "mmc_error": "quota",
        "mmc_model_sec": 1.23456,
        "mmc_calls_today": 7,
    }
    _, out = merge(answer)
    first, second = out["results"]
    assert first == {
        "ocr": "AB123",
        "ocr_conf": 87.0,
        "ltrb": [100, 200, 300, 260],
        "ltrb_conf": 90,
        **attrs("AB123", 0.87),
    }
    assert list(first)[:4] == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]
    assert second["ocr"] == "KEEP" and second["ocr_conf"] == 50 and second["mmc_plate"] == "ZZ999"
    # Only the usage keys reach the result, in their own order, unchanged.
    assert list(out)[3:] == ["mmc_model_sec", "mmc_calls_today", "mmc_request_id"]
    assert out["mmc_model_sec"] == 1.23456 and "mmc_error" not in out


@pytest.mark.parametrize(
    "entry,ocr,conf",
    [
        (attrs("AB1", 1), "AB1", 100),  # an integer stays an integer
        ({"mmc_plate": "AB1"}, "AB1", 0),  # no confidence: integer 0
        (attrs("", 0.9), "", 50),  # the back-end read nothing either
        (attrs("AB1", 0.12345), "AB1", 12.3),
    ],
)
def test_replacement_of_an_empty_reading(entry, ocr, conf):
    _, out = merge({"results": [entry]})
    plate = out["results"][0]
    assert (plate["ocr"], plate["ocr_conf"]) == (ocr, conf)
    assert type(plate["ocr_conf"]) is type(conf)
    assert out["results"][1] == plates("KEEP")[0]  # beyond the answer: untouched


def test_answer_cannot_overwrite_the_recognition_keys():
    entry = attrs("NEW", 0.5, ocr="HACK", ocr_conf=1, ltrb=[0, 0, 1, 1], ltrb_conf=5)
    _, out = merge({"results": [entry, entry]})
    first, second = out["results"]
    assert (first["ocr"], first["ocr_conf"], first["ltrb"], first["ltrb_conf"]) == (
        "NEW",
        50.0,
        [100, 200, 300, 260],
        90,
    )
    assert (second["ocr"], second["ocr_conf"]) == ("KEEP", 50) and second["mmc_plate"] == "NEW"


def test_answer_without_results_still_gives_usage():
    _, out = merge({"mmc_request_sec": 0.5, "mmc_daily_limit": 100})
    assert out["results"] == plates("", "KEEP")
    assert list(out)[3:] == ["mmc_request_sec", "mmc_daily_limit"]


class LinkError(RuntimeError):
    pass


@pytest.mark.parametrize(
    "error,text",
    [
        (RuntimeError("Connection failed: refused"), "Connection failed: refused"),
        (ValueError("Invalid image"), "ValueError: Invalid image"),
        (LinkError("down"), "LinkError: down"),
        (KeyError("x"), "KeyError: 'x'"),
    ],
)
def test_back_end_failures_become_mmc_error(error, text):
    _, out = merge(error=error)
    assert out == {
        "results": plates("", "KEEP"),
        "ltrb_proc_sec": 0.1,
        "ocr_proc_sec": 0.2,
        "mmc_error": text,
    }


@pytest.mark.parametrize("bad", [["not", "a map"], attrs("AB1", "0.9"), attrs("AB1", None)])
def test_malformed_entry_stops_the_merge_leaving_its_plate_untouched(bad):
    records = plates("", "", "")
    _, out = merge(
        {"results": [attrs("OK1", 0.5), bad, attrs("OK3", 0.5)], "mmc_request_id": "r"},
        records=records,
    )
    assert out["results"][0]["ocr"] == "OK1" and out["results"][0]["mmc_make"] == "Volvo"
    assert out["results"][1:] == plates("", "")
    assert out["mmc_error"].startswith("TypeError: ") and "mmc_request_id" not in out


def test_interruptions_are_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        merge(error=KeyboardInterrupt())


def test_pipeline_hands_its_plates_and_image_to_the_client():
    img = gradient()
    client = Mmc({"results": [attrs("QQ1", 0.4)], "mmc_request_sec": 0.01})
    out = sdk.kestrova_anpr_from_cv2(Detector([det((0, 0, 30, 20))]), Ocr(("", 3)), img, client)
    (call,) = client.calls
    assert call[0] is img and call[1] == [{"ocr": "", "ltrb": [0.0, 0.0, 0.5, 0.5]}]
    assert out["results"][0]["ocr"] == "QQ1" and out["results"][0]["ocr_conf"] == 40.0
    assert out["mmc_request_sec"] == 0.01
    assert sdk.MMC_USAGE_KEYS == [
        "mmc_model_sec",
        "mmc_request_sec",
        "mmc_daily_limit",
        "mmc_calls_today",
        "mmc_request_id",
    ]


def test_package_namespace_offers_the_entry_points():
    import kestrova_anpr

    for name in (
        "kestrova_anpr_from_cv2",
        "kestrova_anpr_from_pil",
        "kestrova_anpr_from_image_file",
    ):
        assert getattr(kestrova_anpr, name) is getattr(sdk, name)


# ---------------------------------------------------------------- real engines


@pytest.fixture
def engines(model_store):
    """Real detector and recogniser on the test models: two plates, the right
    one scored higher; dark crops read "DARK1", bright ones "LITE2"."""
    from support import model_builder as mb

    model_store.lay(
        detector_rows=[[0.25, 0.5, 0.2, 0.2, 0.8], [0.75, 0.5, 0.2, 0.2, 0.9]],
        ocr_logits=[mb.logits_for_text("DARK1", steps=8), mb.logits_for_text("LITE2", steps=8)],
    )
    from kestrova_anpr import kt_anpr_detector_v17, kt_anpr_ocr_v17

    return kt_anpr_detector_v17("320p_fp32", "cpu"), kt_anpr_ocr_v17("fp32", "eude", "cpu")


def test_real_engines_read_each_plate_from_its_own_crop(engines, tmp_path):
    d, r = engines
    img = np.full((200, 400, 3), 30, np.uint8)
    img[:, 200:] = 220
    out = sdk.kestrova_anpr_from_cv2(d, r, img)
    assert [(p["ocr"], p["ltrb"], p["ltrb_conf"]) for p in out["results"]] == [
        ("LITE2", [260, 80, 340, 120], 89),  # score 0.9 as a 32-bit float: 89.99... -> 89
        ("DARK1", [60, 80, 140, 120], 80),
    ]
    crop = Image.fromarray(np.ascontiguousarray(img[80:120, 260:340]))
    assert out["results"][0]["ocr_conf"] == r.predict(crop)[1]
    path = tmp_path / "two.png"
    Image.fromarray(img[:, :, ::-1]).save(path)
    with Image.open(path) as pic:
        from_pil = sdk.kestrova_anpr_from_pil(d, r, pic)
    for other in (sdk.kestrova_anpr_from_image_file(d, r, str(path)), from_pil):
        assert other["results"] == out["results"]
    # Recogniser alone: the whole picture (mean brightness below half) is one plate.
    (whole,) = sdk.kestrova_anpr_from_cv2(r, img)["results"]
    assert (whole["ltrb"], whole["ocr"]) == ([0, 0, 400, 200], "DARK1")


def test_own_predict_reads_the_crop_view_a_replaced_one_gets_the_picture(engines):
    from kestrova_anpr.kestrova_anpr_r_v17 import kt_anpr_ocr_v17_base

    d, _ = engines
    img = np.full((200, 400, 3), 30, np.uint8)
    img[:, 200:] = 220
    prepared, given = [], []

    class Spy(kt_anpr_ocr_v17_base):
        def _preprocess_batch(self, images):
            prepared.extend(images)
            return super()._preprocess_batch(images)

    class Replaced(Spy):
        def predict(self, images):
            given.append(images)
            return super().predict(images)

    out = sdk.kestrova_anpr_from_cv2(d, Spy("fp32", "eude", "cpu"), img)
    assert [p["ocr"] for p in out["results"]] == ["LITE2", "DARK1"]
    # the class's own predict: the crops reach the preparation as views of the image
    assert [v.shape for v in prepared] == [(40, 80, 3), (40, 80, 3)]
    assert all(np.shares_memory(v, img) for v in prepared)

    replaced = sdk.kestrova_anpr_from_cv2(d, Replaced("fp32", "eude", "cpu"), img)
    assert replaced["results"] == out["results"]  # the same bytes read either way
    assert len(given) == 2 and all(isinstance(p, Image.Image) and p.mode == "RGB" for p in given)

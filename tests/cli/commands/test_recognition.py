from types import SimpleNamespace

import pytest

REGION_TEXT = (
    "Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country "
    "name (germany, korea...), or region (eu, na, kr, cn, jp, univ)."
)


@pytest.fixture
def engines(cli, monkeypatch):
    """Engines and pipeline replaced by recorders; `answer` is what the pipeline returns."""
    state = SimpleNamespace(calls=[], answer={"results": []}, fail=None)

    def region(value):
        state.calls.append(("region", value))
        if value == "mars":
            raise ValueError(REGION_TEXT.format(value))
        return {"univ": "univ", "de": "euplus"}[value]

    def detector(name, backend="auto"):
        state.calls.append(("detector", name, backend))
        return "DET"

    def ocr(name, region_name, backend="auto"):
        state.calls.append(("ocr", name, region_name, backend))
        return "OCR"

    def pipeline(det, rec, path):
        state.calls.append(("pipeline", det, rec, path))
        if state.fail is not None:
            raise state.fail
        return state.answer

    monkeypatch.setattr(cli, "to_internal_region", region)
    monkeypatch.setattr(cli, "kt_anpr_detector_v17", detector)
    monkeypatch.setattr(cli, "kt_anpr_ocr_v17", ocr)
    monkeypatch.setattr(cli, "kestrova_anpr_from_image_file", pipeline)
    return state


def test_engines_are_built_from_the_options_per_image(cli, engines):
    args = SimpleNamespace(
        detector_model="v17_320p_fp32",
        ocr_model="int8",
        region="de",
        backend="cuda",
        confidence=0.9,
        detector_version="v17",
    )
    cli.process_image("a.jpg", args)
    cli.process_image(image_path="b.jpg", args=args)
    once = [
        ("region", "de"),
        ("detector", "v17_320p_fp32", "cuda"),
        ("ocr", "int8", "euplus", "cuda"),
    ]
    assert engines.calls == (
        once + [("pipeline", "DET", "OCR", "a.jpg")] + once + [("pipeline", "DET", "OCR", "b.jpg")]
    )


def test_missing_options_take_defaults(cli, engines):
    cli.process_image("a.jpg", SimpleNamespace())
    assert engines.calls[:3] == [
        ("region", "univ"),
        ("detector", "640p_fp32", "cpu"),
        ("ocr", "fp32", "univ", "cpu"),
    ]


@pytest.mark.parametrize(
    "entry,expected",
    [
        (
            {"ocr": "AB12", "ocr_conf": 97, "ltrb": [1, 2, 3, 4], "ltrb_conf": 83},
            {"ocr_text": "AB12", "ocr_conf": 0.97, "bbox": [1, 2, 3, 4], "bbox_conf": 0.83},
        ),
        (
            {"ocr": "", "ocr_conf": 100, "ltrb": [0, 0, 9, 9], "ltrb_conf": 25},
            {"ocr_text": "", "ocr_conf": 1.0, "bbox": [0, 0, 9, 9], "bbox_conf": 0.25},
        ),
        # A recogniser confidence of 1 is one percent, not full confidence.
        (
            {"ocr": "X", "ocr_conf": 1, "ltrb": [], "ltrb_conf": 1},
            {"ocr_text": "X", "ocr_conf": 0.01, "bbox": [], "bbox_conf": 1},
        ),
        (
            {"ocr_conf": 0, "ltrb_conf": 0},
            {"ocr_text": "", "ocr_conf": 0.0, "bbox": [], "bbox_conf": 0},
        ),
        ({}, {"ocr_text": "", "ocr_conf": 0.0, "bbox": [], "bbox_conf": 0}),
    ],
)
def test_plate_records(cli, engines, entry, expected):
    engines.answer = {"results": [entry], "det_time": 1.0}
    [plate] = cli.process_image("a.jpg", SimpleNamespace())
    assert plate == expected
    assert list(plate) == ["ocr_text", "ocr_conf", "bbox", "bbox_conf"]
    assert type(plate["bbox_conf"]) is type(expected["bbox_conf"])
    assert type(plate["ocr_conf"]) is float


def test_bbox_is_the_pipelines_own_list(cli, engines):
    box = [5, 6, 7, 8]
    engines.answer = {"results": [{"ocr": "A", "ocr_conf": 50, "ltrb": box, "ltrb_conf": 60}] * 2}
    plates = cli.process_image("a.jpg", SimpleNamespace())
    assert len(plates) == 2 and plates[0]["bbox"] is box


@pytest.mark.parametrize("answer", [None, {}, {"det_time": 1.0}, {"results": []}])
def test_no_plates(cli, engines, answer):
    engines.answer = answer
    assert cli.process_image("a.jpg", SimpleNamespace()) == []


@pytest.mark.parametrize(
    "failure,text",
    [
        (ValueError("Failed to load image"), "Failed to load image"),
        (RuntimeError("Invalid model: 1280p"), "Invalid model: 1280p"),
        (
            OSError(),
            "Failed to process image. Check the image file and the model, region and "
            "backend options.",
        ),
    ],
)
def test_failures_become_value_errors(cli, engines, failure, text):
    engines.fail = failure
    with pytest.raises(ValueError) as info:
        cli.process_image("a.jpg", SimpleNamespace())
    assert str(info.value) == text


def test_rejected_region_builds_no_engine(cli, engines):
    with pytest.raises(ValueError, match=r"^Unsupported region 'mars'\. Use a 2-letter"):
        cli.process_image("a.jpg", SimpleNamespace(region="mars"))
    assert engines.calls == [("region", "mars")]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_unchanged(cli, engines, stop):
    engines.fail = stop()
    with pytest.raises(stop):
        cli.process_image("a.jpg", SimpleNamespace())

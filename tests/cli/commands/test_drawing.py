from types import SimpleNamespace

import numpy as np
import pytest
from PIL import ImageFont

RED_BGR = (0, 0, 255)


def picture(height=120, width=160):
    image = np.zeros((height, width, 3), np.uint8)
    image[:] = RED_BGR
    return image


class RecordingDraw:
    """Stands in for ImageDraw.Draw: records shapes, measures every label 50 x 14."""

    calls = []

    def __init__(self, picture):
        RecordingDraw.calls = []

    def rectangle(self, xy, **kw):
        self.calls.append(("rectangle", tuple(xy), kw))

    def textbbox(self, xy, text, font=None):
        return (0, 4, 50, 18)

    def text(self, xy, text, **kw):
        self.calls.append(("text", tuple(xy), text))


@pytest.fixture
def recording(cli, monkeypatch):
    monkeypatch.setattr(cli, "ImageDraw", SimpleNamespace(Draw=RecordingDraw))
    return RecordingDraw


@pytest.mark.parametrize(
    "result,frame,band,origin,label",
    [
        # Room above the box: label line 90, band 71..95, text at 76.
        (
            {"bbox": [20, 100, 80, 110], "ocr_text": "ABC123", "ocr_conf": 0.97},
            (20, 100, 80, 110),
            (20, 71, 70, 95),
            (20, 76),
            "ABC123 (0.97)",
        ),
        # No room: label line 29, inside the box.
        (
            {"bbox": [10.9, 5, 60.2, 40], "ocr_text": "", "ocr_conf": 1},
            (10, 5, 60, 40),
            (10, 10, 60, 34),
            (10, 15),
            " (1.00)",
        ),
        # y1 - 10 equal to the label height still goes inside.
        ({"bbox": [0, 24, 30, 50]}, (0, 24, 30, 50), (0, 29, 50, 53), (0, 34), "N/A (0.00)"),
        (
            {"bbox": [0, 25, 30, 50], "ocr_text": "Z"},
            (0, 25, 30, 50),
            (0, -4, 50, 20),
            (0, 1),
            "Z (0.00)",
        ),
    ],
)
def test_label_placement(cli, recording, result, frame, band, origin, label):
    cli.draw_results(picture(), [result])
    assert recording.calls == [
        ("rectangle", frame, {"outline": (0, 255, 0), "width": 2}),
        ("rectangle", band, {"fill": (0, 255, 0)}),
        ("text", origin, label),
    ]


def test_empty_results_give_an_equal_new_array(cli):
    image = picture()
    drawn = cli.draw_results(image=image, results=[])
    assert drawn is not image and np.array_equal(drawn, image)
    assert drawn.dtype == np.uint8 and drawn.flags["C_CONTIGUOUS"]


def test_real_drawing_keeps_channel_order_and_input(cli):
    image = picture()
    before = image.copy()
    drawn = cli.draw_results(
        image, [{"bbox": [20, 60, 100, 100], "ocr_text": "AB12", "ocr_conf": 0.5}]
    )
    assert np.array_equal(image, before)
    assert tuple(drawn[80, 20]) == (0, 255, 0)  # left edge of the frame
    assert tuple(drawn[80, 60]) == RED_BGR  # inside the frame: untouched
    band = drawn[35:55, 20:60].reshape(-1, 3)
    assert any(tuple(p) == (0, 0, 0) for p in band)  # label text on the band


def test_box_past_the_edges_is_clipped(cli):
    drawn = cli.draw_results(picture(40, 40), [{"bbox": [-10, 2, 400, 300], "ocr_text": "W" * 40}])
    assert drawn.shape == (40, 40, 3)


def test_result_without_bbox_is_a_key_error(cli):
    with pytest.raises(KeyError):
        cli.draw_results(picture(), [{"ocr_text": "A"}])


def test_linux_font(cli):
    font = cli._get_cli_font()
    assert font.path == "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" and font.size == 16


@pytest.mark.parametrize(
    "system,available,expected",
    [
        ("Windows", {"C:/Windows/Fonts/consola.ttf"}, "C:/Windows/Fonts/consola.ttf"),
        (
            "Darwin",
            {"/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"},
            "/System/Library/Fonts/Helvetica.ttc",
        ),
        (
            "Linux",
            {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"},
            "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        ),
        ("FreeBSD", set(), "default"),
    ],
)
def test_font_candidates(cli, monkeypatch, system, available, expected):
    def truetype(path, size):
        if path not in available:
            raise OSError("cannot open resource")
        return (path, size)

    monkeypatch.setattr(cli, "platform", SimpleNamespace(system=lambda: system))
    monkeypatch.setattr(
        cli,
        "ImageFont",
        SimpleNamespace(truetype=truetype, load_default=lambda *a: "default" if not a else None),
    )
    font = cli._get_cli_font(20)
    assert font == (expected if expected == "default" else (expected, 20))


def test_font_errors_other_than_missing_files_propagate(cli, monkeypatch):
    def truetype(path, size):
        raise ValueError("bad size")

    monkeypatch.setattr(cli, "ImageFont", SimpleNamespace(truetype=truetype))
    with pytest.raises(ValueError, match="bad size"):
        cli._get_cli_font(16)


def test_drawing_without_any_font_file(cli, monkeypatch):
    monkeypatch.setattr(cli, "platform", SimpleNamespace(system=lambda: "Plan9"))
    real = ImageFont.truetype
    monkeypatch.setattr(
        cli,
        "ImageFont",
        SimpleNamespace(
            truetype=lambda path, size: real("/nonexistent/font.ttf", size),
            load_default=ImageFont.load_default,
        ),
    )
    drawn = cli.draw_results(
        picture(), [{"bbox": [20, 60, 100, 100], "ocr_text": "AB", "ocr_conf": 0.9}]
    )
    assert tuple(drawn[80, 20]) == (0, 255, 0)

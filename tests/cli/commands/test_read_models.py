"""`read` with the real engines and pipeline on the test model pair."""

import json
import os

import numpy as np
import pytest
from PIL import Image, ImageDraw

from support.pictures import GHOSTSCRIPT_PICTURES, ghostscript_stand_in


@pytest.fixture
def shots(tmp_path):
    folder = tmp_path / "shots"
    folder.mkdir()
    for name, size in (("a.jpg", (640, 480)), ("b.png", (320, 240))):
        picture = Image.new("RGB", size, (90, 30, 30))
        w, h = size
        ImageDraw.Draw(picture).rectangle([w * 0.4, h * 0.45, w * 0.6, h * 0.55], fill="white")
        picture.save(folder / name)
    return folder


def test_read_folder_end_to_end(run_main, model_store, shots, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    result = run_main(str(shots), "--output", str(out), "--json", str(tmp_path / "r.json"))
    assert result.code == 0
    assert result.out == (
        "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5\n"
        "a.jpg: 1 plates: AB123 (1.00)\n  → Saved: detected_a.jpg\n"
        "b.png: 1 plates: AB123 (1.00)\n  → Saved: detected_b.png\n"
        f"\nResults saved to: {tmp_path / 'r.json'}\n"
        "\nTotal: 2 plates from 2 images\n"
    )
    plates = json.loads((tmp_path / "r.json").read_text())
    # The test detector answers one plate of 20 % x 10 % in the middle.
    assert [p["bbox"] for p in plates] == [[256, 216, 384, 264], [128, 108, 192, 132]]
    assert [p["filename"] for p in plates] == [str(shots / "a.jpg"), str(shots / "b.png")]
    assert all(p["ocr_conf"] == 1.0 and 0.25 <= p["bbox_conf"] <= 1 for p in plates)
    drawn = np.asarray(Image.open(out / "detected_b.png"))
    assert tuple(drawn[120, 128]) == (0, 255, 0)


@pytest.mark.parametrize(
    "options,error",
    [
        (["--region", "mars"], "Unsupported region 'mars'. Use a 2-letter country code"),
        (["--detector-model", "1280p"], "Invalid model: 1280p"),
    ],
)
def test_engine_refusals_reach_the_image_line(run_main, model_store, shots, options, error):
    result = run_main("read", str(shots / "b.png"), *options)
    assert result.code == 1  # the image was not read
    assert result.out.splitlines()[1].startswith("b.png: Error: " + error)
    assert result.out.endswith("\nTotal: 0 plates from 1 images\n")


def test_unreadable_image(run_main, model_store, tmp_path):
    (tmp_path / "broken.jpg").write_bytes(b"not a picture")
    result = run_main(str(tmp_path / "broken.jpg"))
    assert result.out.splitlines()[1] == "broken.jpg: Error: Failed to load image"
    assert result.code == 1


@pytest.mark.parametrize(
    "kind,error,companion",
    [
        ("plain EPS", "Unsupported image format: EPS", "BMP"),
        ("EPSF", "Unsupported image format: EPS", "TIFF"),
        ("DOS binary EPS", "Unsupported image format: EPS", "GIF"),
        ("IPTC wrapping EPS", "Failed to load image", "WEBP"),
    ],
)
def test_pictures_drawn_by_an_outside_program_fail_their_line_alone(
    console, model_store, tmp_path, monkeypatch, kind, error, companion
):
    bin_folder, started = ghostscript_stand_in(tmp_path)
    monkeypatch.setenv("PATH", f"{bin_folder}{os.pathsep}{os.environ['PATH']}")
    (tmp_path / "x.jpg").write_bytes(GHOSTSCRIPT_PICTURES[kind])
    picture = Image.new("RGB", (320, 240), (90, 30, 30))
    ImageDraw.Draw(picture).rectangle([128, 108, 192, 132], fill="white")
    # Any raster format goes under any accepted name; its annotated copy is drawn too.
    picture.save(tmp_path / "plate.jpeg", companion)
    result = console("read", "x.jpg", "plate.jpeg", "--output", "out/", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    assert result.stdout.splitlines()[1:4] == [
        f"x.jpg: Error: {error}",
        "plate.jpeg: 1 plates: AB123 (1.00)",
        "  → Saved: detected_plate.jpeg",
    ]
    assert not started.exists()

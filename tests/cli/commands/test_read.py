import json
import os
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image


def read_args(inputs, **options):
    values = dict(
        input=[str(i) for i in inputs],
        detector_model="640p_fp32",
        ocr_model="fp32",
        region="univ",
        detector_version="v17",
        ocr_version="v17",
        backend="cpu",
        confidence=0.5,
        output=None,
        json=None,
    )
    values.update(options)
    return SimpleNamespace(**values)


def plate(text, conf, box=(2, 3, 20, 12), bbox_conf=0.9):
    return {"ocr_text": text, "ocr_conf": conf, "bbox": list(box), "bbox_conf": bbox_conf}


@pytest.fixture
def images(tmp_path):
    folder = tmp_path / "shots"
    folder.mkdir()

    def make(name, where=folder):
        path = where / name
        Image.new("RGB", (40, 30), (200, 10, 10)).save(path, format="PNG")
        return path

    return SimpleNamespace(folder=folder, make=make)


@pytest.fixture
def readings(cli, monkeypatch):
    """process_image replaced: file name -> plates, or an exception to raise."""
    table = {}
    calls = []

    def fake(image_path, args):
        calls.append(image_path)
        answer = table.get(os.path.basename(image_path), [])
        if isinstance(answer, BaseException):
            raise answer
        return [dict(p) for p in answer]

    monkeypatch.setattr(cli, "process_image", fake)
    return SimpleNamespace(table=table, calls=calls)


@pytest.fixture
def read(cli, capsys):
    def run(args):
        capsys.readouterr()
        try:
            cli.cmd_read(args)
            code = None
        except SystemExit as stop:
            code = stop.code
        return code, capsys.readouterr().out

    return run


@pytest.mark.parametrize(
    "name,accepted",
    [
        ("CAR.JPG", True),
        ("car.Jpeg", True),
        ("a.tif", True),
        ("a.tiff", True),
        ("a.bmp", True),
        ("car.gif", False),
        ("car", False),
        ("car.jpg.bak", False),
    ],
)
def test_validate_file_path_by_extension(cli, tmp_path, name, accepted):
    (tmp_path / name).touch()
    expected = (tmp_path / name).resolve() if accepted else None
    assert cli.validate_file_path(str(tmp_path / name)) == expected


def test_validate_file_path_resolves_folders_links_and_missing(cli, tmp_path, monkeypatch):
    (tmp_path / "car.jpg").touch()
    (tmp_path / "link.jpg").symlink_to(tmp_path / "car.jpg")
    (tmp_path / "dir.gif").mkdir()
    monkeypatch.chdir(tmp_path)
    assert cli.validate_file_path("link.jpg") == (tmp_path / "car.jpg").resolve()
    assert cli.validate_file_path("dir.gif") == (tmp_path / "dir.gif").resolve()
    assert cli.validate_file_path("missing.jpg") is None
    assert cli.validate_file_path("bad\0name.jpg") is None


def test_extension_set(cli):
    assert cli.ALLOWED_IMAGE_EXTENSIONS == {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"}


def test_no_valid_files(read, readings, tmp_path):
    (tmp_path / "notes.txt").touch()
    (tmp_path / "empty").mkdir()
    args = read_args(
        [tmp_path / "missing.jpg", tmp_path / "notes.txt", "*.png", tmp_path / "empty"],
        json=str(tmp_path / "out.json"),
    )
    code, out = read(args)
    assert code == 1
    assert out == (
        f"Skip: {tmp_path}/missing.jpg\nSkip: {tmp_path}/notes.txt\nSkip: *.png\nNo valid files\n"
    )
    assert not (tmp_path / "out.json").exists() and readings.calls == []


def test_folder_collection(read, readings, images):
    f = images.folder
    for name in ("a.jpg", "b.JPG", "c.Jpg", ".hidden.png", "d.PNG", "e.gif"):
        (f / name).touch()
    (f / "sub.jpg").mkdir()
    (f / "sub.jpg" / "inner.jpg").touch()
    code, out = read(read_args([f]))
    names = [os.path.basename(p) for p in readings.calls]
    assert sorted(names) == sorted(["a.jpg", "b.JPG", ".hidden.png", "d.PNG", "sub.jpg"])
    # Lower-case matches of an extension come before its upper-case ones.
    assert names.index("a.jpg") < names.index("b.JPG")
    assert all(p.startswith(str(f.resolve()) + "/") for p in readings.calls)
    assert out.startswith("Processing 5 images | 640p_fp32/fp32 | Conf: 0.5\n")


def test_folder_listing_follows_the_extension_set(cli, read, readings, images, monkeypatch):
    for name in ("a.webp", "b.jpg", "c.png"):
        (images.folder / name).touch()
    monkeypatch.setattr(cli, "ALLOWED_IMAGE_EXTENSIONS", {".webp", ".png"})
    read(read_args([images.folder]))
    assert sorted(os.path.basename(p) for p in readings.calls) == ["a.webp", "c.png"]


def test_unlistable_folder_contributes_nothing(cli, read, readings, images, monkeypatch):
    images.make("a.png")

    class Unlistable(type(cli.Path())):
        def glob(self, pattern, **kw):
            yield self / "first.png"
            raise PermissionError("denied")

    monkeypatch.setattr(cli, "Path", Unlistable)
    code, out = read(read_args([images.folder]))
    assert (code, out) == (1, "No valid files\n")


def test_run_lines_filter_and_total(read, readings, images, tmp_path):
    one, two, bad, none = (images.make(n) for n in ("one.png", "two.png", "bad.png", "none.png"))
    readings.table.update(
        {
            "one.png": [plate("AB12", 0.6), plate("LOW", 0.59), plate("CD34", 1.0)],
            "two.png": [plate("X", 0.75), {"bbox": [1, 1, 5, 5]}],
            "bad.png": ValueError("Failed to load image"),
            "none.png": [plate("Q", 0.1)],
        }
    )
    code, out = read(
        read_args(
            [one, two, bad, none, one], confidence=0.6, detector_model="320p_fp32", ocr_model="int8"
        )
    )
    assert code == 1  # bad.png was not read
    assert out == (
        "Processing 5 images | 320p_fp32/int8 | Conf: 0.6\n"
        "one.png: 2 plates: AB12 (0.60), CD34 (1.00)\n"
        "two.png: 1 plates: X (0.75)\n"
        "bad.png: Error: Failed to load image\n"
        "none.png: No plates\n"
        "one.png: 2 plates: AB12 (0.60), CD34 (1.00)\n"
        "\nTotal: 5 plates from 5 images\n"
    )


def test_json_file_byte_for_byte(read, readings, images, tmp_path, monkeypatch):
    car = images.make("car.png")
    readings.table["car.png"] = [
        plate("서울12가3456", 0.97, (1, 2, 30, 20), 0.83),
        plate('Q"\\', 1, (0, 0, 5, 5), 0.5),
    ]
    monkeypatch.chdir(tmp_path)
    code, out = read(read_args([car], json="results.json"))
    target = (tmp_path / "results.json").resolve()
    assert out.endswith(f"\nResults saved to: {target}\n\nTotal: 2 plates from 1 images\n")
    name = json.dumps(str(car.resolve()))
    assert target.read_bytes().decode("ascii") == (
        '[\n  {\n    "ocr_text": "\\uc11c\\uc6b812\\uac003456",\n    "ocr_conf": 0.97,\n'
        '    "bbox": [\n      1,\n      2,\n      30,\n      20\n    ],\n'
        f'    "bbox_conf": 0.83,\n    "filename": {name}\n  }},\n'
        '  {\n    "ocr_text": "Q\\"\\\\",\n    "ocr_conf": 1,\n'
        '    "bbox": [\n      0,\n      0,\n      5,\n      5\n    ],\n'
        f'    "bbox_conf": 0.5,\n    "filename": {name}\n  }}\n]'
    )
    # The console shows the text itself.
    assert 'car.png: 2 plates: 서울12가3456 (0.97), Q"\\ (1.00)\n' in out


def test_json_failures_keep_the_run_going(read, readings, images, tmp_path):
    car = images.make("car.png")
    readings.table["car.png"] = RuntimeError("engine down")
    code, out = read(read_args([car], json=str(tmp_path / "ok.json")))
    assert (tmp_path / "ok.json").read_text() == "[]"

    target = tmp_path / "nowhere" / "r.json"
    code, out = read(read_args([car], json=str(target)))
    assert code == 1
    assert out.endswith(
        f"car.png: Error: engine down\n\nError: Failed to save JSON results to {target}: "
        "No such file or directory\n\nTotal: 0 plates from 1 images\n"
    )


def green_pixels(path):
    pixels = np.asarray(Image.open(path).convert("RGB"))
    return int(np.all(pixels == (0, 255, 0), axis=-1).sum())


def test_output_single_image_uses_the_path_itself(read, readings, images, tmp_path):
    car = images.make("car.png")
    readings.table["car.png"] = [plate("AB", 0.9), plate("LOW", 0.1, (20, 15, 30, 25))]
    code, out = read(read_args([car], output=str(tmp_path / "result.jpg")))
    assert out.endswith(
        "car.png: 1 plates: AB (0.90)\n  → Saved: result.jpg\n\nTotal: 1 plates from 1 images\n"
    )
    saved = Image.open(tmp_path / "result.jpg")
    assert saved.format == "JPEG" and saved.size == (40, 30)

    # A filtered-out plate is not drawn; an image without plates is saved as it is.
    readings.table["car.png"] = [plate("LOW", 0.1)]
    read(read_args([car], output=str(tmp_path / "plain.png")))
    assert green_pixels(tmp_path / "plain.png") == 0
    assert np.array_equal(
        np.asarray(Image.open(tmp_path / "plain.png")), np.asarray(Image.open(car).convert("RGB"))
    )


def test_output_names_for_several_images(read, readings, images, tmp_path):
    a, b = images.make("car1.png"), images.make("car2.jpeg")
    readings.table["car1.png"] = [plate("AB", 0.9)]
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    code, out = read(read_args([a, b], output=str(out_dir)))
    assert sorted(p.name for p in out_dir.iterdir()) == ["detected_car1.png", "detected_car2.jpeg"]
    assert green_pixels(out_dir / "detected_car1.png") > 0
    assert green_pixels(out_dir / "detected_car2.jpeg") == 0

    code, out = read(read_args([a, b], output=str(out_dir / "result.bmp")))
    assert (out_dir / "detected_car1.bmp").exists() and (out_dir / "detected_car2.bmp").exists()
    assert "  → Saved: detected_car2.bmp\n" in out


def test_outputs_of_one_run_never_overwrite_each_other(read, readings, images, tmp_path):
    a_jpg, a_png = images.make("a.jpg"), images.make("a.png")
    readings.table["a.png"] = [plate("AB", 0.9)]
    (tmp_path / "detected_a.jpg").write_bytes(b"left from an earlier run")
    code, out = read(read_args([a_jpg, a_png, a_jpg], output=str(tmp_path / "out.jpg")))
    saved = [line.split(": ")[1] for line in out.splitlines() if "Saved:" in line]
    assert saved == ["detected_a.jpg", "detected_a_1.jpg", "detected_a_2.jpg"]
    assert green_pixels(tmp_path / "detected_a.jpg") == 0
    assert green_pixels(tmp_path / "detected_a_1.jpg") > 0


def test_output_failures_still_count_plates(read, readings, images, tmp_path):
    a, b = images.make("a.png"), images.make("b.png")
    readings.table.update({"a.png": [plate("AB", 0.9)], "b.png": [plate("CD", 0.8)]})
    code, out = read(
        read_args([a, b], output=str(tmp_path / "missing_dir"), json=str(tmp_path / "r.json"))
    )
    lines = out.splitlines()
    assert lines[1] == "a.png: 1 plates: AB (0.90)"
    assert lines[2] == f"Error: Could not save {tmp_path / 'detected_a'}: unknown file extension: "
    assert out.endswith("\nTotal: 2 plates from 2 images\n")
    assert [p["ocr_text"] for p in json.loads((tmp_path / "r.json").read_text())] == ["AB", "CD"]
    assert code == 1


def test_keyboard_interrupt_stops_the_run(read, readings, images, tmp_path):
    a, b = images.make("a.png"), images.make("b.png")
    readings.table["a.png"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        read(read_args([a, b], json=str(tmp_path / "r.json")))
    assert len(readings.calls) == 1 and not (tmp_path / "r.json").exists()


@pytest.mark.parametrize(
    "answers, code",
    [
        ({"a.png": [plate("AB", 0.9)], "b.png": []}, None),  # plates or none: all read
        ({"a.png": [plate("AB", 0.9)], "b.png": ValueError("Failed to load image")}, 1),
        ({"a.png": RuntimeError("engine down"), "b.png": RuntimeError("engine down")}, 1),
    ],
)
def test_exit_status_tells_whether_every_image_was_read(read, readings, images, answers, code):
    a, b = images.make("a.png"), images.make("b.png")
    readings.table.update(answers)
    assert read(read_args([a, b]))[0] == code


@pytest.mark.parametrize("count", [1, 2])
@pytest.mark.parametrize("form", ["trailing separator", "existing folder"])
def test_output_naming_a_folder_takes_the_copies(read, readings, images, tmp_path, form, count):
    shots = [images.make(n) for n in ("a.png", "b.jpg")[:count]]
    readings.table["a.png"] = [plate("AB", 0.9)]
    folder = tmp_path / "out" / "deeper"
    if form == "existing folder":
        folder.mkdir(parents=True)
    code, out = read(
        read_args(shots, output=str(folder) + ("/" if form != "existing folder" else ""))
    )
    assert code is None, out
    assert sorted(p.name for p in folder.iterdir()) == sorted(f"detected_{s.name}" for s in shots)
    assert green_pixels(folder / "detected_a.png") > 0
    assert "  → Saved: detected_a.png\n" in out


def test_an_annotated_copy_that_cannot_be_written_is_named(read, readings, images, tmp_path):
    car = images.make("car.png")
    readings.table["car.png"] = [plate("AB", 0.9)]
    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the folder would go")
    target = blocked / "result.png"
    code, out = read(read_args([car], output=str(target), json=str(tmp_path / "r.json")))
    assert code == 1
    assert out.splitlines()[1:3] == [
        "car.png: 1 plates: AB (0.90)",
        f"Error: Could not save {target}: Not a directory",
    ]
    # The plates still reach the results file.
    assert [p["ocr_text"] for p in json.loads((tmp_path / "r.json").read_text())] == ["AB"]

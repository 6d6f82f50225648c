"""`server detect` against a loopback stand-in: collecting names and patterns,
the form sent, the answer lines with and without make/model/colour, failures."""

import re

import pytest

PLATES = {
    "success": True,
    "processing_sec": 0.125,
    "results": [
        {"plate_text": "12GA3456", "confidence": 97.5},
        {"plate_text": "KIA1", "confidence": 96.5, "mmc_make": "Kia"},
        {
            "plate_text": "HY2",
            "confidence": 80,
            "mmc_make": "Hyundai",
            "mmc_color": "white",
            "mmc_model": "",
        },
    ],
}


@pytest.fixture
def shots(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "shots"
    folder.mkdir()
    for name in ("a.jpg", "b.JPG", "c.TIF", "notes.txt", "weird[1].jpg"):
        (folder / name).write_bytes(b"image " + name.encode())
    return folder


def detect(run_main, stand_in, *argv, code=0):
    """The output lines; the exit status is 1 when any image failed."""
    result = run_main("server", "detect", *argv, "--port", str(stand_in.port))
    assert result.code == code
    return result.out.splitlines()


def form(request):
    """(field name, file name, content) of each part of a multipart body."""
    boundary = request.headers["Content-Type"].split("boundary=")[1].encode()
    parts = request.body.split(b"--" + boundary)[1:-1]
    found = []
    for part in parts:
        head, _, content = part.partition(b"\r\n\r\n")
        name = re.search(rb'name="([^"]*)"', head).group(1).decode()
        filename = re.search(rb'filename="([^"]*)"', head)
        found.append((name, filename and filename.group(1).decode(), content[:-2]))
    return found


def test_plates_with_and_without_vehicle(run_main, stand_in, shots):
    stand_in.routes["/api/anpr/mmc"] = PLATES
    assert detect(run_main, stand_in, "shots/a.jpg", "--mmc", "--region", "kr") == [
        "  a.jpg: 3 plate(s)  [0.12s]",
        "    12GA3456 (98%)",
        "    KIA1 (96%)  Kia",
        "    HY2 (80%)  white Hyundai",
    ]
    assert form(stand_in.requests[-1]) == [
        ("image", "a.jpg", b"image a.jpg"),
        ("region", None, b"kr"),
    ]
    assert stand_in.requests[-1].headers["Content-Type"].startswith("multipart/form-data")


def test_patterns_suffixes_and_the_total(run_main, stand_in, shots):
    stand_in.routes["/api/anpr"] = {
        "success": False,
        "results": [],
        "processing_sec": 0,
        "error": "cannot decode",
    }
    out = detect(
        run_main,
        stand_in,
        "shots/*.[jJtT]*",
        "shots/weird[1].jpg",
        "missing*.jpg",
        "shots/notes.txt",
        "--region",
        "",
        code=1,
    )
    names = sorted(line for line in out if line.startswith("  "))
    assert names == [
        "  a.jpg: Error - cannot decode",
        "  b.JPG: Error - cannot decode",
        "  c.TIF: Error - cannot decode",
        "  weird[1].jpg: Error - cannot decode",
        "  weird[1].jpg: Error - cannot decode",
    ]
    assert "Warning: missing*.jpg not found, skipping" in out
    assert out.count("Skipping notes.txt: unsupported format") == 2
    assert out[-2:] == ["", "Total: 7 images processed"]
    assert all(len(form(r)) == 1 for r in stand_in.requests)  # no region field


def test_single_image_has_no_total_and_nothing_found_prints_usage(run_main, stand_in, shots):
    stand_in.routes["/api/anpr"] = {"results": [], "processing_sec": 0.005}
    assert detect(run_main, stand_in, "shots/a*") == ["  a.jpg: (no plates)  [0.01s]"]
    assert detect(run_main, stand_in, "none/*.jpg") == [
        "Warning: none/*.jpg not found, skipping",
        "No images provided.",
        "Usage: kt-anpr server detect <image> [image2 ...] [--region korea] [--mmc]",
    ]


@pytest.mark.parametrize(
    "answer, line, code",
    [
        # The server could not process the image: its error, not "no plates".
        (
            {
                "success": False,
                "results": [],
                "processing_sec": 0,
                "error": "cannot identify image file",
            },
            "  a.jpg: Error - cannot identify image file",
            1,
        ),
        (
            {"success": False, "results": [], "processing_sec": 0},
            "  a.jpg: (no plates)  [0.00s]",
            0,
        ),
        (
            {"success": True, "results": [], "processing_sec": 0.2, "error": ""},
            "  a.jpg: (no plates)  [0.20s]",
            0,
        ),
    ],
)
def test_a_failure_of_the_server_is_not_an_empty_result(
    run_main, stand_in, shots, answer, line, code
):
    stand_in.routes["/api/anpr"] = answer
    assert detect(run_main, stand_in, "shots/a.jpg", code=code) == [line]


def test_failures_per_image(run_main, stand_in, shots):
    (shots / "folder.jpg").mkdir()
    stand_in.routes["/api/anpr"] = (503, {"detail": "Models not loaded"})
    out = detect(run_main, stand_in, "shots/a.jpg", "shots/folder.jpg", code=1)
    assert out[0] == "  a.jpg: Error - server not reachable (Service Unavailable)"
    assert out[1].startswith("  folder.jpg: Error - [Errno 21] Is a directory")
    stand_in.routes["/api/anpr"] = (200, b"not json")
    assert detect(run_main, stand_in, "shots/a.jpg", code=1) == [
        "  a.jpg: Error - Expecting value: line 1 column 1 (char 0)"
    ]
    stand_in.server.close()
    assert detect(run_main, stand_in, "shots/a.jpg", code=1) == [
        "  a.jpg: Error - server not reachable ([Errno 111] Connection refused)"
    ]

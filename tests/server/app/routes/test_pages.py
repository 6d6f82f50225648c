import os
from pathlib import Path

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.server_app import config, serve

FALLBACK = (
    "<h1>Kestrova ANPR Server</h1><p>Dashboard template not found. API available at "
    "<a href='/docs'>/docs</a></p>"
)


def test_dashboard_for_signed_in_callers_only(fresh_server):
    page = (Path(m.__file__).parent / "server" / "templates" / "dashboard.html").read_text("utf-8")
    with serve(config(server={"host": "0.0.0.0"}), base_url="http://10.0.0.9") as c:
        r = c.get("/")
        assert (r.status_code, r.text) == (200, m._SIGN_IN_HINT)
        r = c.post("/api/login", json={"token": m.state.api_token}, headers={"X-KT-ANPR": "1"})
        assert r.status_code == 200
        r = c.get("/")
        assert r.headers["content-type"].startswith("text/html") and r.text == page
    with serve() as c:
        assert c.get("/").text == page


def test_dashboard_page_is_self_contained():
    page = (Path(m.__file__).parent / "server" / "templates" / "dashboard.html").read_text("utf-8")
    for needed in (
        'new EventSource("/api/events")',
        '"connected"',
        '"X-KT-ANPR"',
        "/api/history",
        "thumbnail_url",
        "/api/stats/chart",
        "/api/watchlist",
        "/api/alerts/read",
        "/api/health?detailed=true",
        "<svg",
    ):
        assert needed in page
    # The icon is an empty inline one: no request leaves the page for it.
    own = page.replace('"http://www.w3.org/2000/svg"', "").replace(
        '<link rel="icon" href="data:,">', ""
    )
    for outside in ("http://", "https://", "<link", 'src="http', "@import", "innerHTML"):
        assert outside not in own


@pytest.mark.parametrize(
    "files, served",
    [
        ({"server/templates": "first", "templates": "second"}, "first"),
        ({"templates": "second"}, "second"),
        ({}, None),
    ],
)
def test_dashboard_template_lookup(fresh_server, monkeypatch, tmp_path, files, served):
    for folder, text in files.items():
        (tmp_path / folder).mkdir(parents=True)
        (tmp_path / folder / "dashboard.html").write_text(text, "utf-8")
    monkeypatch.setattr(m, "__file__", str(tmp_path / "kestrova_anpr_server_app.so"))
    with serve() as c:
        assert c.get("/").text == (served or FALLBACK)


def test_detection_images(fresh_server, tmp_path):
    with serve() as c:
        images = Path(m.state.results_dir) / "images"
        images.mkdir()
        (images / "7_thumb.jpg").write_bytes(b"\xff\xd8jpeg")
        (tmp_path / "secret.jpg").write_bytes(b"secret")
        r = c.get("/api/images/7_thumb.jpg")
        assert (r.status_code, r.headers["content-type"], r.content) == (
            200,
            "image/jpeg",
            b"\xff\xd8jpeg",
        )
        (images / "7_crop_0.png").write_bytes(b"x")
        assert c.get("/api/images/7_crop_0.png").headers["content-type"] == "image/jpeg"
        # Only regular files of the folder itself: a link is not followed,
        # whether it points outside or at another picture.
        (images / "9_full.jpg").symlink_to(tmp_path / "secret.jpg")
        (images / "9_thumb.jpg").symlink_to(images / "7_thumb.jpg")
        (images / "10_thumb.jpg").mkdir()
        os.mkfifo(images / "11_thumb.jpg")
        # A backslash separates folders on Windows only: here it is part of the name.
        # A name longer than the file system allows is simply not there.
        for name in (
            "9_full.jpg",
            "9_thumb.jpg",
            "10_thumb.jpg",
            "11_thumb.jpg",
            "8_thumb.jpg",
            "%2E%2E",
            "%2E",
            "..%5Csecret.jpg",
            "dir%5C7_thumb.jpg",
            "a" * 5000,
        ):
            r = c.get(f"/api/images/{name}")
            assert (r.status_code, r.json()) == (404, {"detail": "Image not found"}), name
        m.state.results_dir = None
        r = c.get("/api/images/7_thumb.jpg")
        assert (r.status_code, r.json()) == (404, {"detail": "Image storage not configured"})

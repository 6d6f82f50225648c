"""The dashboard in a real browser (Debian's chromium driven by playwright)
against a server on a loopback port that requires signing in."""

import types
from pathlib import Path

import httpx
import pytest

from support import browser

ARTEFACTS = Path(__file__).resolve().parents[4] / "build" / "test-artefacts"

if browser.chromium_missing():
    pytest.skip(browser.chromium_missing(), allow_module_level=True)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    # Configured as reachable from the network, so the browser must sign in;
    # it still listens on the loopback address only.
    home = tmp_path_factory.mktemp("dashboard") / "home"
    with browser.fresh_app(home, host="0.0.0.0") as (m, app, base):
        yield types.SimpleNamespace(
            base=base, app=app, module=m, headers={"X-KT-ANPR-Token": m.state.api_token}
        )


@pytest.fixture(scope="module")
def page(server):
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    with browser.browser() as chromium:
        page = chromium.new_page(viewport={"width": 1280, "height": 900})
        page.goto(server.base + "/")
        assert "needs a sign-in link" in page.content()
        browser.sign_in(page, server.base, server.module.state.api_token)
        yield page
        page.screenshot(path=str(ARTEFACTS / "dashboard.png"), full_page=True)


def has_route(server, path):
    return any(getattr(r, "path", None) == path for r in server.app.routes)


def test_signed_in_dashboard_shows_health(page):
    page.wait_for_selector("#health-status:text('models loaded')")
    assert page.text_content("#backend") == "backend cpu"
    assert page.text_content("#health-details").count("Threads") == 1


def test_live_log_line_arrives(page, server):
    r = httpx.put(server.base + "/api/region", json={"region": "korea"}, headers=server.headers)
    assert r.status_code == 200
    page.wait_for_selector(
        ".log-entry.success:has-text('Default region changed: univ -> korea')", timeout=5000
    )


def post_detection(server, name, size, colour):
    """Sends one plain picture through the recognition route; its answer."""
    if not has_route(server, "/api/anpr"):
        pytest.skip("the recognition routes are not part of this build yet")
    import io

    from PIL import Image

    buf = io.BytesIO()
    Image.new("RGB", size, colour).save(buf, "JPEG")
    r = httpx.post(
        server.base + "/api/anpr",
        files={"image": (name, buf.getvalue())},
        headers=server.headers,
        timeout=30,
    )
    assert r.status_code == 200
    return r.json()


def test_detection_appears_with_its_thumbnail(page, server):
    post_detection(server, "car.jpg", (640, 360), (90, 120, 150))
    thumb = page.wait_for_selector(".detection img.thumb", timeout=10000)
    page.wait_for_function("img => img.complete && img.naturalWidth > 0", arg=thumb)


def test_watchlist_add_and_remove(page, server):
    if not has_route(server, "/api/watchlist"):
        pytest.skip("the watchlist routes are not part of this build yet")
    page.fill("#wl-plate", "ab 123")
    page.fill("#wl-label", "stolen")
    page.click("#wl-add")
    item = page.wait_for_selector(".wl-item:has-text('AB 123')")
    assert "stolen" in item.text_content()
    item.query_selector(".wl-remove").click()
    page.wait_for_selector(".wl-item:has-text('AB 123')", state="detached")


def test_detection_whose_images_were_removed_shows_a_placeholder(page, server):
    # Operators clear old files from the results folder; their rows stay.
    detection = post_detection(server, "gone.jpg", (320, 200), (10, 20, 30))["detection_id"]
    removed = list(Path(server.module.state.results_dir).rglob(f"{detection}_*.jpg"))
    assert removed
    for path in removed:
        path.unlink()
    # A fresh browser context, so that no cached copy of the picture is shown.
    context = page.context.browser.new_context()
    try:
        context.add_cookies(page.context.cookies())
        fresh = context.new_page()
        asked = []
        fresh.on("request", lambda req: asked.append(req.url))
        fresh.goto(server.base + "/")
        fresh.wait_for_selector(f".detection[data-id='{detection}'] .noimg", timeout=10000)
        assert fresh.query_selector(f".detection[data-id='{detection}'] img") is None
        # The page names its own icon, so the browser asks for none.
        assert not [url for url in asked if url.endswith("/favicon.ico")]
    finally:
        context.close()

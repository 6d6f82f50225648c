"""The API documentation pages (/docs and /redoc) in a real browser that can
reach nothing but this machine: every request outside 127.0.0.1 is blocked,
as on a machine without internet."""

import types
from urllib.parse import urlsplit

import pytest

from support import browser

if browser.chromium_missing():
    pytest.skip(browser.chromium_missing(), allow_module_level=True)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    home = tmp_path_factory.mktemp("docs") / "home"
    with browser.fresh_app(home) as (_, app, base):
        yield types.SimpleNamespace(base=base, app=app)


@pytest.fixture
def offline_page(server):
    """A page whose requests beyond 127.0.0.1 fail; yields (page, blocked URLs)."""
    blocked = []

    def only_this_machine(route):
        url = route.request.url
        if urlsplit(url).hostname == "127.0.0.1":
            route.continue_()
        else:
            blocked.append((route.request.resource_type, url))
            route.abort("internetdisconnected")

    with browser.browser() as chromium:
        page = chromium.new_page()
        page.route("**/*", only_this_machine)
        yield page, blocked


@pytest.mark.parametrize(
    "path, operation, tagged_only",
    [
        # Swagger UI: one block per operation, each naming its path.
        ("/docs", ".opblock-summary-path", False),
        # ReDoc: one menu entry per operation under its tag.
        ("/redoc", "li[data-item-id^='tag/'] li label", True),
    ],
)
def test_documentation_pages_work_without_internet(
    server, offline_page, path, operation, tagged_only
):
    page, blocked = offline_page
    page.goto(server.base + path)
    page.wait_for_selector(operation, state="attached", timeout=30000)
    operations = [
        op
        for methods in server.app.openapi()["paths"].values()
        for op in methods.values()
        if op.get("tags") or not tagged_only
    ]
    # Every operation of the schema is listed, /api/anpr among them.
    assert page.locator(operation).count() == len(operations) > 30
    assert page.locator(operation, has_text="Anpr").count() or "/api/anpr" in page.content()
    # Nothing the page needs comes from outside: ReDoc's own footer logo (an
    # image in its bundle) is all that is left out.
    assert [kind for kind, _ in blocked if kind != "image"] == []


def test_schema_and_paths_are_unchanged(server):
    paths = {getattr(r, "path", None) for r in server.app.routes}
    assert {"/docs", "/redoc", "/openapi.json"} <= paths
    schema = server.app.openapi()
    assert "/api/anpr" in schema["paths"]
    assert not any(p.startswith("/static") for p in schema["paths"])

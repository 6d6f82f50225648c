"""A server application served by uvicorn on a free loopback port from a
thread of this process, and its dashboard in Debian's chromium driven by
playwright (no browser is downloaded; --no-sandbox because tests run as root)."""

import contextlib
import os
import shutil
import socket
import threading
import time

CHROMIUM = "/usr/bin/chromium"


def chromium_missing():
    """Why the browser cannot run here, or None."""
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "playwright is not installed"
    if not (os.path.exists(CHROMIUM) or shutil.which("chromium")):
        return "Debian's chromium is not installed (scripts/test-setup installs it)"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serving(app, start_timeout=30):
    """Runs `app` on 127.0.0.1 until the block ends; yields its base address."""
    import uvicorn

    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.time() + start_timeout
        while not server.started and time.time() < deadline and thread.is_alive():
            time.sleep(0.05)
        assert server.started, "the server did not start"
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(15)


@contextlib.contextmanager
def fresh_app(home, **server_settings):
    """The server application over the test model store laid in `home`, with
    a fresh state and the health monitor off, served on 127.0.0.1 until the
    block ends; `server_settings` replace keys of its "server" section.
    Yields (application module, application, base address)."""
    import pytest

    from kestrova_anpr import kestrova_anpr_server_app as m
    from support import model_builder

    with pytest.MonkeyPatch.context() as mp:
        model_builder.lay_model_store(home)
        model_builder.set_home(mp, home)
        mp.setattr(m, "state", m.ServerState())
        for name in ("executor", "health_monitor", "_mcp_session_mgr", "_mcp_ctx"):
            mp.setattr(m, name, None)
        mp.setattr(m, "_sse_subscribers", [])
        cfg = m.load_config()
        cfg["health"]["enabled"] = False
        cfg["server"].update(server_settings)
        app = m.create_app(cfg)
        with serving(app) as base:
            yield m, app, base


@contextlib.contextmanager
def browser():
    """A headless chromium, closed when the block ends."""
    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        launched = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            yield launched
        finally:
            launched.close()


def sign_in(page, base, token):
    """Opens the sign-in link and waits for the dashboard's live event stream."""
    page.goto(f"{base}/login#t={token}")
    page.wait_for_url(base + "/")
    page.wait_for_selector("#live-state:text('live')", timeout=10000)

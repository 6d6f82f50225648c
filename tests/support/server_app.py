"""A server application over the test model store, run in-process.

`fresh_server` gives the application module with a fresh state and fresh
globals; `serve(config)` builds the application and runs it (start-up hook
included) behind a client; `on_uvicorn()` runs it on a real uvicorn on a
loopback port, in a thread.
"""

import contextlib
import socket
import threading
import time

import pytest
import uvicorn
from starlette.testclient import TestClient

from kestrova_anpr import kestrova_anpr_server_app as m

LOOPBACK = "http://127.0.0.1"
# The first message of a tool-protocol session, as a client sends it.
MCP_INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {
        "protocolVersion": "2025-03-26",
        "capabilities": {},
        "clientInfo": {"name": "test", "version": "1"},
    },
}


@pytest.fixture
def fresh_server(model_store, monkeypatch):
    monkeypatch.setattr(m, "state", m.ServerState())
    for name in ("executor", "health_monitor", "_mcp_session_mgr", "_mcp_ctx"):
        monkeypatch.setattr(m, name, None)
    monkeypatch.setattr(m, "_sse_subscribers", [])
    return m


def config(**sections):
    """The loaded configuration with the given sections' keys replaced."""
    cfg = m.load_config()
    cfg["health"]["enabled"] = False
    for name, values in sections.items():
        cfg.setdefault(name, {}).update(values)
    return cfg


@contextlib.contextmanager
def serve(cfg=None, base_url=LOOPBACK):
    app = m.create_app(config() if cfg is None else cfg)
    with TestClient(app, base_url=base_url) as client:
        yield client


def messages():
    return [e["message"] for e in m.state.log_queue]


@contextlib.contextmanager
def on_uvicorn(cfg=None):
    """The application on a real uvicorn on a free loopback port: its address."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    app = m.create_app(config() if cfg is None else cfg)
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        while not server.started:
            time.sleep(0.02)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(15)

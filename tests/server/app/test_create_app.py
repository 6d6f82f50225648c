import sys
import types

import pytest
from fastapi.routing import APIRoute
from starlette.routing import Mount, Route

from kestrova_anpr import kestrova_anpr_server_app as m
from support.server_app import MCP_INITIALIZE, config, messages, serve

ROUTES = [
    ("GET", "/login", "login_page", []),
    ("POST", "/api/login", "login", []),
    ("GET", "/", "dashboard", []),
    ("GET", "/api/images/{filename}", "serve_image", ["Images"]),
    ("GET", "/api/health", "health", ["Health"]),
    ("GET", "/api/regions", "regions", ["Info"]),
    ("GET", "/api/region", "get_region", ["Info"]),
    ("PUT", "/api/region", "set_region", ["Info"]),
    ("PUT", "/api/models", "change_models", ["Info"]),
]
RECORDS = [
    ("POST", "/api/anpr", "anpr_file", ["Detection"]),
    ("POST", "/api/anpr/base64", "anpr_base64", ["Detection"]),
    ("POST", "/api/anpr/binary", "anpr_binary", ["Detection"]),
    ("POST", "/api/anpr/url", "anpr_url", ["Detection"]),
    ("POST", "/api/anpr/batch", "anpr_batch", ["Detection"]),
    ("POST", "/api/anpr/mmc", "anpr_mmc_file", ["Detection + MMC"]),
    ("POST", "/api/anpr/mmc/base64", "anpr_mmc_base64", ["Detection + MMC"]),
    ("POST", "/api/anpr/mmc/binary", "anpr_mmc_binary", ["Detection + MMC"]),
    ("POST", "/api/anpr/mmc/url", "anpr_mmc_url", ["Detection + MMC"]),
    ("POST", "/api/anpr/mmc/batch", "anpr_mmc_batch", ["Detection + MMC"]),
    ("GET", "/api/stats", "stats", ["Stats"]),
    ("GET", "/api/stats/chart", "stats_chart", ["Stats"]),
    ("GET", "/api/history", "history", ["Stats"]),
    ("GET", "/api/history/search", "history_search", ["Stats"]),
    ("GET", "/api/history/export/{fmt}", "history_export", ["Stats"]),
    ("GET", "/api/history/{detection_id}", "history_detail", ["Stats"]),
    ("DELETE", "/api/history/{detection_id}", "history_delete", ["Stats"]),
    ("POST", "/api/history/batch-delete", "history_batch_delete", ["Stats"]),
    ("GET", "/api/watchlist", "watchlist_list", ["Watchlist"]),
    ("POST", "/api/watchlist", "watchlist_add", ["Watchlist"]),
    ("DELETE", "/api/watchlist/{watchlist_id}", "watchlist_remove", ["Watchlist"]),
    ("GET", "/api/alerts", "alerts_list", ["Watchlist"]),
    ("GET", "/api/alerts/count", "alerts_count", ["Watchlist"]),
    ("POST", "/api/alerts/read", "alerts_mark_read", ["Watchlist"]),
]
ADMIN = [
    ("GET", "/api/mmc/status", "mmc_status", ["MMC"]),
    ("PUT", "/api/mmc/backend", "set_mmc_backend", ["MMC"]),
    ("GET", "/api/logs", "logs", ["System"]),
    ("GET", "/api/events", "sse_events", ["System"]),
    ("GET", "/api/threads", "get_threads", ["System"]),
    ("PUT", "/api/threads", "set_threads", ["System"]),
    ("GET", "/api/health/check", "health_check", ["Health"]),
    ("GET", "/api/config", "get_config", ["System"]),
]
MOUNT_LINE = "MCP endpoint mounted at /mcp/"


def table(app):
    rows = []
    for r in app.routes:
        if isinstance(r, APIRoute):
            (method,) = r.methods
            rows.append((method, r.path, r.name, r.tags))
        elif isinstance(r, (Mount, Route)) and r.path == "/mcp":
            rows.append(("mcp", type(r).__name__))
    return rows


def mcp_module(monkeypatch, available=True, create=None):
    from mcp.server.lowlevel import Server

    mod = types.ModuleType("kestrova_anpr.kestrova_anpr_server_mcp")
    mod.MCP_AVAILABLE = available
    mod.create_mcp_server = create or (lambda: Server("kestrova-anpr"))
    monkeypatch.setitem(sys.modules, mod.__name__, mod)


def test_application_attributes_middleware_and_route_table(fresh_server, monkeypatch):
    mcp_module(monkeypatch)
    cfg = config(server={"cors_origins": ["http://a.example/"]})
    app = m.create_app(cfg)
    assert (app.title, app.version, app.docs_url, app.redoc_url) == (
        "Kestrova ANPR Server",
        m._pkg_version,
        "/docs",
        "/redoc",
    )
    assert app.description == (
        "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces."
    )
    # user_middleware lists the outermost layer first.
    quiet, guard, pretty, cors = app.user_middleware
    assert (quiet.cls, guard.cls, pretty.cls, cors.cls) == (
        m._quiet_disconnect,
        m._AccessGuard,
        m.PrettyJSONMiddleware,
        m.CORSMiddleware,
    )
    assert cors.kwargs == {
        "allow_origins": ["http://a.example/"],
        "allow_methods": ["GET", "POST", "PUT", "DELETE", "OPTIONS"],
        "allow_headers": ["*"],
        "expose_headers": ["Mcp-Session-Id"],
    }
    assert guard.kwargs["allowed_origins"] is cors.kwargs["allow_origins"]
    assert guard.kwargs["allowed_origins"] is not cfg["server"]["cors_origins"]
    assert guard.kwargs["bind_host"] == "127.0.0.1"
    assert guard.kwargs["token"] == m.state.api_token and len(m.state.api_token) == 43
    assert m.state.config is cfg and m.executor._max_workers == 4

    assert table(app) == (
        ROUTES[:2] + [("mcp", "Route"), ("mcp", "Mount")] + ROUTES[2:] + RECORDS + ADMIN
    )
    assert messages() == [MOUNT_LINE]


@pytest.mark.parametrize(
    "available, create, line",
    [
        (False, None, None),
        (True, lambda: None, None),
        (True, lambda: (_ for _ in ()).throw(RuntimeError("boom")), "MCP mount skipped: boom"),
    ],
)
def test_application_without_the_tool_endpoint(fresh_server, monkeypatch, available, create, line):
    mcp_module(monkeypatch, available, create)
    app = m.create_app(config())
    assert not [r for r in table(app) if r[0] == "mcp"]
    assert messages() == ([line] if line else [])
    assert m.state.db is None  # nothing runs before the server starts


def test_factory_defaults_and_warning(fresh_server):
    cfg = {"server": {"port": 8000}, "models": {}, "storage": {}}
    app = m.create_app(cfg)
    _, guard, _, cors = app.user_middleware
    assert m.executor._max_workers == 4 and cors.kwargs["allow_origins"] == []
    assert guard.kwargs["bind_host"] == "127.0.0.1"
    assert not [line for line in messages() if "Bound beyond" in line]

    for host in ("localhost", " LOCALHOST ", "::1", "127.0.0.5"):
        m.create_app({"server": {"host": host}})
    assert not [line for line in messages() if "Bound beyond" in line]
    m.create_app({"server": {"host": "0.0.0.0"}})
    warnings = [e for e in m.state.log_queue if "Bound beyond" in e["message"]]
    assert [(e["message"], e["level"]) for e in warnings] == [
        ("Bound beyond this machine: requests need the API token (kt-anpr server token)", "warning")
    ]


@pytest.mark.parametrize(
    "cfg, error",
    [
        ({"models": {}}, KeyError),
        ({"server": {"threads": 0}}, ValueError),
    ],
)
def test_factory_failures_keep_the_configuration(fresh_server, cfg, error):
    with pytest.raises(error):
        m.create_app(cfg)
    assert m.state.config is cfg


def test_openapi_lists_the_parameters(fresh_server):
    with serve() as client:
        spec = client.get("/openapi.json").json()
    paths = spec["paths"]
    assert "/login" not in paths and "/api/login" not in paths and "/" in paths

    def params(path, method="get"):
        return {
            p["name"]: (
                p["in"],
                p.get("required", False),
                p["schema"].get("type"),
                p["schema"].get("default"),
            )
            for p in paths[path][method].get("parameters", [])
        }

    assert params("/api/health") == {"detailed": ("query", False, "boolean", False)}
    assert params("/api/logs") == {"limit": ("query", False, "integer", 100)}
    assert params("/api/threads", "put") == {"count": ("query", True, "integer", None)}
    assert params("/api/images/{filename}") == {"filename": ("path", True, "string", None)}
    for path, method in (
        ("/api/region", "put"),
        ("/api/models", "put"),
        ("/api/mmc/backend", "put"),
        ("/api/events", "get"),
    ):
        assert params(path, method) == {}
        assert "requestBody" not in paths[path][method]
    assert paths["/api/region"]["put"]["description"].startswith(
        "Change the server's default OCR region without a restart. Uses set_region() on the "
        "loaded model, so it is instant.\n\n    curl -X PUT http://"
    )
    assert paths["/api/models"]["put"]["description"].startswith(
        "Change the detector/OCR model at runtime. Reloading may take a few seconds.\n\n    curl"
    )
    assert paths["/api/mmc/backend"]["put"]["description"].startswith(
        "Switch the MMC backend at runtime between cloud and local. Releases the current backend "
        "before loading the new one, then remembers the choice.\n\n    curl"
    )
    assert '"backend": "local"' in paths["/api/mmc/backend"]["put"]["description"]


def test_guard_refusal_skips_pretty_printer_and_cors(fresh_server):
    cfg = config(server={"cors_origins": ["http://a.example"]})
    with serve(cfg, base_url="http://evil.example") as client:
        r = client.get("/api/config", headers={"Origin": "http://a.example"})
    assert r.status_code == 403 and r.content == b'{"detail": "Host not allowed"}'
    assert "access-control-allow-origin" not in r.headers
    with serve(cfg) as client:
        r = client.get("/api/threads", headers={"Origin": "http://a.example"})
    assert r.headers["access-control-allow-origin"] == "http://a.example"
    assert r.text == '{\n  "threads": 4,\n  "active": 0\n}'


@pytest.mark.parametrize("path", ["/mcp", "/mcp/"])
def test_tool_endpoint_with_and_without_slash(fresh_server, monkeypatch, path):
    mcp_module(monkeypatch)
    with serve() as client:
        r = client.post(
            path,
            json=MCP_INITIALIZE,
            follow_redirects=False,
            headers={"Accept": "application/json, text/event-stream"},
        )
        assert r.status_code == 200 and r.headers["mcp-session-id"]
        assert '"serverInfo":{"name":"kestrova-anpr"' in r.text
        assert m._mcp_ctx is not None
        # Other methods reach the endpoint too (here: a GET without a session).
        assert client.get(path, follow_redirects=False).status_code not in (307, 404)


def test_tool_endpoint_takes_a_message_as_large_as_a_base64_image(fresh_server, monkeypatch):
    # an image of several MiB sent to the base64 tool must reach the tool's own
    # size check, not be cut off by the transport
    mcp_module(monkeypatch)
    big_client = {"name": "x" * (6 << 20), "version": "1"}
    init = {**MCP_INITIALIZE, "params": {**MCP_INITIALIZE["params"], "clientInfo": big_client}}
    with serve() as client:
        r = client.post(
            "/mcp/", json=init, headers={"Accept": "application/json, text/event-stream"}
        )
        assert r.status_code == 200

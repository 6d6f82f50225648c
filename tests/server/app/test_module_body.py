"""The server module's body: what loading binds, in which order, and that it
builds nothing; the state's fields take every value, none included."""

import subprocess
import sys

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m

# The load order of the server core's globals and definitions, then the
# factory's and the records routes' module-level names.
CORE_ORDER = [
    "ServerState",
    "state",
    "executor",
    "health_monitor",
    "_sse_subscribers",
    "add_log",
    "HealthMonitor",
    "_release_mmc",
    "_init_mmc",
    "init_models",
    "_query_mmc_usage",
    "_ocr_cache_lock",
    "_get_ocr_for_region",
    "_save_detection_images",
    "_clean_source",
    "process_image",
    "_fire_watchlist_alert",
    "create_app",
    "_mcp_session_mgr",
    "_mcp_ctx",
    "_mount_mcp",
    "_mcp_startup",
    "_mcp_shutdown",
    "_enrich_image_urls",
    "_enrich_watchlist_data",
    "_reject_internal_url",
    "_build_response",
    "_error_response",
]

FIELDS = [
    "detector",
    "ocr",
    "ocr_cache",
    "default_region",
    "mmc",
    "mmc_backend",
    "mmc_quota_exhausted",
    "mmc_calls_today",
    "mmc_daily_limit",
    "mmc_usage_url",
    "mmc_user_id",
    "mmc_signature",
    "api_token",
    "start_time",
    "request_count",
    "error_count",
    "model_reload_lock",
    "model_reload_in_progress",
    "config",
    "db",
    "log_queue",
    "results_dir",
    "last_successful_inference",
]

LOAD_PROBE = """
import os, sys, threading
before = threading.active_count()
home = sys.argv[1]
import kestrova_anpr.kestrova_anpr_server_app as m
names = list(vars(m))
print(threading.active_count() - before)
print(",".join(n for n in names if n in sys.argv[2].split(",")))
print(m.executor, m.health_monitor, m._mcp_session_mgr, m._mcp_ctx, len(m._sse_subscribers))
print(sorted(os.listdir(home)))
"""


def test_load_binds_the_core_in_order_and_builds_nothing(tmp_path):
    env = {**__import__("os").environ, "KESTROVA_ANPR_HOME": str(tmp_path)}
    proc = subprocess.run(
        [sys.executable, "-c", LOAD_PROBE, str(tmp_path), ",".join(CORE_ORDER)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    threads, order, nones, files = proc.stdout.splitlines()
    assert threads == "0"
    assert order.split(",") == CORE_ORDER
    assert nones == "None None None None 0"
    assert files == "[]"


@pytest.mark.parametrize("field", FIELDS)
def test_every_field_takes_none_and_back(field):
    state = m.ServerState()
    value = getattr(state, field)
    setattr(state, field, None)
    assert getattr(state, field) is None
    setattr(state, field, value)
    assert getattr(state, field) is value


def test_fields_are_the_documented_ones():
    assert [n for n in dir(m.ServerState()) if not n.startswith("__")] == sorted(FIELDS)

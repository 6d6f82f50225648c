import collections
import datetime as real_datetime
import io
import subprocess
import sys
import threading
import time

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m


@pytest.fixture
def fresh(monkeypatch):
    """A fresh state and subscriber list, as right after the module's load."""
    state = m.ServerState()
    monkeypatch.setattr(m, "state", state)
    monkeypatch.setattr(m, "_sse_subscribers", [])
    return state


def test_fresh_state():
    before = time.time()
    s = m.ServerState()
    assert (s.detector, s.ocr, s.mmc, s.db, s.results_dir, s.last_successful_inference) == (
        None,
    ) * 6
    assert (s.default_region, s.mmc_backend, s.api_token, s.mmc_usage_url) == (
        "univ",
        "cloud",
        "",
        "",
    )
    assert (s.request_count, s.error_count, s.mmc_calls_today, s.mmc_daily_limit) == (0, 0, 0, 0)
    assert s.mmc_quota_exhausted is False and s.model_reload_in_progress is False
    assert s.config == {} and s.ocr_cache == {}
    assert isinstance(s.log_queue, collections.deque) and s.log_queue.maxlen == 500
    assert before <= s.start_time <= time.time()
    with s.model_reload_lock:
        with s.model_reload_lock:  # re-entrant
            pass
    assert m.ServerState().config is not s.config


def test_globals_after_load():
    assert m.executor is None and m.health_monitor is None
    assert isinstance(m._sse_subscribers, list)
    assert m._pkg_version == __import__("kestrova_anpr._version").__version__
    lock = m._ocr_cache_lock
    assert lock.acquire(blocking=False)
    try:
        assert not lock.acquire(blocking=False)  # a plain lock, not re-entrant
    finally:
        lock.release()
    assert m.state.start_time <= time.time()


@pytest.mark.parametrize(
    "args,level,symbol",
    [
        (("Models loaded successfully!", "success"), "success", "+"),
        (("hello",), "info", "i"),
        (("careful", "warning"), "warning", "!"),
        (("broken", "error"), "error", "x"),
        (("odd", "alert"), "alert", "i"),
    ],
)
def test_entry_and_console_line(fresh, capsys, args, level, symbol):
    m.add_log(*args)
    entry = fresh.log_queue[-1]
    assert list(entry) == ["timestamp", "full_timestamp", "message", "level"]
    assert (entry["message"], entry["level"]) == (args[0], level)
    real_datetime.datetime.strptime(entry["timestamp"], "%H:%M:%S")
    real_datetime.datetime.fromisoformat(entry["full_timestamp"])
    assert capsys.readouterr().out == f"[{entry['timestamp']}] [{symbol}] {args[0]}\n"


class FixedClock:
    def __init__(self, micro):
        self.micro = micro

    def now(self):
        return real_datetime.datetime(2026, 3, 4, 5, 6, 7, self.micro)


@pytest.mark.parametrize(
    "micro,full", [(0, "2026-03-04T05:06:07"), (5, "2026-03-04T05:06:07.000005")]
)
def test_full_timestamp_leaves_out_zero_microseconds(fresh, monkeypatch, capsys, micro, full):
    monkeypatch.setattr(m, "datetime", FixedClock(micro))
    m.add_log("x")
    assert fresh.log_queue[-1]["timestamp"] == "05:06:07"
    assert fresh.log_queue[-1]["full_timestamp"] == full


def test_log_keeps_last_500_and_fans_out_to_bounded_queues(fresh, capsys):
    first, second = collections.deque(maxlen=100), collections.deque(maxlen=100)

    class Broken:
        def append(self, entry):
            raise RuntimeError("gone")

    m._sse_subscribers.extend([first, Broken(), second])
    for i in range(1, 502):
        m.add_log(f"m{i}")
    assert [e["message"] for e in fresh.log_queue] == [f"m{i}" for i in range(2, 502)]
    assert [e["message"] for e in first] == [f"m{i}" for i in range(402, 502)]
    assert first[-1] is second[-1] is fresh.log_queue[-1]
    assert len(capsys.readouterr().out.splitlines()) == 501


class PickyConsole:
    """A console that can write ASCII and U+FFFD only."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        if any(0x7F < ord(c) < 0xFFFD for c in text) or "\udcff" in text:
            raise UnicodeEncodeError("ascii", text, 0, 1, "cannot encode")
        self.parts.append(text)

    def flush(self):
        pass


def test_unencodable_message_is_written_again_with_replacement_characters(fresh, monkeypatch):
    console = PickyConsole()
    monkeypatch.setattr(sys, "stdout", console)
    m.add_log("café \udcff", "warning")
    entry = fresh.log_queue[-1]
    assert entry["message"] == "café \udcff"
    assert "".join(console.parts) == f"[{entry['timestamp']}] [!] caf\ufffd\ufffd \\udcff\n"


def test_closed_console_costs_nothing_but_the_line(fresh, monkeypatch):
    queue = collections.deque(maxlen=100)
    m._sse_subscribers.append(queue)
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    m.add_log("still logged")
    assert fresh.log_queue[-1]["message"] == queue[-1]["message"] == "still logged"


def test_add_log_from_many_threads(fresh, capsys):
    threads = [
        threading.Thread(target=lambda: [m.add_log("t") for _ in range(50)]) for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(fresh.log_queue) == 200


LOAD_CASES = {
    "no version module": (
        "import sys; sys.modules['kestrova_anpr._version'] = None\n"
        "import kestrova_anpr.kestrova_anpr_server_app as m; print(m._pkg_version)",
        0,
        "unknown",
    ),
    "missing schema record": (
        "import kestrova_anpr.server.models_schema as s; del s.RegionsResponse\n"
        "import kestrova_anpr.kestrova_anpr_server_app",
        1,
        "cannot import name 'RegionsResponse'",
    ),
    # a module missing inside a submodule taken by name is reported as itself
    "broken submodule": (
        "import importlib.abc, sys, PIL\n"
        "sys.modules.pop('PIL.Image', None); PIL.__dict__.pop('Image', None)\n"
        "class Block(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'PIL.Image': raise ModuleNotFoundError(\"No module named 'deep_dep'\", name='deep_dep')\n"
        "sys.meta_path.insert(0, Block())\n"
        "import kestrova_anpr.kestrova_anpr_server_app",
        1,
        "No module named 'deep_dep'",
    ),
}


@pytest.mark.parametrize("case", list(LOAD_CASES))
def test_module_load(case):
    code, status, text = LOAD_CASES[case]
    # kestrova_anpr/__init__ imports _version; load the module without the package initialiser
    pre = (
        "import sys, types, os, kestrova_anpr as _p\n"
        if case != "no version module"
        else "import sys, types, importlib.util\n"
        "spec = importlib.util.find_spec('kestrova_anpr')\n"
        "pkg = types.ModuleType('kestrova_anpr'); pkg.__path__ = list(spec.submodule_search_locations)\n"
        "sys.modules['kestrova_anpr'] = pkg\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", pre + code], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == status, proc.stderr
    assert text in (proc.stdout + proc.stderr)

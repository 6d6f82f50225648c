"""HealthMonitor: the report, the monitor thread's cycle with its failure
count, reloads and their log lines, and stopping."""

import resource
import sys
import threading
import time
import types

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m

INTERVAL = 0.02


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


@pytest.fixture
def monitors():
    """Monitors a test starts; each is stopped when the test ends."""
    made = []

    def make(*args, **kwargs):
        monitor = m.HealthMonitor(*args, **kwargs)
        made.append(monitor)
        return monitor

    yield make
    for monitor in made:
        monitor.stop()
        assert monitor._thread is None or not monitor._thread.is_alive()


def test_check_report(server_state, monkeypatch):
    server_state.detector, server_state.ocr = object(), object()
    server_state.request_count, server_state.error_count = 7, 2
    server_state.start_time = time.time() - 12.3456
    report = m.HealthMonitor({}).check()
    assert list(report) == [
        "model_loaded",
        "consecutive_failures",
        "uptime",
        "requests_served",
        "errors",
        "pid",
        "memory_mb",
        "healthy",
    ]
    assert report["model_loaded"] is report["healthy"] is True
    assert (report["consecutive_failures"], report["requests_served"], report["errors"]) == (
        0,
        7,
        2,
    )
    assert 12.34 <= report["uptime"] <= 12.5 and report["uptime"] == round(report["uptime"], 2)
    assert report["pid"] == __import__("os").getpid()
    server_state.ocr = None
    assert m.HealthMonitor({}).check()["healthy"] is False


@pytest.mark.parametrize(
    "platform,maxrss,expected",
    [
        ("linux", 300 * 1024, 300.0),  # KiB
        ("darwin", 300 * 1024 * 1024, 300.0),  # bytes
        ("linux", 1536 + 51, 1.5),
    ],
)
def test_memory_per_platform(server_state, monkeypatch, platform, maxrss, expected):
    monkeypatch.setattr(sys, "platform", platform)
    monkeypatch.setattr(resource, "getrusage", lambda who: types.SimpleNamespace(ru_maxrss=maxrss))
    assert m.HealthMonitor({}).check()["memory_mb"] == expected


@pytest.mark.parametrize(
    "resource_module",
    [None, types.SimpleNamespace(), types.SimpleNamespace(RUSAGE_SELF=0, getrusage=lambda who: 0)],
)
def test_memory_without_resource_query(server_state, monkeypatch, resource_module):
    monkeypatch.setitem(sys.modules, "resource", resource_module)
    report = m.HealthMonitor({}).check()
    assert report["memory_mb"] == 0 and type(report["memory_mb"]) is int and "pid" in report


def test_failing_pid(server_state, monkeypatch):
    def broken():
        raise OSError("no pid")

    monkeypatch.setattr(m, "os", types.SimpleNamespace(getpid=broken))
    report = m.HealthMonitor({}).check()
    assert "pid" not in report and "memory_mb" not in report and report["healthy"] is False


def test_failing_resource_query_leaves_out_pid_too(server_state, monkeypatch):
    def broken(who):
        raise OSError("no usage")

    monkeypatch.setattr(resource, "getrusage", broken)
    report = m.HealthMonitor({}).check()
    assert "pid" not in report and "memory_mb" not in report and list(report)[-1] == "healthy"


def test_start_line_thread_and_clean_stop(server_state, monitors, logged):
    monitor = monitors({"models": {}}, 30, 3)
    assert (monitor.interval, monitor.max_failures, monitor.consecutive_failures) == (30, 3, 0)
    assert monitor._thread is None and not monitor._stop_event.is_set()
    monitor.start()
    thread = monitor._thread
    assert thread.name == "health-monitor" and thread.daemon and thread.is_alive()
    assert logged() == [("Health monitor started (interval=30s, max_failures=3)", "info")]
    began = time.monotonic()
    monitor.stop()  # ends the first wait at once, with no check
    assert not thread.is_alive() and time.monotonic() - began < 2
    assert len(server_state.log_queue) == 1


def test_stop_of_a_monitor_never_started():
    monitor = m.HealthMonitor({}, 0.5)
    monitor.stop()
    assert monitor._stop_event.is_set() and monitor._thread is None


def test_failures_count_to_the_maximum_then_each_reload_outcome(
    server_state, monitors, monkeypatch, logged
):
    config = {"models": {"region": "univ"}}
    server_state.detector = "detector"  # the recogniser is missing
    seen = []

    def init_models(cfg):
        lock = server_state.model_reload_lock
        seen.append(
            (
                cfg is config,
                server_state.detector,
                server_state.ocr,
                server_state.model_reload_in_progress,
                lock._is_owned(),
            )
        )
        if len(seen) == 1:
            return False
        server_state.detector, server_state.ocr = "d", "o"
        return True

    monkeypatch.setattr(m, "init_models", init_models)
    monitor = monitors(config, INTERVAL, 3)
    monitor.start()
    wait_for(lambda: ("Model reload successful", "success") in logged())
    monitor.stop()
    assert logged()[1:9] == [
        ("Health check failed (1/3): model=MISSING", "warning"),
        ("Health check failed (2/3): model=MISSING", "warning"),
        ("Health check failed (3/3): model=MISSING", "warning"),
        ("Max failures reached -- attempting model reload...", "error"),
        ("Model reload failed -- will retry next interval", "error"),
        ("Health check failed (4/3): model=MISSING", "warning"),
        ("Max failures reached -- attempting model reload...", "error"),
        ("Model reload successful", "success"),
    ]
    assert seen == [(True, None, None, True, True)] * 2
    assert monitor.consecutive_failures == 0
    assert server_state.model_reload_in_progress is False
    # healthy cycles after a successful reload log nothing more
    assert logged()[-1] == ("Model reload successful", "success")


def test_one_failure_starts_a_reload_when_the_maximum_is_one(
    server_state, monitors, monkeypatch, logged
):
    calls = []
    monkeypatch.setattr(m, "init_models", lambda cfg: calls.append(cfg) or False)
    monitor = monitors({}, INTERVAL, 1)
    monitor.start()
    wait_for(lambda: len(calls) >= 2)
    monitor.stop()
    assert logged()[1:4] == [
        ("Health check failed (1/1): model=MISSING", "warning"),
        ("Max failures reached -- attempting model reload...", "error"),
        ("Model reload failed -- will retry next interval", "error"),
    ]


def test_recovery_by_other_means(server_state, monitors, monkeypatch, logged):
    monkeypatch.setattr(m, "init_models", lambda cfg: pytest.fail("no reload expected"))
    monitor = monitors({}, INTERVAL, 5)
    monitor.start()
    wait_for(lambda: monitor.consecutive_failures >= 2)
    server_state.detector, server_state.ocr = "d", "o"
    wait_for(lambda: ("Health recovered", "success") in logged())
    monitor.stop()
    assert monitor.consecutive_failures == 0
    assert logged().count(("Health recovered", "success")) == 1


def test_no_check_while_a_reload_is_in_progress(server_state, monitors):
    server_state.model_reload_in_progress = True
    monitor = monitors({}, INTERVAL, 1)
    monitor.start()
    time.sleep(0.2)
    monitor.stop()
    assert len(server_state.log_queue) == 1 and monitor.consecutive_failures == 0


def test_reload_exception_and_error_lines(server_state, monkeypatch, logged):
    def boom(cfg):
        raise RuntimeError("engine exploded")

    monkeypatch.setattr(m, "init_models", boom)
    monitor = m.HealthMonitor({})
    monitor.consecutive_failures = 3
    server_state.detector = server_state.ocr = "old"
    monitor._reload_models()
    assert logged() == [("Model reload exception: engine exploded", "error")]
    assert (server_state.detector, server_state.ocr) == (None, None)
    assert server_state.model_reload_in_progress is False and monitor.consecutive_failures == 3
    assert server_state.model_reload_lock.acquire(blocking=False)
    server_state.model_reload_lock.release()

    class BrokenLock:
        def acquire(self):
            raise RuntimeError("lock broken")

    server_state.model_reload_lock = BrokenLock()
    monitor._reload_models()
    assert logged()[-1] == ("Model reload error: lock broken", "error")


def test_reload_waits_for_another_holder_of_the_lock(server_state, monkeypatch):
    order = []
    monkeypatch.setattr(m, "init_models", lambda cfg: order.append("reload") or True)
    monitor = m.HealthMonitor({})
    server_state.model_reload_lock.acquire()
    thread = threading.Thread(target=monitor._reload_models)
    thread.start()
    time.sleep(0.1)
    order.append("released")
    server_state.model_reload_lock.release()
    thread.join(5)
    assert order == ["released", "reload"]


def test_an_unexpected_failure_ends_only_the_monitor_thread(server_state, monitors, monkeypatch):
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: errors.append(args.exc_value))

    class Faulty(m.HealthMonitor):
        def check(self):
            raise ValueError("no report")

    monitor = Faulty({}, INTERVAL)
    monitor.start()
    monitor._thread.join(5)
    assert not monitor._thread.is_alive()
    assert [str(e) for e in errors] == ["no report"]

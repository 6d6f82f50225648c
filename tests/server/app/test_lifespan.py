import os
import platform
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.server_app import MCP_INITIALIZE, config, messages, serve


class RecordingMonitor:
    """A health monitor that only logs its start line, as the real one does."""

    def __init__(self, cfg, interval=30, max_failures=3):
        self.interval, self.max_failures = interval, max_failures

    def start(self):
        m.add_log(
            f"Health monitor started (interval={self.interval}s, max_failures={self.max_failures})"
        )

    def check(self):
        return {"healthy": True}


READY = "Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)"
MONITOR = "Health monitor started (interval=7s, max_failures=2)"


def test_start_up_and_shut_down_in_order(fresh_server, monkeypatch, tmp_path):
    calls = []

    class Monitor(RecordingMonitor):
        def __init__(self, cfg, **kwargs):
            calls.append(("monitor", cfg is m.state.config, kwargs))
            super().__init__(cfg, **kwargs)

        def stop(self):
            calls.append("monitor.stop")

    def release():
        calls.append(("release", slow.done()))

    monkeypatch.setattr(m, "HealthMonitor", Monitor)
    monkeypatch.setattr(m, "_release_mmc", release)
    cfg = config(health={"enabled": True, "interval": 7, "max_failures": 2})
    del cfg["storage"]["database"]
    with serve(cfg) as client:
        home = Path(os.environ["KESTROVA_ANPR_HOME"]) / "server"
        assert (home / "logs").is_dir() and (home / "results").is_dir()
        assert m.state.results_dir == home / "results"
        assert m.state.db.db_path in (home / "server_history.db", str(home / "server_history.db"))
        assert messages()[-2:] == [READY, MONITOR]
        assert isinstance(m.health_monitor, Monitor)
        assert client.get("/api/health").json()["models_loaded"] is True
        # A recognition still running at shut-down finishes before the
        # make/model/colour back-end is released.
        slow = m.executor.submit(time.sleep, 0.5)
        pool = m.executor
    # A clean stop folds the history's journal into its file.
    wal = home / "server_history.db-wal"
    assert not wal.exists() or wal.stat().st_size == 0
    assert calls[0] == ("monitor", True, {"interval": 7, "max_failures": 2})
    assert calls[1:] == ["monitor.stop", ("release", True)]
    assert pool._shutdown and messages()[-1] == "Server shutting down"
    entry = m.state.log_queue[-1]
    assert entry["level"] == "info"
    ready = next(e for e in m.state.log_queue if e["message"] == READY)
    assert ready["level"] == "success"


def test_start_narrows_a_home_left_readable_by_others(fresh_server, usual_umask, tmp_path):
    home = Path(os.environ["KESTROVA_ANPR_HOME"]) / "server"
    images = home / "results" / "images"
    images.mkdir(parents=True, mode=0o755)
    (home / "results").chmod(0o755)
    (images / "1_full.jpg").touch(mode=0o644)
    (images / "old").mkdir(mode=0o755)
    (images / "old" / "2_crop_0.jpg").touch(mode=0o644)
    outside = tmp_path / "outside.txt"
    outside.touch(mode=0o644)
    (images / "link").symlink_to(outside)
    for name in ("server_history.db", "server_history.db-wal"):
        (home / name).touch(mode=0o644)
    (home / "logs").mkdir(mode=0o755)
    (home / "logs" / "server.log").touch(mode=0o644)
    cfg = config()
    del cfg["storage"]["database"]
    with serve(cfg):
        history = {usual_umask(p) for p in home.glob("server_history.db*")}
        logs = [usual_umask(home / "logs"), usual_umask(home / "logs" / "server.log")]
        results = {
            str(p.relative_to(home)): usual_umask(p) for p in home.joinpath("results").rglob("*")
        }
    assert history == {0o600} and usual_umask(home / "results") == 0o700
    assert results == {
        "results/images": 0o700,
        "results/images/old": 0o700,
        "results/images/1_full.jpg": 0o600,
        "results/images/old/2_crop_0.jpg": 0o600,
        "results/images/link": usual_umask(images / "link"),
    }
    assert usual_umask(outside) == 0o644  # links are not followed out of the folder
    # The log holds every plate read.
    assert logs == [0o700, 0o600]


def test_shut_down_leaves_the_tool_endpoint_first(fresh_server, monkeypatch):
    order = []

    class Ctx:
        async def __aenter__(self):
            order.append("enter")

        async def __aexit__(self, *exc):
            order.append(("exit", exc))

    class Manager:
        def run(self):
            return Ctx()

    class Monitor(RecordingMonitor):
        def stop(self):
            order.append("monitor.stop")

    monkeypatch.setattr(m, "HealthMonitor", Monitor)
    monkeypatch.setattr(m, "_mount_mcp", lambda app: setattr(m, "_mcp_session_mgr", Manager()))
    with serve(config(health={"enabled": True})):
        assert order == ["enter"]
    assert order == ["enter", ("exit", (None, None, None)), "monitor.stop"]


def no_backend(cfg):
    del cfg["models"]["backend"]


def other_values(cfg):
    cfg["models"]["backend"] = "cuda"
    cfg["server"].update(host="0.0.0.0", threads=2)


@pytest.mark.filterwarnings("ignore:Backend 'cuda' is not available")
@pytest.mark.parametrize(
    "change, ready",
    [
        (no_backend, "Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)"),
        (other_values, "Server ready on 0.0.0.0:8000 (threads=2, backend=cuda)"),
    ],
)
def test_ready_line(fresh_server, change, ready):
    cfg = config()
    change(cfg)
    with serve(cfg, base_url="http://127.0.0.1:8000"):
        assert ready in messages()


def test_model_failure_does_not_stop_the_start(fresh_server, monkeypatch):
    cfg = config(models={"detector_model": "nope"})
    with serve(cfg) as client:
        assert client.get("/api/health").json()["models_loaded"] is False
    levels = [(e["message"].split(":")[0], e["level"]) for e in m.state.log_queue]
    assert levels.index(("Failed to load models", "error")) < levels.index(
        ("Server ready on 127.0.0.1", "success")
    )


# Model loading needs its section: without it the start fails before serving.
@pytest.mark.parametrize("drop", [("storage",), ("server", "port"), ("models",)])
def test_start_fails_without_required_settings(fresh_server, drop):
    cfg = config()
    section = cfg if len(drop) == 1 else cfg[drop[0]]
    del section[drop[-1]]
    with pytest.raises(KeyError):
        with serve(cfg):
            pass
    assert not [line for line in messages() if line.startswith("Server ready")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_event_stream(port):
    """A live-event stream as a dashboard holds it, once it has said hello."""
    events = socket.create_connection(("127.0.0.1", port), timeout=10)
    events.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    received = b""
    while b"event: connected" not in received:
        chunk = events.recv(4096)
        assert chunk, received
        received += chunk
    return events


def start_entry(port, out, *args, **env):
    """The server entry module in a child process on a loopback port."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONUNBUFFERED="1", **env)
    command = [sys.executable, "-m", "kestrova_anpr.server", "--host", "127.0.0.1"]
    return subprocess.Popen(
        [*command, "--port", str(port), *args], env=env, stdout=out, stderr=subprocess.STDOUT
    )


def wait_ready(proc, port):
    """The health answer once the models are loaded (the last one on time-out)."""
    deadline = time.time() + 60
    health = None
    while time.time() < deadline and proc.poll() is None:
        try:
            health = httpx.get(f"http://127.0.0.1:{port}/api/health", timeout=2).json()
            if health["models_loaded"]:
                break
        except httpx.HTTPError:
            pass
        time.sleep(0.2)
    return health


def test_entry_module_serves_and_stops_on_sigterm(model_store, tmp_path):
    port = free_port()
    cfg = tmp_path / "server_config.yaml"
    cfg.write_text("health:\n  enabled: true\n  interval: 30\n")
    proc = start_entry(port, subprocess.PIPE, "--config", str(cfg), KESTROVA_ANPR_STARTED_BY="test")
    lines = []
    reader = threading.Thread(
        target=lambda: lines.extend(line.decode() for line in proc.stdout), daemon=True
    )
    reader.start()
    try:
        health = wait_ready(proc, port)
        assert health and health["server_id"] == "kestrova-anpr" and health["port"] == port
        assert health["started_by"] == "test" and health["models_loaded"] is True
        # The tool endpoint's session manager runs inside the served span.
        r = httpx.post(
            f"http://127.0.0.1:{port}/mcp/",
            json=MCP_INITIALIZE,
            timeout=10,
            headers={"Accept": "application/json, text/event-stream"},
        )
        assert r.status_code == 200 and r.headers["mcp-session-id"]
        # A dashboard left open holds a live-event stream: the server still
        # stops cleanly, within the 5 s that the stop command waits before it kills.
        with open_event_stream(port):
            proc.send_signal(signal.SIGTERM)
            # uvicorn shuts down gracefully, then ends by the signal it caught.
            assert proc.wait(timeout=4.8) in (0, -signal.SIGTERM)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(5)
    text = "".join(lines)
    order = [
        "MCP endpoint mounted at /mcp/",
        "Models loaded successfully!",
        f"Server ready on 127.0.0.1:{port} (threads=4, backend=cpu)",
        "Health monitor started (interval=30s, max_failures=3)",
        "Server shutting down",
    ]
    positions = [text.find(line) for line in order]
    assert -1 not in positions and positions == sorted(positions), text


def read_to_end(sock):
    received = b""
    while chunk := sock.recv(4096):
        received += chunk
    return received


def test_stop_ends_open_event_streams_without_waiting_out_the_grace(model_store, tmp_path):
    port = free_port()
    log = tmp_path / "server.log"
    with open(log, "wb") as out:  # as a background start writes it
        proc = start_entry(port, out)
    streams = []
    try:
        wait_ready(proc, port)
        streams = [open_event_stream(port) for _ in range(2)]
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        took = time.monotonic() - started
        # Each stream was finished by the server (the closing chunk), not cut off.
        assert all(read_to_end(s).endswith(b"0\r\n\r\n") for s in streams)
    finally:
        for s in streams:
            s.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = log.read_text()
    assert "running task" not in text and "Traceback" not in text, text
    assert "Server shutting down" in text, text
    # The grace for other open requests is 3 s; an empty server stops in well under 1 s.
    assert took < 2.0, (took, text)


# A fresh process (the tests' own has made arenas already): sixteen threads
# started after the start-up each allocate once, as the serving threads do.
ARENAS_AFTER_START = """
import ctypes, os, sys, threading
from support.server_app import config, serve

libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
libc.malloc.restype = ctypes.c_void_p
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]
held = []
with serve(config(storage={"database": sys.argv[1] + "/history.db"})):
    ready = threading.Barrier(16)
    def allocate():
        held.append(libc.malloc(4000))
        ready.wait()
    threads = [threading.Thread(target=allocate) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report = libc.fopen(os.path.join(sys.argv[1], "malloc.xml").encode(), b"w")
    libc.malloc_info(0, report)
    libc.fclose(report)
"""


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="glibc's allocator arenas")
def test_serving_threads_share_two_allocator_arenas(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), KESTROVA_ANPR_HOME=str(tmp_path))
    env.pop("MALLOC_ARENA_MAX", None)
    subprocess.run(
        [sys.executable, "-c", ARENAS_AFTER_START, str(tmp_path)], env=env, check=True, timeout=120
    )
    assert (tmp_path / "malloc.xml").read_text().count("<heap nr=") <= 2

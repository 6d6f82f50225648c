"""Start, status, discovery, refusal and stop against the real server entry
module on a loopback port, with the test model pair in a temporary home."""

import os
import signal
import subprocess
import sys
import time

import pytest

from kestrova_anpr import _version
from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import (
    health,
    installed_version,
    ipv6_loopback,
    throwaway_installation,
)


def test_real_server_lifecycle(real_home, capsys):
    port, pid_file = real_home
    assert daemon.start_server(daemon=True) is True
    pid = int(pid_file.read_text())
    out = capsys.readouterr().out
    assert out.startswith(f"Starting server (PID: {pid})...\n  Loading models")
    assert f" done!\n  Dashboard: http://127.0.0.1:{port}\n" in out
    assert daemon.get_status() == {
        "running": True,
        "pid": pid,
        "host": "127.0.0.1",
        "port": port,
        "url": f"http://127.0.0.1:{port}",
    }
    assert daemon.get_running_version() == _version.__version__
    assert [(s["pid"], s["port"], s["version"], s["ours"]) for s in daemon.find_all_servers()] == [
        (pid, port, _version.__version__, True)
    ]
    health = daemon._query_health(port)
    assert health["started_by"] == "sdk-cli" and health["models_loaded"] is True

    assert daemon.start_server(daemon=True) is False
    assert (
        capsys.readouterr().out
        == f"Server already running (PID: {pid})\nURL: http://127.0.0.1:{port}\n"
    )

    assert daemon.restart_server() is True
    assert capsys.readouterr().out.startswith(
        f"Server stopped (PID: {pid}, port {port})\nStarting server"
    )
    assert not daemon._is_process_alive(pid)
    pid = int(pid_file.read_text())
    assert daemon.get_status()["pid"] == pid

    assert daemon.stop_server() is True
    assert capsys.readouterr().out == f"Server stopped (PID: {pid}, port {port})\n"
    assert not daemon._is_process_alive(pid)
    assert not pid_file.exists()
    assert daemon.get_status()["running"] is False


def test_real_server_upgrade(real_home, tmp_path, monkeypatch, capsys):
    port, pid_file = real_home
    config = tmp_path / "custom.yaml"
    config.write_text("server:\n  threads: 2\n")
    assert daemon.start_server(daemon=True, config_path=str(config)) is True
    old = int(pid_file.read_text())
    python, pip_args = throwaway_installation(tmp_path, monkeypatch, daemon)
    capsys.readouterr()
    assert daemon.upgrade_server(pip_args=pip_args) is True
    assert installed_version(python) == "99.0.0"
    out = capsys.readouterr().out
    assert f"  New server healthy! (version: {_version.__version__})\n" in out
    assert out.endswith(
        f"  Server live! Version: {_version.__version__}\n"
        "  Upgrade verified \u2014 the server was down only between the stop and the restart.\n"
        + "=" * 60
        + "\n"
    )
    new = int(pid_file.read_text())
    assert new != old and not daemon._is_process_alive(old)
    assert daemon._find_pid_on_port(port + 1) is None
    assert daemon._process_command_line(new)[-2:] == ["--config", str(config)]


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_real_server_on_the_ipv6_loopback_is_listed_and_stopped(real_home, capsys):
    # Started by hand, as an operator would: no PID file names it.
    port, pid_file = real_home
    server = subprocess.Popen(
        [sys.executable, "-m", "kestrova_anpr.server", "--host", "::1", "--port", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        deadline = time.time() + 60
        while health(port, "::1") is None:
            assert server.poll() is None and time.time() < deadline, (
                "the server did not answer on [::1]"
            )
            time.sleep(0.1)
        assert daemon._is_anpr_server(port) is True
        assert [
            (s["pid"], s["port"], s["version"], s["ours"]) for s in daemon.find_all_servers()
        ] == [(server.pid, port, _version.__version__, True)]
        assert daemon.stop_server(target_pid=server.pid) is True
        assert capsys.readouterr().out == f"Server stopped (PID: {server.pid}, port {port})\n"
        assert server.wait(timeout=10) is not None
        assert not pid_file.exists()
    finally:
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()

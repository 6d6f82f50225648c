"""Background start against the loopback stand-in of the server entry module."""

import json
import re
import sys

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import free_port, health


def test_background_start(home, clock, tmp_path, capsys, monkeypatch):
    record = tmp_path / "record.json"
    monkeypatch.setenv("STANDIN_RECORD", str(record))
    monkeypatch.setenv("STANDIN_MMC", "1")
    home.log_file.parent.mkdir(parents=True)
    home.log_file.write_text("earlier run\n")
    assert daemon._start_daemon("127.0.0.1", home.port) is True
    seen = json.loads(record.read_text())
    assert seen["argv"] == [
        sys.executable,
        "-u",
        "-m",
        "kestrova_anpr.server",
        "--host",
        "127.0.0.1",
        "--port",
        str(home.port),
    ]
    assert seen["env"]["KESTROVA_ANPR_STARTED_BY"] == "sdk-cli"
    assert seen["env"]["KESTROVA_ANPR_HOME"] == str(home.root)
    pid = int(home.pid_file.read_text())
    assert home.pid_file.read_text() == str(pid)
    assert daemon._find_pid_on_port(home.port) == pid
    log = home.log_file.read_text()
    assert log.startswith("earlier run\n") and "stand-in serving" in log
    out = capsys.readouterr().out
    assert re.fullmatch(
        rf"Starting server \(PID: {pid}\)\.\.\.\n  Loading models\.* done! \u00b7 MMC On\n"
        rf"  Dashboard: http://127\.0\.0\.1:{home.port}\n"
        rf"  API Docs:  http://127\.0\.0\.1:{home.port}/docs\n"
        rf"  Logs:      {re.escape(str(home.log_file))}\n",
        out,
    )


@pytest.mark.parametrize("left_open", [False, True])
def test_log_is_the_owners_alone(home, clock, usual_umask, left_open):
    # The log holds every plate read: created owner-only, or narrowed.
    if left_open:
        home.log_file.parent.mkdir(parents=True, mode=0o755)
        home.log_file.touch(mode=0o644)
    assert daemon._start_daemon("127.0.0.1", home.port) is True
    assert [usual_umask(home.log_file.parent), usual_umask(home.log_file)] == [0o700, 0o600]


def test_config_path_and_started_by_reach_the_child(home, clock, tmp_path, monkeypatch):
    record = tmp_path / "record.json"
    monkeypatch.setenv("STANDIN_RECORD", str(record))
    monkeypatch.setenv("KESTROVA_ANPR_STARTED_BY", "tray")
    assert daemon._start_daemon(host="127.0.0.1", port=home.port, config_path="rel/cfg.yaml")
    seen = json.loads(record.read_text())
    assert seen["argv"][-2:] == ["--config", "rel/cfg.yaml"]
    assert seen["env"]["KESTROVA_ANPR_STARTED_BY"] == "tray"


def test_ipv6_host_is_bracketed(home, clock, capsys):
    if not _ipv6_available():
        pytest.skip("no IPv6 loopback")
    assert daemon._start_daemon("::1", home.port) is True
    out = capsys.readouterr().out
    assert f"  Dashboard: http://[::1]:{home.port}\n" in out


def _ipv6_available():
    import socket

    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("occupant", ["plain listener", "server of ours"])
def test_refuses_a_taken_port(home, clock, capsys, occupant):
    port = free_port()
    if occupant == "plain listener":
        home.listener(port)
    else:
        home.spawn(port)
    assert daemon._start_daemon("127.0.0.1", port) is False
    out = capsys.readouterr().out
    assert out.startswith(f"Error: Port {port} is already in use")
    assert not home.pid_file.exists()
    assert not home.log_file.exists()


def test_timeout_is_a_failure_and_leaves_nothing_running(home, clock, capsys, monkeypatch):
    clock.scale = 0.01
    monkeypatch.setenv("STANDIN_LOAD_SECONDS", "600")
    assert daemon._start_daemon("127.0.0.1", home.port) is False
    out = capsys.readouterr().out
    assert "\n  Timeout waiting for models" in out
    assert out.endswith(f"  Logs:  {home.log_file}\n")
    assert not home.pid_file.exists()
    assert daemon._find_pid_on_port(home.port) is None


def test_child_that_dies_at_once(home, clock, capsys, monkeypatch):
    monkeypatch.setenv("STANDIN_EXIT", "3")
    assert daemon._start_daemon("127.0.0.1", home.port) is False
    assert (
        capsys.readouterr().out
        == f"Error: Server failed to start. Check logs:\n  {home.log_file}\n"
    )
    assert not home.pid_file.exists()
    assert "stand-in exiting" in home.log_file.read_text()


@pytest.mark.parametrize("port_tools", ["working", "missing"])
def test_readiness_counts_only_our_child(home, clock, capsys, monkeypatch, tmp_path, port_tools):
    clock.scale = 0.01
    # Another server takes the port between the check and our child's bind
    # (which waits); it answers with its models loaded, but it is not our child.
    launcher_env = daemon._launcher_env

    def env_with_intruder():
        home.spawn(home.port, KESTROVA_ANPR_HOME=tmp_path / "elsewhere")
        return dict(launcher_env(), STANDIN_DELAY_BIND="600")

    monkeypatch.setattr(daemon, "_launcher_env", env_with_intruder)
    if port_tools == "missing":
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert daemon._start_daemon("127.0.0.1", home.port) is False
    assert "Timeout waiting for models" in capsys.readouterr().out
    assert not home.pid_file.exists()
    assert health(home.port)["models_loaded"] is True  # the intruder is left alone


def test_uvicorn_missing(home, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "uvicorn", None)
    assert daemon._start_daemon("127.0.0.1", home.port) is False
    assert capsys.readouterr().out == "Error: uvicorn not installed. Run: pip install uvicorn\n"
    assert not home.server_dir.exists()


def test_raw_start_and_health_wait(home, clock, capsys, monkeypatch):
    monkeypatch.setenv("STANDIN_LOAD_SECONDS", "0.5")
    pid = daemon._start_daemon_raw("127.0.0.1", home.port)
    assert pid and not home.pid_file.exists()
    assert daemon._wait_for_health("127.0.0.1", home.port, timeout=60) is True
    assert daemon._query_version("127.0.0.1", home.port) == "9.9.9"
    assert daemon._wait_for_health("127.0.0.1", free_port(), 0) is False
    monkeypatch.setenv("STANDIN_EXIT", "1")
    assert daemon._start_daemon_raw("127.0.0.1", free_port()) is None

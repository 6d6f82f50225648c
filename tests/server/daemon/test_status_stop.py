"""Status, versions, discovery and stopping against loopback stand-in servers."""

import signal

import pytest

from kestrova_anpr import _version
from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import NoSignals, free_port, ipv6_loopback

needs_ipv6 = pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")


def status(home, running, pid):
    return {
        "running": running,
        "pid": pid,
        "host": "127.0.0.1",
        "port": home.port,
        "url": f"http://127.0.0.1:{home.port}",
    }


def test_status_of_nothing_clears_a_bad_pid_file(home):
    home.record_pid("not a number")
    assert daemon.get_status() == status(home, False, None)
    assert not home.pid_file.exists()
    assert daemon.get_running_version() is None


def test_status_of_a_server_on_the_configured_port(home):
    proc = home.spawn()
    assert daemon.get_status() == status(home, True, proc.pid)
    assert daemon.get_running_version() == "9.9.9"
    assert daemon.get_installed_version() == _version.__version__


def test_status_from_the_pid_file_when_the_port_tools_are_missing(home, monkeypatch, tmp_path):
    proc = home.spawn()
    home.record_pid(f"{proc.pid}\n")
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    assert daemon.get_status() == status(home, True, proc.pid)


def test_status_keeps_the_pid_file_of_a_server_still_starting(home):
    proc = home.spawn(STANDIN_DELAY_BIND="600", wait=False)
    home.record_pid(proc.pid)
    assert daemon.get_status()["running"] is False
    assert home.pid_file.read_text() == str(proc.pid)


@pytest.mark.parametrize("case", ["dead", "other program", "other app on port"])
def test_status_clears_a_pid_file_that_names_no_server(home, case):
    if case == "dead":
        proc = home.sleeper()
        proc.kill()
        proc.wait()
    else:
        proc = home.sleeper()
    if case == "other app on port":
        home.spawn(STANDIN_SERVER_ID="someone-else")
    home.record_pid(proc.pid)
    assert daemon.get_status() == status(home, False, None)
    assert not home.pid_file.exists()
    assert case == "dead" or proc.poll() is None


def test_status_url_brackets_ipv6(home, monkeypatch):
    monkeypatch.setenv("ANPR_HOST", "::1")
    assert daemon.get_status()["url"] == f"http://[::1]:{home.port}"


def test_discovery_marks_the_current_server(home):
    first = home.spawn()
    other_port = free_port()
    second = home.spawn(other_port, STANDIN_VERSION="1.2.3")
    home.spawn(free_port(), STANDIN_SERVER_ID="someone-else")
    found = {s["port"]: s for s in daemon.find_all_servers()}
    assert set(found) == {home.port, other_port}
    assert list(found[home.port]) == ["pid", "port", "version", "uptime", "uptime_str", "ours"]
    assert (found[home.port]["pid"], found[home.port]["ours"]) == (first.pid, True)
    assert (found[other_port]["version"], found[other_port]["ours"]) == ("1.2.3", False)
    assert found[other_port]["uptime_str"].endswith("s")
    home.record_pid(second.pid)
    assert {s["port"]: s["ours"] for s in daemon.find_all_servers()} == {
        home.port: False,
        other_port: True,
    }


def test_stop_by_port(home, capsys):
    proc = home.spawn()
    other = home.spawn(free_port())
    home.record_pid(other.pid)
    assert daemon.stop_server(target_port=home.port, target_pid=other.pid) is True
    assert capsys.readouterr().out == f"Server stopped (PID: {proc.pid}, port {home.port})\n"
    assert proc.wait(timeout=5) == -signal.SIGTERM
    assert home.pid_file.exists() and other.poll() is None
    app_port = free_port()
    app = home.spawn(app_port, STANDIN_SERVER_ID="someone-else")
    assert daemon.stop_server(target_port=app_port, force=True) is False
    assert capsys.readouterr().out == (
        f"No ANPR server found on port {app_port}.\n"
        f"(Port {app_port} is in use by another application \u2014 refusing to kill PID {app.pid})\n"
    )
    assert daemon.stop_server(target_port=free_port()) is False


def test_stop_by_pid(home, capsys):
    sleeper = home.sleeper()
    assert daemon.stop_server(target_pid=sleeper.pid) is False
    assert capsys.readouterr().out == (
        f"PID {sleeper.pid} is not an ANPR server \u2014 refusing to kill.\n"
        "(Use --force to override, but double-check the PID first:\n"
        f"   ps -p {sleeper.pid} -o pid,user,command )\n"
    )
    assert daemon.stop_server(target_pid=sleeper.pid, force=True) is True
    assert capsys.readouterr().out == (
        f"\u26a0\ufe0f  PID {sleeper.pid} is not a known ANPR server, killing anyway (--force).\n"
        f"Server stopped (PID: {sleeper.pid})\n"
    )
    sleeper.wait(timeout=5)
    assert daemon.stop_server(target_pid=sleeper.pid) is False
    assert capsys.readouterr().out == f"No process found with PID {sleeper.pid}.\n"
    server = home.spawn()
    home.record_pid(server.pid)
    assert daemon.stop_server(target_pid=server.pid) is True
    assert capsys.readouterr().out == f"Server stopped (PID: {server.pid}, port {home.port})\n"
    assert not home.pid_file.exists()


def test_stop_all(home, capsys):
    procs = [home.spawn(), home.spawn(free_port())]
    home.record_pid(procs[0].pid)
    assert daemon.stop_server(stop_all=True, target_port=8001) is True
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Stopping 2 server(s)..."
    assert sorted(lines[1:3]) == sorted(f"  Stopped PID {p.pid} (port {p.args[-1]})" for p in procs)
    assert lines[3:] == ["All 2 server(s) stopped."]
    assert not home.pid_file.exists()
    assert daemon.stop_server(stop_all=True) is False
    assert capsys.readouterr().out == "No ANPR servers running.\n"


def test_stop_current_among_several(home, capsys):
    ours = home.spawn()
    others = [home.spawn(free_port()), home.spawn(free_port())]
    assert daemon.stop_server() is True
    out = capsys.readouterr().out
    assert f"Stopping current config server (PID {ours.pid}, port {home.port})...\n" in out
    assert out.endswith(
        f"Server stopped (PID: {ours.pid})\n\n"
        "Tip: use --all to stop all, or --port/--pid to target a specific one.\n"
    )
    assert all(p.poll() is None for p in others)
    assert daemon.stop_server() is False
    assert capsys.readouterr().out.endswith(
        "\n\nNone marked as current config. Use --port, --pid, or --all.\n"
    )


def test_stop_current_from_the_pid_file(home, capsys):
    proc = home.spawn()
    home.record_pid(proc.pid)
    assert daemon.stop_server() is True
    assert capsys.readouterr().out == f"Server stopped (PID: {proc.pid}, port {home.port})\n"
    assert not home.pid_file.exists()
    assert daemon.stop_server() is False
    assert capsys.readouterr().out == "Server is not running\n"


def test_stale_pid_file_then_the_configured_port(home, capsys):
    sleeper = home.sleeper()
    home.record_pid(sleeper.pid)
    server = home.spawn()
    assert daemon.stop_server() is True
    assert capsys.readouterr().out == (
        f"Stale pid-file (PID {sleeper.pid} is not an ANPR server) \u2014 clearing it.\n"
        f"Server stopped (PID: {server.pid}, found on port {home.port})\n"
    )
    assert sleeper.poll() is None and not home.pid_file.exists()


def test_recorded_server_is_stopped_even_when_no_port_is_found(home, capsys, monkeypatch, tmp_path):
    proc = home.spawn()
    home.record_pid(proc.pid)
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))  # no ss: no listening ports
    assert daemon.stop_server() is True
    # Its command line names the port it serves on.
    assert capsys.readouterr().out == f"Server stopped (PID: {proc.pid}, port {home.port})\n"
    assert proc.wait(timeout=5) == -signal.SIGTERM
    assert not home.pid_file.exists()


@needs_ipv6
@pytest.mark.parametrize(
    "how, recorded, said",
    [
        ("port", False, "Server stopped (PID: {pid}, port {port})"),
        ("pid", False, "Server stopped (PID: {pid}, port {port})"),
        ("current", True, "Server stopped (PID: {pid}, port {port})"),
        ("current", False, "Server stopped (PID: {pid}, found on port {port})"),
    ],
)
def test_a_server_on_the_ipv6_loopback_is_found_and_stopped(home, capsys, how, recorded, said):
    proc = home.spawn(host="::1")
    if recorded:
        home.record_pid(proc.pid)
    assert [(s["pid"], s["port"]) for s in daemon.find_all_servers()] == [(proc.pid, home.port)]
    selector = {"port": {"target_port": home.port}, "pid": {"target_pid": proc.pid}, "current": {}}[
        how
    ]
    assert daemon.stop_server(**selector) is True
    assert capsys.readouterr().out == said.format(pid=proc.pid, port=home.port) + "\n"
    assert proc.wait(timeout=5) == -signal.SIGTERM
    assert not home.pid_file.exists()


@needs_ipv6
def test_only_a_probe_of_the_ipv4_loopback_falls_back_to_the_ipv6_one(home):
    home.spawn(host="::1")
    assert daemon._query_health(home.port)["server_id"] == "kestrova-anpr"
    assert daemon._is_anpr_server(home.port, "::1") is True
    assert daemon._query_health(home.port, "127.0.0.2") is None


@needs_ipv6
def test_another_program_on_the_ipv6_loopback_is_still_refused(home, capsys):
    app = home.spawn(host="::1", STANDIN_SERVER_ID="someone-else")
    assert daemon.find_all_servers() == []
    assert daemon.stop_server(target_port=home.port, force=True) is False
    assert capsys.readouterr().out.startswith(f"No ANPR server found on port {home.port}.\n")
    assert app.poll() is None


def test_another_program_on_the_configured_port_is_refused_even_forced(home, capsys):
    app = home.spawn(STANDIN_SERVER_ID="someone-else")
    assert daemon.stop_server(force=True) is False
    assert capsys.readouterr().out == (
        f"Port {home.port} is in use by another application (PID {app.pid}).\n"
        "Refusing to kill a non-ANPR process.\n"
        f"(If you're sure, use: kt-anpr server stop --pid {app.pid} --force)\n"
    )
    assert app.poll() is None


def test_a_stop_that_does_not_end_the_process_is_a_failure(home, capsys, monkeypatch, clock):
    proc = home.spawn()
    home.record_pid(proc.pid)
    monkeypatch.setattr(daemon, "os", NoSignals(daemon.os))
    assert daemon.stop_server() is False
    assert capsys.readouterr().out.startswith(f"Failed to stop PID {proc.pid}")
    assert home.pid_file.exists() and proc.poll() is None
    assert daemon.stop_server(target_port=home.port) is False
    assert daemon.stop_server(stop_all=True) is False
    assert capsys.readouterr().out.endswith("Stopped 0 of 1 server(s).\n")

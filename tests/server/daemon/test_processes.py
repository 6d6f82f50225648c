"""Liveness, command lines and termination: on real child processes, and on
canned outputs of the process tools (ps, tasklist, taskkill)."""

import errno
import signal
import subprocess
import sys
import time

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import NoSignals, as_system, cmdline


def test_liveness(home):
    proc = home.spawn(wait=False)
    assert daemon._is_process_alive(proc.pid)
    proc.kill()
    # An exited child nobody has reaped yet is not a running process.
    deadline = time.time() + 5
    while daemon._is_process_alive(proc.pid):
        assert time.time() < deadline
        time.sleep(0.02)
    proc.wait()
    assert not daemon._is_process_alive(proc.pid)
    for pid in (0, -1, None, True):
        assert not daemon._is_process_alive(pid)


def test_permission_denied_means_alive(monkeypatch):
    def kill(pid, sig):
        raise PermissionError(errno.EPERM, "Operation not permitted")

    monkeypatch.setattr(daemon, "os", type("os", (), {"kill": staticmethod(kill)}))
    assert daemon._is_process_alive(4242)


@pytest.mark.parametrize(
    "force, ignore_term",
    [(False, "0"), (False, "1"), (True, "1")],
    ids=["polite", "ignores-sigterm", "force"],
)
def test_termination_ends_the_server_and_its_group(home, clock, force, ignore_term):
    proc = home.spawn(STANDIN_IGNORE_TERM=ignore_term, STANDIN_HELPER="1")
    helpers = [int(p.name) for p in home.pids.iterdir() if int(p.name) != proc.pid]
    assert daemon._kill_pid_with_signal(proc.pid, force) is True
    proc.wait(timeout=5)
    assert proc.returncode == (
        -signal.SIGKILL if (force or ignore_term == "1") else -signal.SIGTERM
    )
    # The helpers (one in the server's process group, one in a session of
    # its own, as a local vision-language server runs) end with it.
    assert len(helpers) == 2
    deadline = time.time() + 5
    while any(b"time.sleep(90)" in a for h in helpers for a in cmdline(h)):
        assert time.time() < deadline
        time.sleep(0.05)
    if ignore_term == "1" and not force:
        assert clock.sleeps[:10] == [0.5] * 10


def test_a_process_that_cannot_be_signalled_is_not_reported_ended(home, monkeypatch, clock):
    proc = home.spawn(wait=False)
    monkeypatch.setattr(daemon, "os", NoSignals(daemon.os))
    assert daemon._kill_pid_with_signal(proc.pid) is False
    assert proc.poll() is None


def test_gone_process_counts_as_ended(clock):
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    assert daemon._kill_pid_with_signal(proc.pid) is True
    assert clock.sleeps == []
    daemon._kill_pid(proc.pid)
    daemon._kill_pid(None)


def test_upgrade_kill_escalates(home, clock):
    proc = home.spawn(STANDIN_IGNORE_TERM="1")
    daemon._kill_pid(proc.pid)
    proc.wait(timeout=5)
    assert proc.returncode == -signal.SIGKILL
    # Ten pauses before SIGKILL, none after it.
    assert clock.sleeps == [0.3] * 10


def test_command_line(home):
    proc = home.spawn(None, "--config", "x.yaml")
    argv = daemon._process_command_line(proc.pid)
    assert argv[1:] == [
        "-m",
        "kestrova_anpr.server",
        "--host",
        "127.0.0.1",
        "--port",
        str(home.port),
        "--config",
        "x.yaml",
    ]
    assert daemon._process_command_line(0) is None


TASKLIST = """
Image Name                     PID Session Name        Session#    Mem Usage
========================= ======== ================ =========== ============
python.exe                    4242 Console                    1     10,000 K
"""
TASKLIST_NONE = "INFO: No tasks are running which match the specified criteria.\n"


def test_command_lines_and_parents_from_ps(fake_tools, monkeypatch):
    as_system(monkeypatch, daemon, "Darwin")
    fake_tools.add(
        "ps", "/usr/bin/python3 -u -m kestrova_anpr.server --host 127.0.0.1 --port 8000\n"
    )
    assert daemon._process_command_line(4242) == [
        "/usr/bin/python3",
        "-u",
        "-m",
        "kestrova_anpr.server",
        "--host",
        "127.0.0.1",
        "--port",
        "8000",
    ]
    assert fake_tools.calls[0][1:] == ["-o", "command=", "-p", "4242"]
    fake_tools.add("ps", "", 1)
    assert daemon._process_command_line(4242) is None
    as_system(monkeypatch, daemon, "Windows")
    assert daemon._process_command_line(4242) is None


def test_windows_liveness_reads_the_pid_column(fake_tools, monkeypatch):
    as_system(monkeypatch, daemon, "Windows")
    fake_tools.add("tasklist", TASKLIST)
    assert daemon._is_process_alive(4242)
    assert fake_tools.calls[0][1:] == ["/FI", "PID eq 4242"]
    # 42 and 424 occur inside 4242 and in other columns, but are not the PID.
    assert not daemon._is_process_alive(42)
    assert not daemon._is_process_alive(424)
    assert not daemon._is_process_alive(1)
    fake_tools.add("tasklist", TASKLIST_NONE)
    assert not daemon._is_process_alive(4242)


@pytest.mark.parametrize(
    "force, listing, expected_calls, ended",
    [
        (
            True,
            TASKLIST_NONE,
            [["taskkill", "/F", "/PID", "4242"], ["tasklist", "/FI", "PID eq 4242"]],
            True,
        ),
        (
            False,
            TASKLIST_NONE,
            [["taskkill", "/PID", "4242"], ["tasklist", "/FI", "PID eq 4242"]],
            True,
        ),
        (
            False,
            TASKLIST,
            [["taskkill", "/PID", "4242"]]
            + [["tasklist", "/FI", "PID eq 4242"]] * 10
            + [["taskkill", "/F", "/PID", "4242"]]
            + [["tasklist", "/FI", "PID eq 4242"]] * 10,
            False,
        ),
    ],
    ids=["force", "polite", "survivor"],
)
def test_windows_termination(fake_tools, monkeypatch, clock, force, listing, expected_calls, ended):
    as_system(monkeypatch, daemon, "Windows")
    fake_tools.add("taskkill")
    fake_tools.add("tasklist", listing)
    assert daemon._kill_pid_with_signal(4242, force) is ended
    assert [[c[0].rsplit("/", 1)[-1]] + c[1:] for c in fake_tools.calls] == expected_calls


def test_windows_upgrade_kill_is_forced_and_pid_zero_is_refused(fake_tools, monkeypatch, clock):
    as_system(monkeypatch, daemon, "Windows")
    fake_tools.add("taskkill")
    fake_tools.add("tasklist", TASKLIST_NONE)
    daemon._kill_pid(None)
    daemon._kill_pid(0)
    assert daemon._kill_pid_with_signal(0, True) is False
    assert fake_tools.calls == []
    daemon._kill_pid(4242)
    assert [c[1:] for c in fake_tools.calls] == [["/F", "/PID", "4242"]]
    assert clock.sleeps == []


def test_windows_upgrade_kill_without_taskkill_is_quiet(fake_tools, monkeypatch, clock):
    as_system(monkeypatch, daemon, "Windows")
    daemon._kill_pid(4242)
    assert fake_tools.calls == []

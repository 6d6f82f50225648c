"""Liveness and termination on real child processes."""
import errno
import os
import signal
import subprocess
import sys
import time

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import NoSignals, cmdline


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


@pytest.mark.parametrize("force, ignore_term", [(False, "0"), (False, "1"), (True, "1")],
                         ids=["polite", "ignores-sigterm", "force"])
def test_termination_ends_the_server_and_its_group(home, clock, force, ignore_term):
    proc = home.spawn(STANDIN_IGNORE_TERM=ignore_term, STANDIN_HELPER="1")
    helpers = [int(p.name) for p in home.pids.iterdir() if int(p.name) != proc.pid]
    assert daemon._kill_pid_with_signal(proc.pid, force) is True
    proc.wait(timeout=5)
    assert proc.returncode == (-signal.SIGKILL if (force or ignore_term == "1") else -signal.SIGTERM)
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
    assert argv[1:] == ["-m", "kestrova_anpr.server", "--host", "127.0.0.1", "--port", str(home.port),
                        "--config", "x.yaml"]
    assert daemon._process_command_line(0) is None

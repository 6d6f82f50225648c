import os
from pathlib import Path

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import STANDIN, FastClock, Home, free_port


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private home folder whose configured port is a free one; child servers
    run the loopback stand-in and are all ended after the test."""
    for name in list(os.environ):
        if name.startswith(("ANPR_", "STANDIN_")) or name in (
            "KESTROVA_ANPR_STARTED_BY",
            "_ANPR_SERVER_CONFIG",
        ):
            monkeypatch.delenv(name)
    h = Home(tmp_path / "home", free_port())
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(h.root))
    monkeypatch.setenv("ANPR_PORT", str(h.port))
    monkeypatch.setenv("PYTHONPATH", str(STANDIN))
    monkeypatch.setenv("STANDIN_PIDS", str(h.pids))
    monkeypatch.setenv("STANDIN_MAX_SECONDS", "60")
    # Other servers may run on this machine (other test runs): the listing
    # shows only this test's processes, so no test sees or stops them.
    listing = daemon._list_listening_ports

    def own_listeners():
        mine = {os.getpid()} | {p.pid for p in h.procs if hasattr(p, "pid")}
        if h.pids.is_dir():
            mine |= {int(e.name) for e in h.pids.iterdir()}
        return [pair for pair in listing() if pair[1] in mine]

    monkeypatch.setattr(daemon, "_list_listening_ports", own_listeners)
    yield h
    h.cleanup()


@pytest.fixture
def clock(monkeypatch):
    c = FastClock()
    monkeypatch.setattr(daemon, "time", c)
    return c


@pytest.fixture
def fake_tools(tmp_path, monkeypatch):
    """Puts fake outside tools on an otherwise empty PATH.

    `add(name, stdout, code=0)` makes `name` print `stdout` and exit with
    `code`; `calls` lists the argument lists the tools were run with.
    """
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log = tmp_path / "tool-calls"
    monkeypatch.setenv("PATH", str(bin_dir))

    class Tools:
        def add(self, name, stdout="", code=0):
            out = bin_dir / f"{name}.out"
            out.write_text(stdout)
            script = bin_dir / name
            script.write_text(
                f'#!/bin/sh\nfor a in "$0" "$@"; do printf "%s\\t" "$a"; done >> "{log}"\n'
                f'echo >> "{log}"\n/bin/cat "{out}"\nexit {code}\n'
            )
            script.chmod(0o755)

        @property
        def calls(self):
            if not log.exists():
                return []
            return [line.rstrip("\t").split("\t") for line in log.read_text().splitlines()]

        def names(self):
            return [Path(c[0]).name for c in self.calls]

    return Tools()

import json
import os
import subprocess
import sys

import pytest

from kestrova_anpr import kestrova_anpr_cli
from support.loopback import LoopbackServer


@pytest.fixture
def cli():
    return kestrova_anpr_cli


class Run:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err


@pytest.fixture
def run_main(cli, capsys, monkeypatch):
    """Runs main() with the given arguments; returns exit code and output."""

    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["kt-anpr", *argv])
        capsys.readouterr()
        try:
            cli.main()
            code = 0
        except SystemExit as stop:
            code = stop.code
        captured = capsys.readouterr()
        return Run(code, captured.out, captured.err)

    return run


@pytest.fixture
def recorded(cli, monkeypatch):
    """Replaces every command handler by a recorder of its arguments."""
    calls = []
    for name in (
        "cmd_gpu_info",
        "cmd_gpu_setup",
        "cmd_mmc_setup",
        "cmd_mmc_backend",
        "cmd_mmc_uninstall",
        "cmd_model_info",
        "cmd_version",
        "cmd_server",
        "cmd_read",
    ):
        monkeypatch.setattr(cli, name, lambda args, _n=name: calls.append((_n, args)))
    return calls


CONSOLE_CODE = "from kestrova_anpr.kestrova_anpr_cli import main; main()"


@pytest.fixture
def console(tmp_path):
    """Runs the console program in a child interpreter, as the kt-anpr command does."""

    def run(*argv, code=None, cwd=None):
        cmd = [sys.executable, "-c", CONSOLE_CODE if code is None else code]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        return subprocess.run(
            cmd + list(argv),
            capture_output=True,
            text=True,
            env=env,
            cwd=cwd or tmp_path,
            timeout=120,
        )

    return run


class StandIn:
    """A loopback server answering JSON by path (query included); a path it
    does not know gets 404. `routes[path] = (status, value)` or a value."""

    def __init__(self, server):
        self.server = server
        self.routes = {}
        self.base = server.base
        self.port = server.port

    def handle(self, request):
        answer = self.routes.get(request.path)
        if answer is None:
            return 404, b'{"detail": "Not Found"}'
        status, value = answer if isinstance(answer, tuple) else (200, answer)
        return status, value if isinstance(value, bytes) else json.dumps(value).encode()

    @property
    def requests(self):
        return self.server.requests


@pytest.fixture
def stand_in():
    box = {}
    with LoopbackServer(lambda request: box["s"].handle(request)) as server:
        box["s"] = s = StandIn(server)
        yield s

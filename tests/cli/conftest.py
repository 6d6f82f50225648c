import sys

import pytest

import kestrova_anpr

# The console binds the engines and the pipeline from the package namespace at
# load; until those modules are built into this tree, stand-ins fill the gap so
# that the console itself can be exercised.
_PACKAGE_NAMES = ("kestrova_anpr_from_image_file", "kt_anpr_detector_v17", "kt_anpr_ocr_v17")


def _not_built(*args, **kwargs):
    raise RuntimeError("engine not built")


for _name in _PACKAGE_NAMES:
    if not hasattr(kestrova_anpr, _name):
        setattr(kestrova_anpr, _name, _not_built)

from kestrova_anpr import kestrova_anpr_cli  # noqa: E402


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
    for name in ("cmd_gpu_info", "cmd_gpu_setup", "cmd_mmc_setup", "cmd_mmc_backend",
                 "cmd_mmc_uninstall", "cmd_model_info", "cmd_version", "cmd_server", "cmd_read"):
        monkeypatch.setattr(cli, name, lambda args, _n=name: calls.append((_n, args)))
    return calls


def console_command(code="from kestrova_anpr.kestrova_anpr_cli import main; main()"):
    """argv that runs `code` in a fresh interpreter (stand-ins as above first)."""
    prelude = ("import kestrova_anpr as k\n"
               f"for n in {_PACKAGE_NAMES!r}:\n"
               "    hasattr(k, n) or setattr(k, n, None)\n")
    return [sys.executable, "-c", prelude + code]


@pytest.fixture
def console(tmp_path):
    """Runs the console program in a child interpreter, as the kt-anpr command does."""
    import os
    import subprocess

    def run(*argv, code=None, cwd=None):
        cmd = console_command() if code is None else console_command(code)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        return subprocess.run(cmd + list(argv), capture_output=True, text=True, env=env,
                              cwd=cwd or tmp_path, timeout=120)

    return run

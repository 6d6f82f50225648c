"""Upgrade and restart. The package installer runs only inside a throwaway
virtual environment against a local folder of wheels, with the index off."""

import json
import sys
import types

import pytest

from kestrova_anpr import _version
from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import health, installed_version, throwaway_installation

RULE = "=" * 60
CURRENT = _version.__version__


@pytest.fixture
def fake_python(tmp_path, monkeypatch):
    """An interpreter stand-in for the installer runs: logs its arguments;
    `install --upgrade` fails when STANDIN_PIP_FAIL is set."""
    log = tmp_path / "pip-calls"
    script = tmp_path / "python"
    script.write_text(
        "#!/bin/sh\n"
        f'echo "$*" >> "{log}"\n'
        'if [ -n "$STANDIN_PIP_FAIL" ] && [ "$4" = "--upgrade" ]; then\n'
        '  for i in 1 2 3 4 5 6 7 8; do echo "err line $i" >&2; done; exit 3; fi\n'
        'if [ "$4" = "--force-reinstall" ]; then exit 1; fi\n'
    )
    script.chmod(0o755)
    monkeypatch.setattr(
        daemon, "sys", types.SimpleNamespace(executable=str(script), platform=sys.platform)
    )
    return lambda: log.read_text().splitlines() if log.exists() else []


def test_installer_failure_leaves_the_old_server(home, fake_python, monkeypatch, capsys):
    monkeypatch.setenv("STANDIN_PIP_FAIL", "1")
    assert daemon.upgrade_server(pip_args="--no-index   --find-links  /x") is False
    assert fake_python() == ["-m pip install --upgrade kestrova-anpr --no-index --find-links /x"]
    assert capsys.readouterr().out == (
        f"{RULE}\n  Kestrova ANPR Server \u2014 Seamless Upgrade\n{RULE}\n"
        f"  Installed version:  {CURRENT}\n  Running version:    (not running)\n"
        "\n[1/5] Upgrading package (old server still serving)...\n"
        "  pip upgrade FAILED (exit code 3)\n"
        + "".join(f"    err line {i}\n" for i in range(4, 9))
        + "  Old server unchanged \u2014 no downtime.\n"
    )


def test_upgrade_without_a_running_server_restores_the_gpu_build(
    home, fake_python, monkeypatch, capsys
):
    dists = [
        types.SimpleNamespace(metadata={"Name": n})
        for n in ("numpy", "onnxruntime-directml", "ONNXRuntime-GPU")
    ]
    monkeypatch.setattr("importlib.metadata.distributions", lambda: iter(dists))
    assert daemon.upgrade_server() is True
    assert fake_python() == [
        "-m pip install --upgrade kestrova-anpr",
        "-m pip uninstall onnxruntime -y",
        "-m pip install --force-reinstall onnxruntime-gpu",
    ]
    out = capsys.readouterr().out
    assert "  GPU backend:        onnxruntime-gpu (will restore after upgrade)\n" in out
    assert out.endswith(
        "  Restoring GPU backend (onnxruntime-gpu)...\n"
        "  \u26a0\ufe0f  Failed to restore onnxruntime-gpu. Run: kt-anpr gpu-setup cuda\n"
        f"  Already at latest version ({CURRENT})\n"
        "\n[2/5] Server was not running \u2014 skip seamless swap\n[3/5] Skip\n[4/5] Skip\n"
        f"[5/5] Package upgraded to {CURRENT}\n  Start with: kt-anpr server start --daemon\n{RULE}\n"
    )


def test_trial_port_in_use_leaves_the_old_server(home, fake_python, clock, capsys):
    old = home.spawn()
    home.record_pid(old.pid)
    home.listener(home.port + 1)
    assert daemon.upgrade_server() is False
    out = capsys.readouterr().out
    assert out.endswith(
        f"[2/5] Starting new server on temp port {home.port + 1} (old still on {home.port})...\n"
        f"  Temp port {home.port + 1} is already in use (PID {__import__('os').getpid()}).\n"
        "  Old server unchanged \u2014 no downtime.\n"
    )
    assert old.poll() is None and home.pid_file.exists()


def test_seamless_upgrade_end_to_end(home, clock, tmp_path, monkeypatch, capsys):
    python, pip_args = throwaway_installation(tmp_path, monkeypatch, daemon)
    monkeypatch.setenv("STANDIN_VERSION", CURRENT)
    config = tmp_path / "custom.yaml"
    config.write_text("server:\n  threads: 2\n")
    # Started elsewhere with a relative path, which must still name that file.
    old = home.spawn(None, "--config", config.name, cwd=tmp_path, STANDIN_VERSION="1.0.0")
    home.record_pid(old.pid)
    record = tmp_path / "record.json"
    monkeypatch.setenv("STANDIN_RECORD", str(record))

    assert daemon.upgrade_server(pip_args=pip_args) is True
    assert installed_version(python) == "99.0.0"
    out = capsys.readouterr().out
    steps = [
        f"  Running version:    1.0.0 (PID: {old.pid})",
        f"[2/5] Starting new server on temp port {home.port + 1} (old still on {home.port})...",
        "[3/5] Waiting for new server to load models...",
        f"  New server healthy! (version: {CURRENT})",
        f"[4/5] Swapping: kill old (PID {old.pid}), restart new on port {home.port}...",
        f"[5/5] Verifying on port {home.port}...",
        f"  Server live! Version: {CURRENT}",
        "  Upgrade verified \u2014 the server was down only between the stop and the restart.",
    ]
    lines = out.splitlines()
    assert [line for line in lines if line in steps] == steps
    assert lines[-1] == RULE
    assert "zero downtime" not in out
    assert old.wait(timeout=5) is not None
    new_pid = int(home.pid_file.read_text())
    assert daemon._find_pid_on_port(home.port) == new_pid
    assert health(home.port + 1) is None  # the trial server is gone
    # The new server keeps the configuration file the old one was started with.
    assert json.loads(record.read_text())["argv"][-2:] == ["--config", str(config)]


def test_restart_end_to_end(home, clock, capsys):
    old = home.spawn()
    home.record_pid(old.pid)
    assert daemon.restart_server() is True
    out = capsys.readouterr().out
    assert out.startswith(
        f"Server stopped (PID: {old.pid}, port {home.port})\nStarting server (PID: "
    )
    assert old.wait(timeout=5) is not None
    new_pid = int(home.pid_file.read_text())
    assert new_pid != old.pid and daemon.get_status()["pid"] == new_pid

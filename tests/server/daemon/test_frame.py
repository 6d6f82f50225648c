"""PID file, launcher environment, uptime texts, the server table and the
start's argument handling, without real servers."""

import json
import sys
import types

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon


def test_pid_file_follows_the_home_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(tmp_path / "a"))
    first = daemon.get_pid_file()
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(tmp_path / "b"))
    assert first == tmp_path / "a" / "server" / "server.pid"
    assert daemon.get_pid_file() == tmp_path / "b" / "server" / "server.pid"
    assert not (tmp_path / "a").exists()


@pytest.mark.parametrize(
    "content, pid",
    [
        ("4242", 4242),
        ("4242\n", 4242),
        (" 17 ", 17),
        ("0", 0),
        ("+42", None),
        ("-42", None),
        ("\u0664\u0662", None),
        ("4_2", None),
        ("abc", None),
        ("", None),
        (b"\xff\xfe", None),
    ],
)
def test_read_our_pid(home, content, pid):
    home.server_dir.mkdir(parents=True)
    if isinstance(content, bytes):
        home.pid_file.write_bytes(content)
    else:
        home.pid_file.write_text(content)
    assert daemon._read_our_pid() == pid


def test_read_our_pid_without_file(home):
    assert daemon._read_our_pid() is None


@pytest.mark.parametrize("present, expected", [(None, "sdk-cli"), ("", ""), ("tray", "tray")])
def test_launcher_env(monkeypatch, present, expected):
    monkeypatch.delenv("KESTROVA_ANPR_STARTED_BY", raising=False)
    if present is not None:
        monkeypatch.setenv("KESTROVA_ANPR_STARTED_BY", present)
    monkeypatch.setenv("SOME_VARIABLE", "kept")
    env = daemon._launcher_env()
    assert env["KESTROVA_ANPR_STARTED_BY"] == expected
    assert env["SOME_VARIABLE"] == "kept"
    import os

    assert os.environ.get("KESTROVA_ANPR_STARTED_BY") == present


@pytest.mark.parametrize(
    "seconds, text",
    [
        (0, "0s"),
        (59.4, "59s"),
        (59.5, "60s"),
        (89, "1m"),
        (90, "2m"),
        (150, "2m"),
        (3599, "60m"),
        (3600, "1h"),
        (3660, "1h 1m"),
        (7500, "2h 5m"),
        (86399, "23h 59m"),
        (86400, "1d"),
        (90000, "1d 1h"),
        (172800, "2d"),
        (-5, "-5s"),
        (0.5, "0s"),
        (1.5, "2s"),
    ],
)
def test_fmt_uptime(seconds, text):
    assert daemon._fmt_uptime(seconds) == text


def test_server_table(capsys):
    daemon._print_server_table(
        [
            {
                "pid": 4242,
                "port": 8000,
                "version": "3.6.1",
                "uptime": 150,
                "uptime_str": "2m",
                "ours": True,
            },
            {
                "pid": 5151,
                "port": 8001,
                "version": "3.6.0-long-build",
                "uptime": 7500,
                "uptime_str": "2h 5m",
                "ours": False,
            },
        ]
    )
    assert capsys.readouterr().out == (
        "\n"
        "  #   PID      Port    Version    Uptime    \n"
        "  1   4242     8000    3.6.1      2m         * (current)\n"
        "  2   5151     8001    3.6.0-long-build 2h 5m      \n"
        "\n"
        "2 ANPR server(s) running. * = matches current config.\n"
    )
    daemon._print_server_table([])
    assert capsys.readouterr().out.endswith("\n0 ANPR server(s) running.\n")


@pytest.fixture
def recorded_start(home, monkeypatch):
    """start_server with status, background and foreground starts recorded."""
    calls = []
    monkeypatch.setattr(daemon, "get_status", lambda: {"running": False, "pid": None})
    monkeypatch.setattr(
        daemon, "_start_daemon", lambda *a, **k: calls.append(("daemon", a, k)) or True
    )
    monkeypatch.setattr(
        daemon, "_start_foreground", lambda *a, **k: calls.append(("fg", a, k)) or True
    )
    return calls


def test_start_applies_only_given_arguments(recorded_start, home):
    assert daemon.start_server(host="", port=0, threads=0) is True
    kind, (host, port, config), _ = recorded_start[-1]
    assert (kind, host, port, config["server"]["threads"]) == ("fg", "127.0.0.1", home.port, 4)
    daemon.start_server(host="0.0.0.0", port=9000, threads=8)
    _, (host, port, config), _ = recorded_start[-1]
    assert (host, port, config["server"]["threads"]) == ("0.0.0.0", 9000, 8)


def test_background_start_gets_host_port_config_path_and_threads(recorded_start, home, tmp_path):
    path = tmp_path / "other.yaml"
    path.write_text("server:\n  port: 7000\n  host: 127.0.0.2\n")
    daemon.start_server(port=9000, daemon=True, threads=8, config_path=str(path))
    # The environment override still beats the file; the argument beats both.
    assert recorded_start[-1] == ("daemon", ("127.0.0.2", 9000, str(path)), {"threads": 8})
    daemon.start_server(daemon=True)
    assert recorded_start[-1] == ("daemon", ("127.0.0.1", home.port, None), {})


def test_start_refused_while_this_homes_server_runs(recorded_start, monkeypatch, capsys):
    # The address shown is the running server's, not the one asked for.
    monkeypatch.setattr(
        daemon, "get_status", lambda: {"running": True, "pid": 4242, "url": "http://[::1]:18761"}
    )
    assert daemon.start_server(host="127.0.0.1", port=9000, daemon=True) is False
    assert (
        capsys.readouterr().out == "Server already running (PID: 4242)\nURL: http://[::1]:18761\n"
    )
    assert recorded_start == []


@pytest.fixture
def fake_web(monkeypatch):
    """A fake uvicorn and application factory recording what they are given."""
    seen = {}
    uvicorn = types.ModuleType("uvicorn")
    uvicorn.run = lambda app, **kw: seen.update(app=app, run=kw)
    monkeypatch.setitem(sys.modules, "uvicorn", uvicorn)
    from kestrova_anpr import kestrova_anpr_server_app as app_module

    monkeypatch.setattr(
        app_module,
        "create_app",
        lambda config: seen.setdefault("config", config) and "APP",
        raising=False,
    )
    monkeypatch.delenv("_ANPR_SERVER_CONFIG", raising=False)
    monkeypatch.delenv("KESTROVA_ANPR_STARTED_BY", raising=False)
    return seen


def test_foreground_start(fake_web, home, capsys, monkeypatch):
    import os

    monkeypatch.setenv("ANPR_MMC_SECRET", "s3cr3t-value")
    config = daemon.load_config()
    config["server"]["threads"] = 8
    config["mmc"]["nested"] = {"api_key": "k", "list": [{"Token": "t", "plain": 1}]}
    assert daemon._start_foreground("0.0.0.0", 8000, config) is True
    rule = "=" * 60
    assert capsys.readouterr().out == (
        f"{rule}\n  Kestrova ANPR Server\n{rule}\n  Dashboard: http://0.0.0.0:8000\n"
        f"  API Docs:  http://0.0.0.0:8000/docs\n  Threads:   8\n{rule}\n  Press Ctrl+C to stop\n\n"
    )
    from kestrova_anpr import kestrova_anpr_server_app as app_module

    assert fake_web["run"] == {
        "host": "0.0.0.0",
        "port": 8000,
        "http": app_module._http_protocol,
        "log_level": "warning",
        "access_log": False,
        "timeout_graceful_shutdown": daemon._SHUTDOWN_GRACE,
    }
    assert 0 < daemon._SHUTDOWN_GRACE < 5  # ends before the stop command's kill
    assert fake_web["config"] is config
    assert os.environ["KESTROVA_ANPR_STARTED_BY"] == "sdk-cli"
    # The configuration handed on in the environment carries no secret.
    text = os.environ["_ANPR_SERVER_CONFIG"]
    assert "s3cr3t-value" not in text
    shown = json.loads(text)
    assert shown["mmc"]["api_secret"] == "***"
    assert shown["mmc"]["nested"] == {"api_key": "***", "list": [{"Token": "***", "plain": 1}]}
    assert shown["server"]["threads"] == 8
    assert config["mmc"]["api_secret"] == "s3cr3t-value"  # the running configuration is untouched


def test_foreground_start_without_uvicorn(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "uvicorn", None)
    monkeypatch.delenv("_ANPR_SERVER_CONFIG", raising=False)
    assert daemon._start_foreground("127.0.0.1", 8000, {"server": {"threads": 4}}) is False
    assert capsys.readouterr().out == "Error: uvicorn not installed. Run: pip install uvicorn\n"
    import os

    assert "_ANPR_SERVER_CONFIG" not in os.environ


def test_restart_takes_keywords_only(monkeypatch, clock):
    calls = []
    monkeypatch.setattr(daemon, "stop_server", lambda *a, **k: calls.append(("stop", a, k)))
    monkeypatch.setattr(
        daemon, "start_server", lambda *a, **k: calls.append(("start", a, k)) or "started"
    )
    assert daemon.restart_server(host="h", port=1, threads=2) == "started"
    assert calls == [
        ("stop", (), {}),
        ("start", (), {"host": "h", "port": 1, "threads": 2, "daemon": True}),
    ]
    assert clock.sleeps == [1.0]
    with pytest.raises(TypeError):
        daemon.restart_server("h")
    with pytest.raises(TypeError):
        daemon.restart_server(daemon=False)


# Loads the module as on Windows: standard error absent, standard output an
# ASCII console that can be reconfigured.
WINDOWS_LOAD = """
import io, sys
import kestrova_anpr.kestrova_anpr_server_config
out = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
sys.stdout, sys.stderr, sys.platform = out, None, "win32"
import kestrova_anpr.kestrova_anpr_server_daemon
sys.__stdout__.write(out.encoding + " " + out.errors)
"""


@pytest.mark.parametrize(
    "platform, expected", [("win32", "utf-8 backslashreplace"), ("linux", "ascii strict")]
)
def test_console_streams_at_load(platform, expected):
    import os
    import subprocess

    code = WINDOWS_LOAD.replace('"win32"', repr(platform))
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert done.stdout == expected, done.stderr

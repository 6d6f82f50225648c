"""`kt-anpr server`: loading the process manager, handing each lifecycle
sub-command to it by keyword, the host test, the token view and the log view."""

import os
import signal
import subprocess
import sys
import time

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon

DAEMON = "kestrova_anpr.kestrova_anpr_server_daemon"


@pytest.fixture
def home(tmp_path, monkeypatch):
    for name in list(os.environ):
        if name.startswith("ANPR_") or name == "KESTROVA_ANPR_API_TOKEN":
            monkeypatch.delenv(name)
    root = tmp_path / "home"
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(root))
    (root / "server" / "logs").mkdir(parents=True)
    return root


@pytest.fixture
def calls(monkeypatch):
    """The process manager's entry points replaced by recorders."""
    seen = []
    for name in ("start_server", "stop_server", "restart_server", "upgrade_server"):
        monkeypatch.setattr(daemon, name, lambda _n=name, **kw: seen.append((_n, kw)) or False)
    return seen


@pytest.mark.parametrize(
    "argv, call",
    [
        (
            ["start"],
            (
                "start_server",
                dict(host=None, port=None, daemon=False, threads=None, config_path=None),
            ),
        ),
        (
            ["start", "--host", "", "--port", "8001", "-d", "--workers", "2", "--config", "c.yaml"],
            (
                "start_server",
                dict(host="", port=8001, daemon=True, threads=2, config_path="c.yaml"),
            ),
        ),
        (
            ["start", "--host", "localhost"],
            (
                "start_server",
                dict(host="localhost", port=None, daemon=False, threads=None, config_path=None),
            ),
        ),
        (
            ["stop"],
            ("stop_server", dict(force=False, target_port=None, target_pid=None, stop_all=False)),
        ),
        (
            ["stop", "-f", "--port", "8001", "--pid", "7", "--all"],
            ("stop_server", dict(force=True, target_port=8001, target_pid=7, stop_all=True)),
        ),
        (
            ["restart", "--host", "0.0.0.0", "--threads", "3"],
            ("restart_server", dict(host="0.0.0.0", port=None, threads=3)),
        ),
        (
            ["upgrade", "--port", "8002", "--pip-args=--pre -q"],
            ("upgrade_server", dict(host=None, port=8002, pip_args="--pre -q")),
        ),
    ],
)
def test_lifecycle_calls_by_keyword(run_main, calls, argv, call):
    result = run_main("server", *argv)
    # The recorders answer False: a start that answers so is a failure.
    code = 1 if call[0] == "start_server" else 0
    assert (result.code, result.out, calls) == (code, "", [call])


@pytest.mark.parametrize(
    "argv, lines",
    [
        (
            ["start", "--host", " 8001 "],
            [
                "",
                "✗ Invalid --host value: ' 8001 '",
                "   ' 8001 ' looks like a port number, not a hostname.",
                "   Did you mean: kt-anpr server start --port  8001  ?",
                "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10",
            ],
        ),
        (
            ["start", "--host", "\t²3"],
            [
                "",
                "✗ Invalid --host value: '\\t²3'",
                "   '\t²3' looks like a port number, not a hostname.",
                "   Did you mean: kt-anpr server start --port \t²3 ?",
                "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10",
            ],
        ),
        (
            ["restart", "--host", "8001"],
            ["", "✗ Invalid --host: '8001'. Did you mean --port 8001?"],
        ),
        (["upgrade", "--host", "٨٠"], ["", "✗ Invalid --host: '٨٠'. Did you mean --port ٨٠?"]),
    ],
)
def test_port_typed_as_host_is_refused(run_main, calls, argv, lines):
    result = run_main("server", *argv)
    code = 1 if argv[0] == "start" else 0
    assert (result.code, result.out.split("\n")[:-1], calls) == (code, lines, [])


@pytest.mark.parametrize(
    "argv",
    [
        ["status"],
        ["list"],
        ["health"],
        ["detect", "a.jpg"],
        ["logs"],
        ["token"],
        ["start", "--host", "8001"],
    ],
)
def test_missing_process_manager_prints_the_dependency_lines(run_main, home, monkeypatch, argv):
    monkeypatch.setitem(sys.modules, DAEMON, None)
    result = run_main("server", *argv)
    assert result.code == 0
    assert result.out == (
        f"Error: Server dependencies not installed: import of {DAEMON} halted; "
        "None in sys.modules\nInstall with: pip install kestrova-anpr\n"
    )
    monkeypatch.setitem(sys.modules, DAEMON, daemon)
    monkeypatch.delattr(daemon, "get_running_version")
    assert run_main("server", *argv).out == (
        "Error: Server dependencies not installed: cannot import name 'get_running_version' "
        f"from '{DAEMON}'\nInstall with: pip install kestrova-anpr\n"
    )
    assert not (home / "server" / "api_token").exists()


def test_usage_comes_before_the_load(run_main, cli, monkeypatch):
    monkeypatch.setitem(sys.modules, DAEMON, None)
    assert run_main("server").out == cli._SERVER_HELP + "\n"
    assert len(cli._SERVER_HELP.split("\n")) == 42


def test_list(run_main, monkeypatch):
    monkeypatch.setattr(daemon, "find_all_servers", lambda: [])
    assert run_main("server", "list").out == "\nNo ANPR servers running.\n"
    found = [
        {"pid": 9, "port": 8001, "version": "4.0.0", "uptime": 5, "uptime_str": "5s", "ours": True}
    ]
    monkeypatch.setattr(daemon, "find_all_servers", lambda: found)
    monkeypatch.setattr(
        daemon, "_print_server_table", lambda servers: print("table", servers is found)
    )
    assert run_main("server", "list").out == "table True\n"


@pytest.mark.parametrize(
    "config, link_host, port",
    [
        (None, "127.0.0.1", 8000),
        ("0.0.0.0", "127.0.0.1", 8001),
        ("'::'", "127.0.0.1", 8001),
        ("''", "127.0.0.1", 8001),
        ("192.168.1.10", "192.168.1.10", 8001),
        ("'::1'", "[::1]", 8001),
    ],
)
def test_token_and_sign_in_link(run_main, home, config, link_host, port):
    if config is not None:
        (home / "server" / "server_config.yaml").write_text(
            f"server:\n  host: {config}\n  port: {port}\n"
        )
    first = run_main("server", "token").out.splitlines()
    token = (home / "server" / "api_token").read_text().strip()
    assert first == [
        f"API token: {token}",
        f"Dashboard sign-in: http://{link_host}:{port}/login#t={token}",
        "Scripts from other machines send it as:  Authorization: Bearer <token>",
    ]
    rotated = run_main("server", "token", "--rotate").out.splitlines()
    new = (home / "server" / "api_token").read_text().strip()
    assert new != token and rotated[0] == f"API token: {new}" and len(rotated) == 4
    assert rotated[3] == "New token written. Restart the server to use it: kt-anpr server restart"


@pytest.mark.parametrize(
    "content, argv, lines",
    [
        (None, [], ["No log file found"]),
        ("", [], []),
        ("a\nb\nc\n", [], ["a", "b", "c"]),
        ("a\r\nb\r\nc\r\n", ["-n", "2"], ["b", "c"]),
        ("a\nb\rc\u2028d", ["--lines", "0"], ["a", "b", "c", "d"]),
        ("a\nb\nc", ["-n", "-1"], ["b", "c"]),
    ],
)
def test_logs_tail(run_main, home, content, argv, lines):
    if content is not None:
        (home / "server" / "logs" / "server.log").write_bytes(content.encode())
    result = run_main("server", "logs", *argv)
    assert (result.code, result.out.splitlines()) == (0, lines)


def test_logs_follow_runs_tail_until_interrupted(console, home, tmp_path):
    log = home / "server" / "logs" / "server.log"
    log.write_text("first\n")
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "from kestrova_anpr.kestrova_anpr_cli import main; main()",
            "server",
            "logs",
            "-f",
            "-n",
            "5",
        ],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        deadline = time.time() + 20
        with open(log, "a") as f:
            f.write("second\n")
        line = child.stdout.readline()
        assert line == "first\n"
        assert child.stdout.readline() == "second\n"
        assert time.time() < deadline
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert (child.returncode, out, err) == (0, "", "")


def test_logs_follow_without_tail(run_main, home, monkeypatch, tmp_path):
    (home / "server" / "logs" / "server.log").write_text("x\n")
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    result = run_main("server", "logs", "--follow")
    assert result.code == 1
    assert result.out == "Error: [Errno 2] No such file or directory: 'tail'\n"

"""`kt-anpr server` as an operator meets it with several homes on one machine,
ports taken by other programs, stale records, two starts at once and an empty
model store: real servers of this system on free loopback ports.

One server (home A, started on a port other than its configured one, with 3
workers, by two starts at once) serves every row that leaves it running."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import httpx
import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support import model_builder
from support.daemon_env import cmdline, free_port, health

SAMPLE = Path(__file__).resolve().parents[3] / "samples" / "kr.jpg"
SLOW = Path(__file__).resolve().parents[2] / "support" / "slow_recognition"
CONSOLE = "from kestrova_anpr.kestrova_anpr_cli import main; main()"


@dataclass
class Home:
    root: Path
    configured: int  # the configuration's port
    ports: set = field(default_factory=set)  # the listening ports this test's tools see

    @property
    def pid_file(self):
        return self.root / "server" / "server.pid"

    @property
    def log(self):
        return self.root / "server" / "logs" / "server.log"

    def env(self, **extra):
        """This process's environment moved into the home."""
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith("ANPR_")
            and k not in ("KESTROVA_ANPR_STARTED_BY", "KESTROVA_ANPR_API_TOKEN")
        }
        env.update(
            KESTROVA_ANPR_HOME=str(self.root),
            ANPR_PORT=str(self.configured),
            PYTHONPATH=os.pathsep.join([str(SLOW), *sys.path]),
            **extra,
        )
        return env

    def enter(self, monkeypatch):
        """Makes this process (and the children it starts) live in the home;
        the port tools see only this test's ports (others run servers too)."""
        env = self.env()
        for name in list(os.environ):
            monkeypatch.delenv(name)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        listing = daemon._list_listening_ports
        monkeypatch.setattr(
            daemon, "_list_listening_ports", lambda: [p for p in listing() if p[0] in self.ports]
        )


def new_home(root, models=True):
    if models:
        model_builder.lay_model_store(root)
    return Home(root, free_port())


def end(pid):
    """Ends a server this module started (by its id), if it still runs."""
    if pid and any(b"kestrova_anpr.server" in a for a in cmdline(pid)):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass


def wait_until(test, seconds, what):
    deadline = time.time() + seconds
    while not test():
        assert time.time() < deadline, what
        time.sleep(0.1)


def recorded(home):
    return int(home.pid_file.read_text())


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """Home A's server on `port`, started by two console starts at the same
    moment; yields (home, port, pid, [(exit status, output) of each start])."""
    root = tmp_path_factory.mktemp("homes")
    home = new_home(root / "a")
    port = free_port()
    home.ports.add(port)
    env = home.env()
    argv = [
        sys.executable,
        "-c",
        CONSOLE,
        "server",
        "start",
        "-d",
        "--port",
        str(port),
        "--threads",
        "3",
    ]
    starts = [
        subprocess.Popen(
            argv, env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        for _ in range(2)
    ]
    results = [(p.wait(timeout=120), p.stdout.read()) for p in starts]
    for p in starts:
        p.stdout.close()
    pid = recorded(home) if home.pid_file.exists() else None
    try:
        yield home, port, pid, results
    finally:
        end(pid)
        end(daemon._find_pid_on_port(port))


@pytest.fixture
def at_home(served, monkeypatch):
    home, port, pid, _ = served
    assert pid and health(port), "home A's server is not running"
    home.enter(monkeypatch)
    return home, port, pid


def lines(result, code=0):
    assert result.code == code, result.out
    return result.out.splitlines()


def test_one_start_at_a_time_per_home(served):
    home, port, pid, results = served
    assert sorted(code for code, _ in results) == [0, 1]
    winner = next(out for code, out in results if code == 0)
    loser = next(out for code, out in results if code == 1)
    assert winner.startswith(f"Starting server (PID: {pid})...")
    assert loser.splitlines()[0] in (
        "Error: Another server start is under way in this home. Check: kt-anpr server status",
        f"Server already running (PID: {pid})",
    )
    assert daemon._find_pid_on_port(port) == pid  # the winner keeps its record
    log = home.log.read_text()
    assert "address already in use" not in log and "Server shutting down" not in log


@pytest.mark.parametrize("where", ["this home's server runs elsewhere", "no server of this home"])
def test_a_start_on_a_port_of_another_program_fails(served, where, tmp_path, monkeypatch, run_main):
    home, port, pid, _ = served
    if where == "no server of this home":
        home = new_home(tmp_path / "b", models=False)
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        busy = taken.getsockname()[1]
        home.ports.add(busy)
        home.enter(monkeypatch)
        out = lines(run_main("server", "start", "-d", "--port", str(busy)), code=1)
    finally:
        taken.close()
    if where == "no server of this home":
        assert out[0].startswith(f"Error: Port {busy} is already in use")
    else:
        assert out == [f"Server already running (PID: {pid})", f"URL: http://127.0.0.1:{port}"]
    assert not (home.root / "server" / "server.pid").exists() or recorded(home) == pid


@pytest.mark.parametrize(
    "argv, first",
    [
        (["status"], "Server running (PID: {pid})"),
        (["health"], "Status:    ok"),
        (["mmc"], "MMC:       "),
        (["region"], "Region:    "),
    ],
)
def test_commands_without_a_port_ask_this_homes_server(at_home, run_main, argv, first):
    home, port, pid = at_home
    out = lines(run_main("server", *argv))
    assert out[0].startswith(first.format(pid=pid))
    if argv == ["status"]:
        assert out[1] == f"  URL: http://127.0.0.1:{port}"
        assert "  Threads:  3" in out  # the workers asked for at the start


def test_token_link_names_the_running_servers_port(at_home, run_main):
    home, port, _ = at_home
    token = home.root / "server" / "api_token"
    out = lines(run_main("server", "token"))
    assert (
        out[1] == f"Dashboard sign-in: http://127.0.0.1:{port}/login#t={token.read_text().strip()}"
    )


@pytest.mark.parametrize("case, code", [("recognised", 0), ("not a picture", 1), ("no server", 1)])
def test_detect_exit_status(at_home, run_main, tmp_path, case, code):
    argv = [str(SAMPLE)]
    if case == "not a picture":
        bad = tmp_path / "bad.jpg"
        bad.write_bytes(b"no picture here")
        argv = [str(bad)]
    if case == "no server":
        argv += ["--port", str(free_port())]
    out = lines(run_main("server", "detect", *argv), code=code)
    assert (": Error - " in out[0]) == (code == 1)


@pytest.mark.parametrize("case", ["its record names home A's server", "its port is home A's"])
def test_stop_in_another_home_leaves_home_a_alone(at_home, run_main, tmp_path, monkeypatch, case):
    _, port, pid = at_home
    other = new_home(tmp_path / "b", models=False)
    other.ports.add(port)
    if case == "its record names home A's server":  # what a reused id gives
        other.pid_file.parent.mkdir(parents=True)
        other.pid_file.write_text(str(pid))
        expected = [
            f"Stale pid-file (PID {pid} is not this home's ANPR server) \u2014 clearing it.",
            "Server is not running",
        ]
    else:
        other.configured = port
        expected = [
            f"Port {port} is served by the ANPR server of another home (PID {pid}).",
            "Refusing to stop it from here: stop it from its own home, or with --port/--pid.",
        ]
    other.enter(monkeypatch)
    assert lines(run_main("server", "stop")) == expected
    assert daemon._is_process_alive(pid) and health(port)["server_id"] == "kestrova-anpr"
    assert not other.pid_file.exists()


@pytest.mark.parametrize("names_it", [True, False])
def test_a_server_ended_by_sigterm_takes_only_its_own_record(tmp_path, names_it):
    home = new_home(tmp_path / "c")
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "kestrova_anpr.server", "--host", "127.0.0.1", "--port", str(port)],
        env=home.env(),
        start_new_session=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_until(
            lambda: health(port) or server.poll() is not None, 60, "the server did not answer"
        )
        owner = server.pid if names_it else os.getpid()
        home.pid_file.write_text(str(owner))
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=30) is not None
    finally:
        end(server.pid)
        server.wait()
    assert home.pid_file.exists() is not names_it
    if not names_it:
        assert recorded(home) == owner


def test_start_with_an_empty_model_store_fails_at_once(tmp_path, monkeypatch, run_main):
    home = new_home(tmp_path / "d", models=False)
    port = free_port()
    home.ports.add(port)
    home.enter(monkeypatch)
    began = time.time()
    result = run_main("server", "start", "-d", "--port", str(port))
    try:
        out = lines(result, code=1)
        assert time.time() - began < 60  # the load fails within seconds; waiting was 120 s
        at = out.index("Error: The server could not load its models and was stopped:")
        store = home.root / "models" / "v17"
        # The load error itself says how to fill the store; it is not repeated.
        assert out[at + 1] == (
            "  No download source is configured for kestrova_anpr_d_v17_640p_fp32.dat, and the "
            f"model store {store} holds no matching copy. Fill it with scripts/install-demo-models "
            "(from the source folder), or copy the model files into that folder."
        )
        assert out[at + 2] == f"  Model store: {store}"
        assert out[at + 3].startswith("  Logs:  ")
        assert not home.pid_file.exists() and health(port) is None
        child = int(out[0].split("PID: ")[1].removesuffix(")..."))
        assert not daemon._is_process_alive(child)
    finally:
        end(daemon._find_pid_on_port(port))


def test_stop_lets_running_recognitions_finish(tmp_path, monkeypatch, run_main):
    home = new_home(tmp_path / "e")
    port = free_port()
    home.ports.add(port)
    home.enter(monkeypatch)
    slow = tmp_path / "slow"
    monkeypatch.setenv("KANPR_TEST_SLOW_FLAG", str(slow))
    lines(run_main("server", "start", "-d", "--port", str(port)))
    pid = recorded(home)
    answers = []

    def recognise():
        with httpx.Client(trust_env=False, timeout=60) as client:
            try:
                answer = client.post(
                    f"http://127.0.0.1:{port}/api/anpr",
                    files={"image": ("kr.jpg", SAMPLE.read_bytes(), "image/jpeg")},
                )
                answers.append(answer.status_code)
            except httpx.HTTPError as err:
                answers.append(repr(err))

    slow.touch()
    clients = [threading.Thread(target=recognise) for _ in range(3)]
    try:
        for c in clients:
            c.start()
        wait_until(
            lambda: (health(port) or {}).get("recognitions_running") == 3,
            20,
            "the recognitions did not start",
        )
        out = lines(run_main("server", "stop"))
        assert out == [
            "Waiting for 3 running recognition(s) to finish (up to 120 s)...",
            f"Server stopped (PID: {pid}, port {port})",
        ]
        for c in clients:
            c.join(timeout=60)
        assert answers == [200, 200, 200]
        assert "Server shutting down" in home.log.read_text()
        assert not home.pid_file.exists() and not daemon._is_process_alive(pid)
    finally:
        end(pid)
        for c in clients:
            c.join(timeout=60)


def raw_server(home, port, host="127.0.0.1"):
    """A server child of `home` on host:port, as the background start runs it
    (the home's ANPR_PORT override wins over --port: give its configured one)."""
    return subprocess.Popen(
        [sys.executable, "-m", "kestrova_anpr.server", "--host", host, "--port", str(port)],
        env=home.env(),
        start_new_session=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def test_stop_clears_a_record_naming_one_of_several_other_servers(
    at_home, run_main, tmp_path, monkeypatch
):
    """Home B's own server died; its record now names home A's server while a
    third home's server runs too, so the stop sees several servers."""
    home_a, port, pid = at_home
    third = new_home(tmp_path / "third")
    third_port = third.configured
    home_a.ports.add(third_port)  # the port tools already see through home A's eyes
    server = raw_server(third, third_port)
    try:
        wait_until(lambda: health(third_port) or server.poll() is not None, 60, "no third server")
        other = new_home(tmp_path / "b", models=False)
        other.ports.update({port, third_port})
        other.pid_file.parent.mkdir(parents=True)
        other.pid_file.write_text(str(pid))
        other.enter(monkeypatch)
        out = lines(run_main("server", "stop"))
        assert out[0] == (
            f"Stale pid-file (PID {pid} is not this home's ANPR server) \u2014 clearing it."
        )
        assert out[-1] == "None marked as current config. Use --port, --pid, or --all."
        assert not other.pid_file.exists()
        assert health(port)["server_id"] == health(third_port)["server_id"] == "kestrova-anpr"
    finally:
        home_a.ports.discard(third_port)
        end(server.pid)
        server.wait()


def listening_addresses(port):
    """The local addresses listening on the TCP port, from the kernel's tables."""
    found = set()
    for table, family in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 6)):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, hex_port = local.split(":")
            if state != "0A" or int(hex_port, 16) != port:  # 0A: listening
                continue
            raw = bytes.fromhex(address)
            # The kernel writes each 32-bit word in host (little-endian) order.
            words = b"".join(raw[i : i + 4][::-1] for i in range(0, len(raw), 4))
            found.add(socket.inet_ntop(socket.AF_INET if family == 4 else socket.AF_INET6, words))
    return found


def full_health(home, port):
    token = (home.root / "server" / "api_token").read_text().strip()
    answer = httpx.get(
        f"http://127.0.0.1:{port}/api/health",
        headers={"Authorization": f"Bearer {token}"},
        trust_env=False,
        timeout=10,
    )
    return answer.json()


@pytest.mark.parametrize("given", [[], ["--threads", "2"]])
def test_restart_keeps_the_running_servers_address_and_workers(
    tmp_path, monkeypatch, run_main, given
):
    """`server token --rotate` says to restart: the restarted server must still
    listen where the old one did, for the other machines that reach it."""
    home = new_home(tmp_path / "r")
    port = free_port()
    home.ports.add(port)
    home.enter(monkeypatch)
    pids = []
    try:
        start = ["server", "start", "-d", "--host", "0.0.0.0", "--port", str(port)]
        lines(run_main(*start, "--threads", "3"))
        pids.append(recorded(home))
        assert listening_addresses(port) == {"0.0.0.0"}
        lines(run_main("server", "token", "--rotate"))
        out = lines(run_main("server", "restart", *given))
        assert out[0] == f"Server stopped (PID: {pids[0]}, port {port})"
        pids.append(recorded(home))
        assert pids[1] != pids[0] and not daemon._is_process_alive(pids[0])
        assert listening_addresses(port) == {"0.0.0.0"}
        assert full_health(home, port)["threads"] == (2 if given else 3)  # given options win
    finally:
        for pid in pids:
            end(pid)
        end(daemon._find_pid_on_port(port))


def test_restart_without_a_running_server_starts_the_configured_one(
    tmp_path, monkeypatch, run_main
):
    home = new_home(tmp_path / "s")
    home.ports.add(home.configured)
    home.enter(monkeypatch)
    try:
        out = lines(run_main("server", "restart"))
        assert out[0] == "Server is not running"
        assert listening_addresses(home.configured) == {"127.0.0.1"}
        assert full_health(home, home.configured)["threads"] == 4
    finally:
        end(recorded(home) if home.pid_file.exists() else None)
        end(daemon._find_pid_on_port(home.configured))

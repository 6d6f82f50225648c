"""Helpers of the process-manager tests: free ports, probes, the stand-in server."""

import base64
import errno
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import time
import types
import urllib.request
import zipfile
from pathlib import Path

import pytest

STANDIN = Path(__file__).resolve().parent.parent / "server" / "daemon" / "standin"


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def ipv6_loopback():
    """Whether this machine can listen on the IPv6 loopback ::1."""
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        return False
    return True


def free_port():
    """A free loopback port whose successor is free too (the upgrade's trial port)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port < 65535 and port_is_free(port + 1):
            return port
    raise RuntimeError("no free port pair")


def health(port, host="127.0.0.1"):
    try:
        url = (
            f"http://{host}:{port}/api/health"
            if ":" not in host
            else f"http://[{host}]:{port}/api/health"
        )
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url, timeout=1) as r:
            return json.loads(r.read())
    except OSError:
        return None


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return []


class FastClock:
    """Stands in for the module's `time`: waits pass ten times faster."""

    def __init__(self, scale=0.1):
        self.scale = scale
        self.offset = 0.0
        self.sleeps = []

    def time(self):
        return time.time() + self.offset

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        time.sleep(seconds * self.scale)
        self.offset += seconds * (1 - self.scale)


class Home:
    def __init__(self, root, port):
        self.root = root
        self.port = port
        self.server_dir = root / "server"
        self.pid_file = self.server_dir / "server.pid"
        self.log_file = self.server_dir / "logs" / "server.log"
        self.pids = root.parent / "standin-pids"
        self.procs = []

    def record_pid(self, pid):
        self.server_dir.mkdir(parents=True, exist_ok=True)
        self.pid_file.write_text(str(pid))

    def spawn(self, port=None, *extra, wait=True, host="127.0.0.1", cwd=None, **env):
        """Starts a stand-in server of ours in a session of its own."""
        port = self.port if port is None else port
        child_env = dict(os.environ, **{k: str(v) for k, v in env.items()})
        proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "kestrova_anpr.server",
                "--host",
                host,
                "--port",
                str(port),
                *extra,
            ],
            env=child_env,
            start_new_session=True,
            cwd=cwd,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.procs.append(proc)
        if wait:
            deadline = time.time() + 15
            while health(port, host) is None:
                assert proc.poll() is None, "stand-in ended early"
                assert time.time() < deadline, "stand-in did not answer"
                time.sleep(0.05)
        return proc

    def sleeper(self):
        """A live process that is no server and listens nowhere."""
        proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(90)"])
        self.procs.append(proc)
        return proc

    def listener(self, port):
        """A plain socket listener of this process (another application)."""
        s = socket.socket()
        s.bind(("127.0.0.1", port))
        s.listen()
        self.procs.append(s)
        return s

    def cleanup(self):
        for p in self.procs:
            if isinstance(p, socket.socket):
                p.close()
        # Every stand-in records its id; end each one that still runs ours.
        if self.pids.is_dir():
            for entry in self.pids.iterdir():
                pid = int(entry.name)
                if any(
                    b"kestrova_anpr.server" in a or b"time.sleep(90)" in a for a in cmdline(pid)
                ):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        for p in self.procs:
            if isinstance(p, subprocess.Popen):
                if p.poll() is None:
                    p.kill()
                p.wait(timeout=10)


def as_system(monkeypatch, module, name):
    """Makes the module see another operating system."""
    monkeypatch.setattr(module, "platform", types.SimpleNamespace(system=lambda: name))


class NoSignals:
    """Stands in for the module's `os`: the null signal works, every other
    signal is refused as for a process of another user."""

    def __init__(self, real_os):
        self._os = real_os

    def __getattr__(self, name):
        return getattr(self._os, name)

    def kill(self, pid, sig):
        if sig:
            raise PermissionError(errno.EPERM, "Operation not permitted")
        return self._os.kill(pid, sig)

    killpg = kill


def write_wheel(folder, name, version, files, metadata=""):
    """A pure-Python wheel of distribution `name` holding `files` (path -> text);
    `metadata` adds lines to its METADATA (extras, requirements)."""
    stem = name.replace("-", "_")
    dist = f"{stem}-{version}.dist-info"
    files = dict(files)
    files[f"{dist}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n{metadata}"
    )
    files[f"{dist}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = []
    for path, content in files.items():
        digest = (
            base64.urlsafe_b64encode(hashlib.sha256(content.encode()).digest())
            .rstrip(b"=")
            .decode()
        )
        record.append(f"{path},sha256={digest},{len(content.encode())}")
    files[f"{dist}/RECORD"] = "\n".join(record + [f"{dist}/RECORD,,"]) + "\n"
    folder.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(folder / f"{stem}-{version}-py3-none-any.whl", "w") as whl:
        for path, content in files.items():
            whl.writestr(path, content)


def build_wheel(folder, version):
    """A `kestrova-anpr` wheel holding only a version module."""
    write_wheel(
        folder,
        "kestrova-anpr",
        version,
        {
            "kestrova_anpr/__init__.py": "",
            "kestrova_anpr/_version.py": f'__version__ = "{version}"\n',
        },
    )


def throwaway_installation(tmp_path, monkeypatch, module):
    """A virtual environment of its own and a folder with a `kestrova-anpr`
    99.0.0 wheel; the module's interpreter becomes that environment's, so its
    installer runs there. Returns the interpreter and the installer arguments
    that keep the index off."""
    wheels = tmp_path / "wheels"
    build_wheel(wheels, "99.0.0")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, capture_output=True)
    python = venv / "bin" / "python"
    monkeypatch.setattr(
        module, "sys", types.SimpleNamespace(executable=str(python), platform=sys.platform)
    )
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    return python, f"--no-index --find-links {wheels}"


def installed_version(python):
    """The `kestrova-anpr` version installed in an environment of its own."""
    done = subprocess.run(
        [
            str(python),
            "-I",
            "-c",
            "import importlib.metadata as m; print(m.version('kestrova-anpr'))",
        ],
        capture_output=True,
        text=True,
    )
    return done.stdout.strip()


def real_server_env(model_store, tmp_path, monkeypatch, listing_module):
    """Environment for real servers of this system on a free loopback port
    over the test model store. Only this port and its successor are seen
    by `listing_module`'s port listing (other servers may run on the
    machine). Returns (port, pid file); `end_recorded_server` cleans up."""
    for name in list(os.environ):
        if name.startswith("ANPR_") or name in (
            "KESTROVA_ANPR_STARTED_BY",
            "KESTROVA_ANPR_API_TOKEN",
        ):
            monkeypatch.delenv(name)
    port = free_port()
    monkeypatch.setenv("ANPR_PORT", str(port))
    # The server child imports the package from where this process does.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(sys.path))
    listing = listing_module._list_listening_ports
    monkeypatch.setattr(
        listing_module,
        "_list_listening_ports",
        lambda: [p for p in listing() if p[0] in (port, port + 1)],
    )
    return port, model_store.home / "server" / "server.pid"


@pytest.fixture
def real_home(model_store, tmp_path, monkeypatch):
    """A real server's environment (see real_server_env); the server that the
    PID file records is ended afterwards. Import it into a test module to use."""
    from kestrova_anpr import kestrova_anpr_server_daemon as daemon

    port, pid_file = real_server_env(model_store, tmp_path, monkeypatch, daemon)
    yield port, pid_file
    end_recorded_server(daemon, pid_file)


def end_recorded_server(daemon, pid_file):
    if pid_file.exists():
        daemon._kill_pid_with_signal(int(pid_file.read_text()), True)

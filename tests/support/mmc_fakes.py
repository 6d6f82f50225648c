"""Fakes at the edge of the make/model/colour back-ends: executable files, a
stand-in for llama-server (tests/mmc/fake_llama_server.py) and a slow one
already running on loopback."""

import contextlib
import hashlib
import io
import json
import os
import stat
import sys
import tarfile
import threading
from pathlib import Path

from support.loopback import LoopbackServer

FAKE_SCRIPT = Path(__file__).parent.parent / "mmc" / "fake_llama_server.py"


def write_program(path, body, python=True):
    """An executable file: a Python script (with this interpreter) or a shell script."""
    head = f"#!{sys.executable}\n" if python else "#!/bin/sh\n"
    path.write_text(head + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


class FakeLlama:
    def __init__(self, folder, monkeypatch):
        self.log = folder / "log"
        self.log.mkdir()
        self.path = write_program(folder / "llama-server", FAKE_SCRIPT.read_text())
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("FAKE_LLAMA_LOG", str(self.log))

    def configure(self, answers=None, **env):
        if answers is not None:
            self.monkeypatch.setenv("FAKE_LLAMA_ANSWERS", json.dumps(answers))
        for name, value in env.items():
            self.monkeypatch.setenv(f"FAKE_LLAMA_{name.upper()}", str(value))
        return self

    def argv(self):
        return json.loads((self.log / "argv.json").read_text())

    def chats(self):
        path = self.log / "chat.jsonl"
        return (
            [json.loads(line) for line in path.read_bytes().splitlines()] if path.exists() else []
        )

    def pids(self):
        path = self.log / "pids"
        return [int(p) for p in path.read_text().split()] if path.exists() else []


class SlowChat:
    """A running local back-end on loopback (its chat endpoint, as
    `mmc.local.server_url` names it) that answers each plate after `delay`
    seconds, or at once when released. `asked` is set by each question.
    Closing it releases and waits for every answer."""

    CONTENT = '{"make": "Volvo", "model": "V70", "color": "blue"}'

    def __init__(self, delay):
        self.delay = delay
        self.asked = threading.Event()
        self.released = threading.Event()
        self.server = LoopbackServer(self.answer)
        self.server.httpd.daemon_threads = False  # so that close() waits for them
        self.base = self.server.base

    def answer(self, request):
        self.asked.set()
        self.released.wait(self.delay)
        choice = {"message": {"role": "assistant", "content": self.CONTENT}}
        return 200, json.dumps({"choices": [choice]}).encode(), {"Content-Type": "application/json"}

    def close(self):
        self.released.set()
        self.server.close()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie no longer runs; it only waits for its parent to reap it.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


# --- the local module's folders, release listing and model sources ---------


def move_local_home(tmp_path, monkeypatch):
    """The local module's storage folders moved under the test's temporary folder."""
    from kestrova_anpr import kestrova_anpr_mmc_local as local

    home = tmp_path / "dotkestrova"
    monkeypatch.setattr(local, "_MODEL_DIR", str(home / "models" / "vlm"))
    monkeypatch.setattr(local, "_BIN_DIR", str(home / "bin"))
    monkeypatch.setattr(local, "_BIN_MARKER", str(home / "bin" / "llama_server_path.txt"))
    monkeypatch.setattr(local, "_DEV_DIR", "")
    monkeypatch.delenv("KESTROVA_LLAMA_SERVER", raising=False)
    return home


RUNS = b"#!/bin/sh\necho 'llama-server version b42'\n"
BROKEN = b"#!/bin/sh\nexit 1\n"


def tar_gz(members):
    """members: name -> bytes (a file, mode 0644) or ("link", target) or ("symlink", target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):
                info.type = tarfile.SYMTYPE if content[0] == "symlink" else tarfile.LNKTYPE
                info.linkname = content[1]
                tar.addfile(info)
            else:
                info.size, info.mode = len(content), 0o644
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


class Releases:
    def __init__(self, server):
        self.server = server
        self.assets = {}  # name -> (bytes, digest text or None)

    def add(self, name, data, digest="good"):
        real = "sha256:" + hashlib.sha256(data).hexdigest()
        self.assets[name] = (
            data,
            {"good": real, "wrong": "sha256:" + "0" * 64, "missing": None}[digest],
        )

    def handle(self, request):
        if request.headers.get("User-Agent") != "kestrova-anpr":
            return 400, b"no user agent"
        if request.path == "/api/latest":
            return 200, json.dumps({"tag_name": "b42"}).encode()
        if request.path == "/api/tags/b42":
            assets = [
                {"name": n, **({"digest": d} if d else {})} for n, (_, d) in self.assets.items()
            ]
            return 200, json.dumps({"tag_name": "b42", "assets": assets}).encode()
        name = request.path.rsplit("/", 1)[-1]
        if request.path.startswith("/dl/b42/") and name in self.assets:
            return 200, self.assets[name][0]
        return 404, b"not found"

    def downloads(self):
        return [r.path for r in self.server.requests if r.path.startswith("/dl/")]


@contextlib.contextmanager
def serve_releases(monkeypatch, tmp_path):
    """A loopback release listing for a Linux x64 machine with a GPU and no
    tools on its search path."""
    from kestrova_anpr import kestrova_anpr_mmc_local as local

    monkeypatch.setenv("PATH", str(tmp_path / "empty-path"))
    monkeypatch.setattr(local, "_os_arch", lambda: ("linux", "x64"))
    monkeypatch.setattr(local, "_gpu_present", lambda: True)
    box = {}
    with LoopbackServer(lambda r: box["r"].handle(r)) as server:
        box["r"] = r = Releases(server)
        monkeypatch.setattr(local, "_LLAMA_API_LATEST", server.base + "/api/latest")
        monkeypatch.setattr(local, "_LLAMA_API_TAGS", server.base + "/api/tags/")
        monkeypatch.setattr(local, "_LLAMA_DL_BASE", server.base + "/dl")
        yield r


DATA = b"GGUF" + bytes(range(256)) * 8
LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
MMPROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"


class Sources:
    """One loopback server playing every download source under its own prefix."""

    def __init__(self, server):
        self.server = server
        self.holders = set()
        self.cut = set()

    def handle(self, request):
        source, _, rest = request.path.lstrip("/").partition("/")
        name = rest.rsplit("/", 1)[-1]
        if source not in self.holders or name not in (LLM, MMPROJ):
            return 404, b'{"error": "missing"}', {"X-Error-Code": "EntryNotFound"}
        if source in self.cut:
            return 200, DATA[:10], {"Content-Length": str(len(DATA))}
        return (
            200,
            DATA,
            {"X-Repo-Commit": "a" * 40, "ETag": f'"{hashlib.sha256(DATA).hexdigest()}"'},
        )

    def order(self):
        """Sources asked for a file, one entry per attempt (a hub attempt is a HEAD, then a GET)."""
        asked = [
            (r.path.lstrip("/").split("/")[0], r.path.rsplit("/", 1)[-1])
            for r in self.server.requests
            if r.path.endswith((LLM, MMPROJ))
        ]
        return [a[0] for i, a in enumerate(asked) if i == 0 or asked[i - 1] != a]


@contextlib.contextmanager
def serve_sources(monkeypatch):
    """One loopback server for the model hub, its mirror, a caller's endpoint
    and the object store."""
    from huggingface_hub import constants

    from kestrova_anpr import kestrova_anpr_mmc_local as local

    box = {}
    with LoopbackServer(lambda r: box["s"].handle(r)) as server:
        box["s"] = s = Sources(server)
        monkeypatch.setattr(constants, "ENDPOINT", server.base + "/hub")
        monkeypatch.setattr(
            constants,
            "HUGGINGFACE_CO_URL_TEMPLATE",
            server.base + "/hub/{repo_id}/resolve/{revision}/{filename}",
        )
        monkeypatch.setattr(local, "_HF_MIRROR", server.base + "/mirror")
        monkeypatch.setattr(local, "_S3_BASE", server.base + "/s3/data/vlm/")
        monkeypatch.setenv("HF_HUB_DISABLE_PROGRESS_BARS", "1")
        s.endpoint = server.base + "/ep"
        yield s

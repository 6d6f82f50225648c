"""Fakes at the edge of the make/model/colour back-ends: executable files and a
stand-in for llama-server (tests/mmc/fake_llama_server.py)."""

import json
import os
import stat
import sys
from pathlib import Path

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
        return [json.loads(line) for line in path.read_bytes().splitlines()] if path.exists() else []

    def pids(self):
        path = self.log / "pids"
        return [int(p) for p in path.read_text().split()] if path.exists() else []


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

import os
import signal
from pathlib import Path

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import FakeLlama, alive


@pytest.fixture
def local_home(tmp_path, monkeypatch):
    """The module's storage folders moved under the test's temporary folder."""
    home = tmp_path / "dotkestrova"
    monkeypatch.setattr(local, "_MODEL_DIR", str(home / "models" / "vlm"))
    monkeypatch.setattr(local, "_BIN_DIR", str(home / "bin"))
    monkeypatch.setattr(local, "_BIN_MARKER", str(home / "bin" / "llama_server_path.txt"))
    monkeypatch.setattr(local, "_DEV_DIR", "")
    monkeypatch.delenv("KESTROVA_LLAMA_SERVER", raising=False)
    return home


@pytest.fixture
def model_files(local_home):
    folder = Path(local._MODEL_DIR)
    folder.mkdir(parents=True)
    (folder / local._LLM_FILE).write_bytes(b"llm")
    (folder / local._MMPROJ_FILE).write_bytes(b"mmproj")
    return folder


@pytest.fixture
def fake_llama(tmp_path, model_files, monkeypatch):
    """A fake llama-server; after the test no process it started may still run."""
    fake = FakeLlama(tmp_path, monkeypatch)
    yield fake
    local._close_live()
    survivors = [pid for pid in fake.pids() if alive(pid)]
    for pid in survivors:
        os.kill(pid, signal.SIGKILL)
    assert survivors == [], "llama-server processes outlived the test"

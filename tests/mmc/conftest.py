import os
import signal
from pathlib import Path

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import FakeLlama, alive, move_local_home


@pytest.fixture
def local_home(tmp_path, monkeypatch):
    return move_local_home(tmp_path, monkeypatch)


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

"""Fixtures of the server core tests: a fresh server state, a configuration
on the test models, a server with its models, history and results folder."""

import os
import stat

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m


@pytest.fixture
def server_state(monkeypatch):
    """A fresh state and subscriber list, as right after the module's load."""
    state = m.ServerState()
    monkeypatch.setattr(m, "state", state)
    monkeypatch.setattr(m, "_sse_subscribers", [])
    for name in ("ANPR_MMC_USER_ID", "ANPR_MMC_SIGNATURE"):
        monkeypatch.delenv(name, raising=False)
    return state


@pytest.fixture
def logged(server_state):
    """Reads the server log as (message, level) pairs."""
    return lambda: [(e["message"], e["level"]) for e in server_state.log_queue]


@pytest.fixture
def server_config(model_store, monkeypatch):
    """The built-in configuration on the test models, on the CPU, without
    make/model/colour enrichment."""
    for name in ("ANPR_DETECTOR", "ANPR_OCR", "ANPR_REGION", "ANPR_BACKEND", "ANPR_MMC_ENABLED"):
        monkeypatch.delenv(name, raising=False)
    config = m.load_config()
    config["models"].update(detector_model="320p_fp32", backend="cpu")
    config["mmc"]["enabled"] = False
    return config


@pytest.fixture
def loaded_server(server_state, server_config, tmp_path, capsys):
    """A server with its models loaded, a history database and a results folder."""
    server_state.config = server_config
    assert m.init_models(server_config)
    server_state.db = m.ANPRDatabase(tmp_path / "history.db")
    server_state.results_dir = tmp_path / "results"
    server_state.results_dir.mkdir()
    server_state.log_queue.clear()
    capsys.readouterr()
    return server_state


@pytest.fixture
def usual_umask():
    """The common umask 022, under which new files are readable by every
    account unless their code says otherwise; gives a reader of a path's
    permission bits."""
    old = os.umask(0o022)
    yield lambda path: stat.S_IMODE(os.lstat(path).st_mode)
    os.umask(old)

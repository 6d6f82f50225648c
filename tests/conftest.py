import pytest

from support import model_builder

# Fixtures shared across folders: a real home for child servers (real_home) and
# a fresh server module state (fresh_server).
pytest_plugins = ["support.daemon_env", "support.server_app"]


class ModelStore:
    """A model store under a temporary KESTROVA_ANPR_HOME holding the test models.

    `lay(**kwargs)` rewrites the files with other model contents (see
    `model_builder.lay_model_store` for the arguments).
    """

    def __init__(self, home):
        self.home = home
        self.store = home / "models" / "v17"
        self.paths = {}

    def lay(self, **kwargs):
        self.paths = model_builder.lay_model_store(self.home, **kwargs)
        return self


@pytest.fixture
def model_store(tmp_path, monkeypatch):
    home = tmp_path / "anpr_home"
    model_builder.set_home(monkeypatch, home)
    return ModelStore(home).lay()

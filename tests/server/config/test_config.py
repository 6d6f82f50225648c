import os
import re
import stat
import threading
import types
from pathlib import Path

import pytest
import yaml

from kestrova_anpr import kestrova_anpr_server_config as cfg

OVERRIDES = [
    "ANPR_HOST",
    "ANPR_PORT",
    "ANPR_THREADS",
    "ANPR_DETECTOR_VERSION",
    "ANPR_DETECTOR",
    "ANPR_OCR_VERSION",
    "ANPR_OCR",
    "ANPR_REGION",
    "ANPR_BACKEND",
    "ANPR_CONFIDENCE",
    "ANPR_MMC_ENABLED",
    "ANPR_MMC_BACKEND",
    "ANPR_MMC_SECRET",
]


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private home folder with no override or client token in the environment."""
    for name in OVERRIDES + ["KESTROVA_ANPR_API_TOKEN"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


def config_file(home):
    return home / "server" / "server_config.yaml"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# --- folders and defaults -------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, Path.home() / ".kestrova" / "anpr"),
        ("", Path.home() / ".kestrova" / "anpr"),
        ("rel/dir", Path("rel/dir")),
        ("~/x ", Path("~/x ")),  # used unchanged: no expansion, no trimming
    ],
)
def test_home_and_server_folder(monkeypatch, tmp_path, value, expected):
    monkeypatch.chdir(tmp_path)
    if value is None:
        monkeypatch.delenv("KESTROVA_ANPR_HOME", raising=False)
    else:
        monkeypatch.setenv("KESTROVA_ANPR_HOME", value)
    assert cfg.get_anpr_home() == expected
    assert cfg.get_config_dir() == expected / "server"
    assert not (tmp_path / "rel").exists()


def test_defaults_in_order_and_fresh_per_call(home):
    server = home / "server"
    tree = cfg.get_default_config()
    assert list(tree) == ["server", "models", "storage", "health", "mmc", "logging"]
    assert list(tree["server"].items()) == [
        ("host", "127.0.0.1"),
        ("port", 8000),
        ("cors_origins", []),
        ("threads", 4),
    ]
    assert list(tree["models"].items()) == [
        ("detector_version", "v17"),
        ("detector_model", "640p_fp32"),
        ("ocr_version", "v17"),
        ("ocr_model", "fp32"),
        ("region", "univ"),
        ("backend", "cpu"),
        ("confidence", 0.25),
    ]
    assert list(tree["storage"].items()) == [
        ("save_images", True),
        ("max_history", 1000),
        ("max_logs", 500),
        ("database", str(server / "server_history.db")),
    ]
    assert list(tree["health"].items()) == [
        ("enabled", True),
        ("interval", 30),
        ("max_failures", 3),
    ]
    assert list(tree["mmc"].items())[:3] == [
        ("enabled", True),
        ("backend", "cloud"),
        ("api_secret", ""),
    ]
    assert list(tree["mmc"])[-1] == "local"
    assert list(tree["mmc"]["local"].items()) == [
        ("model_path", ""),
        ("mmproj_path", ""),
        ("server_url", ""),
        ("n_gpu_layers", 99),
        ("ctx", 4096),
        ("mmc_expand", 12.0),
        ("target_long", 1280),
        ("hf_endpoint", ""),
        ("allow_download", True),
    ]
    assert tree["logging"] == {"level": "info", "file": str(server / "logs" / "server.log")}
    assert type(tree["mmc"]["local"]["mmc_expand"]) is float and type(tree["server"]["port"]) is int

    other = cfg.get_default_config()
    tree["server"]["cors_origins"].append("http://a")
    assert other["server"]["cors_origins"] == []
    assert not server.exists()


# --- loading --------------------------------------------------------------------------------


@pytest.mark.parametrize("text", [None, "", "null\n", "{}\n", "# only a comment\n"])
def test_missing_or_empty_file_gives_defaults_silently(home, capsys, text):
    if text is not None:
        write(config_file(home), text)
    assert cfg.load_config() == cfg.get_default_config()
    assert capsys.readouterr().out == ""


def test_partial_file_merges_over_defaults(home, tmp_path):
    path = write(
        tmp_path / "custom.yaml",
        yaml.safe_dump(
            {
                "server": {"port": 9100, "cors_origins": ["http://a", "http://b"]},
                "mmc": {"local": {"ctx": 8192}},
                "extra": {"k": 1},
                "health": None,
            }
        ),
    )
    tree = cfg.load_config(path)
    expected = cfg.get_default_config()
    expected["server"]["port"] = 9100
    expected["server"]["cors_origins"] = ["http://a", "http://b"]
    expected["mmc"]["local"]["ctx"] = 8192
    expected["health"] = None
    expected["extra"] = {"k": 1}
    assert tree == expected
    assert list(tree) == ["server", "models", "storage", "health", "mmc", "logging", "extra"]
    assert list(tree["mmc"]["local"])[4] == "ctx"  # merged in place, order kept


@pytest.mark.parametrize(
    "content", ["server: [unclosed\n", "- a\n- b\n", "just text\n", "42\n", b"\xff\xfe:"]
)
def test_unusable_file_warns_once_and_keeps_defaults(home, capsys, content):
    path = config_file(home)
    path.parent.mkdir(parents=True)
    path.write_bytes(content) if isinstance(content, bytes) else path.write_text(content)
    assert cfg.load_config() == cfg.get_default_config()
    out = capsys.readouterr().out
    # One printed line; YAML's own error text may span several lines.
    assert out.startswith(f"Warning: Could not load {path}: ") and out.count("Warning") == 1


def test_folder_in_place_of_file_warns(home, capsys):
    config_file(home).mkdir(parents=True)
    assert cfg.load_config() == cfg.get_default_config()
    assert capsys.readouterr().out.startswith(f"Warning: Could not load {config_file(home)}: ")


def test_deep_merge_keeps_objects_and_replaces_non_maps():
    inner = [1, 2]
    base = {"a": {"x": 1, "y": {"z": 1}}, "b": {"k": 1}, "c": 5}
    cfg._deep_merge(base, {"a": {"y": {"w": 2}, "l": inner}, "b": 3, "c": {"n": 1}, "d": None})
    assert base == {
        "a": {"x": 1, "y": {"z": 1, "w": 2}, "l": [1, 2]},
        "b": 3,
        "c": {"n": 1},
        "d": None,
    }
    assert base["a"]["l"] is inner
    assert cfg._deep_merge(base=base, override={}) is None


# --- environment overrides ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name,value,section,key,expected",
    [
        ("ANPR_HOST", "", "server", "host", ""),
        ("ANPR_HOST", " 0.0.0.0 ", "server", "host", " 0.0.0.0 "),
        ("ANPR_PORT", " 9001 ", "server", "port", 9001),
        ("ANPR_PORT", "-1_000", "server", "port", -1000),
        ("ANPR_THREADS", "+8", "server", "threads", 8),
        ("ANPR_DETECTOR_VERSION", "v18", "models", "detector_version", "v18"),
        ("ANPR_DETECTOR", "320p_fp32", "models", "detector_model", "320p_fp32"),
        ("ANPR_OCR_VERSION", "v17", "models", "ocr_version", "v17"),
        ("ANPR_OCR", "int8", "models", "ocr_model", "int8"),
        ("ANPR_REGION", "kr", "models", "region", "kr"),
        ("ANPR_BACKEND", "cuda", "models", "backend", "cuda"),
        ("ANPR_CONFIDENCE", " 5e-1 ", "models", "confidence", 0.5),
        ("ANPR_CONFIDENCE", "1", "models", "confidence", 1.0),
        ("ANPR_CONFIDENCE", "-Infinity", "models", "confidence", float("-inf")),
        ("ANPR_MMC_ENABLED", "YES", "mmc", "enabled", True),
        ("ANPR_MMC_ENABLED", "True", "mmc", "enabled", True),
        ("ANPR_MMC_ENABLED", "1", "mmc", "enabled", True),
        ("ANPR_MMC_ENABLED", "", "mmc", "enabled", False),
        ("ANPR_MMC_ENABLED", " yes", "mmc", "enabled", False),
        ("ANPR_MMC_ENABLED", "on", "mmc", "enabled", False),
        ("ANPR_MMC_BACKEND", "local", "mmc", "backend", "local"),
        ("ANPR_MMC_SECRET", "s3cret", "mmc", "api_secret", "s3cret"),
    ],
)
def test_override_applies(home, monkeypatch, name, value, section, key, expected):
    monkeypatch.setenv(name, value)
    tree = cfg.load_config()
    assert tree[section][key] == expected and type(tree[section][key]) is type(expected)
    default = cfg.get_default_config()
    default[section][key] = expected
    assert tree == default


@pytest.mark.parametrize(
    "name,value",
    [
        ("ANPR_PORT", ""),
        ("ANPR_PORT", "80.0"),
        ("ANPR_PORT", "8o"),
        ("ANPR_PORT", "1__0"),
        ("ANPR_THREADS", "four"),
        ("ANPR_CONFIDENCE", ""),
        ("ANPR_CONFIDENCE", "0,5"),
    ],
)
def test_override_with_bad_number_fails(home, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError):
        cfg.load_config()


def test_override_into_replaced_section_fails(home, monkeypatch):
    write(config_file(home), "server: null\n")
    assert cfg.load_config()["server"] is None
    monkeypatch.setenv("ANPR_HOST", "h")
    with pytest.raises(TypeError):
        cfg.load_config()


# --- saving ---------------------------------------------------------------------------------


def test_save_and_load_round_trip(home, monkeypatch):
    monkeypatch.setenv("ANPR_PORT", "9200")
    tree = cfg.load_config()
    tree["extra"] = {"list": ["x", 1.5, None], "nested": {"b": 1, "a": 2}}
    path = cfg.save_config(tree)
    assert path == config_file(home) and isinstance(path, Path)
    monkeypatch.delenv("ANPR_PORT")
    assert cfg.load_config() == tree
    text = path.read_text()
    assert (
        text.index("server:")
        < text.index("models:")
        < text.index("logging:")
        < text.index("extra:")
    )
    assert text.index("b: 1") < text.index("a: 2")  # insertion order, not sorted
    assert "{" not in text  # block style


def test_save_is_atomic_and_private(home, tmp_path, monkeypatch):
    path = tmp_path / "a" / "b" / "conf.yaml"
    assert cfg.save_config(cfg.get_default_config(), config_path=path) == path
    assert mode(path) == 0o600
    before = path.read_text()
    # A value the YAML writer cannot represent fails the save and leaves the file as it was.
    with pytest.raises(TypeError):
        cfg.save_config({"server": {"x": threading.Lock()}}, path)

    # So does a failure while the new content is being written.
    def fail(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", fail)
    with pytest.raises(OSError, match="No space"):
        cfg.save_config({"server": {"port": 1}}, path)
    assert path.read_text() == before
    assert sorted(p.name for p in path.parent.iterdir()) == ["conf.yaml"]


def test_save_through_a_symlink_keeps_the_link(home, tmp_path):
    target = write(tmp_path / "dotfiles" / "conf.yaml", "server: {port: 1}\n")
    link = config_file(home)
    link.parent.mkdir(parents=True)
    link.symlink_to(target)
    tree = cfg.load_config()
    tree["server"]["port"] = 2
    cfg.save_config(tree)
    assert link.is_symlink() and cfg.load_config(target)["server"]["port"] == 2


def test_save_keeps_unloadable_file_as_backup(home, capsys):
    path = write(config_file(home), "server: [broken\n")
    old_backup = write(path.with_name("server_config.yaml.bak"), "old backup\n")
    cfg.save_config(cfg.get_default_config())
    assert old_backup.read_text() == "server: [broken\n"
    assert cfg.load_config() == cfg.get_default_config()
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("Warning: ") and "server_config.yaml.bak" in out[0]
    # A file that loads is replaced without a backup.
    old_backup.unlink()
    cfg.save_config(cfg.get_default_config())
    assert not old_backup.exists() and capsys.readouterr().out == ""


@pytest.mark.parametrize("file_secret,expected", [("from-file", "from-file"), (None, "")])
def test_env_only_secret_is_not_saved(home, monkeypatch, file_secret, expected):
    if file_secret is not None:
        write(config_file(home), yaml.safe_dump({"mmc": {"api_secret": file_secret}}))
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-env")
    tree = cfg.load_config()
    assert tree["mmc"]["api_secret"] == "from-env"
    tree["mmc"]["backend"] = "local"
    cfg.save_config(tree)
    assert tree["mmc"]["api_secret"] == "from-env"  # the caller's tree is untouched
    saved = yaml.safe_load(config_file(home).read_text())
    assert saved["mmc"]["api_secret"] == expected and saved["mmc"]["backend"] == "local"
    # A secret the caller set itself is written.
    tree["mmc"]["api_secret"] = "typed-in"
    cfg.save_config(tree)
    assert yaml.safe_load(config_file(home).read_text())["mmc"]["api_secret"] == "typed-in"


def test_save_default_config_writes_only_once(home):
    path = cfg.save_default_config()
    assert path == config_file(home) and cfg.load_config() == cfg.get_default_config()
    write(path, "server: {port: 1}\n")
    assert cfg.save_default_config() == path
    assert path.read_text() == "server: {port: 1}\n"


# --- local API token ------------------------------------------------------------------------

TOKEN_RE = re.compile(r"[A-Za-z0-9_-]{43}")


def token_path(home):
    return home / "server" / "api_token"


def test_new_token_then_reuse_and_rotation(home):
    assert cfg.get_api_token_path() == token_path(home)
    assert cfg.local_api_token() == "" and not (home / "server").exists()
    token = cfg.ensure_api_token()
    assert TOKEN_RE.fullmatch(token)
    assert token_path(home).read_text() == token + "\n"
    assert mode(token_path(home)) == 0o600
    assert cfg.ensure_api_token() == token == cfg.local_api_token()
    rotated = {cfg.ensure_api_token(True), cfg.ensure_api_token(rotate=True)}
    assert len(rotated) == 2 and token not in rotated
    assert all(TOKEN_RE.fullmatch(t) for t in rotated)
    assert cfg.local_api_token() == token_path(home).read_text().strip()
    assert sorted(p.name for p in (home / "server").iterdir()) == ["api_token"]


@pytest.mark.parametrize(
    "content,reused",
    [
        (" \n" + "k" * 32 + "\r\n\t", True),
        ("x" * 31 + "\n", False),
        ("", False),
    ],
)
def test_existing_token_threshold(home, content, reused):
    path = write(token_path(home), content)
    token = cfg.ensure_api_token()
    if reused:
        assert token == content.strip() and path.read_bytes() == content.encode()
    else:
        assert TOKEN_RE.fullmatch(token) and path.read_text() == token + "\n"


def test_token_file_readable_by_others_is_tightened(home):
    path = write(token_path(home), "t" * 40 + "\n")
    os.chmod(path, 0o644)
    assert cfg.ensure_api_token() == "t" * 40
    assert mode(path) == 0o600 and path.read_text() == "t" * 40 + "\n"


@pytest.mark.parametrize(
    "env,file,expected",
    [
        ("  envtoken \n", "filetoken", "envtoken"),
        ("   ", "filetoken\n", "filetoken"),
        (None, " short \n", "short"),
        (None, "", ""),
    ],
)
def test_local_api_token(home, monkeypatch, env, file, expected):
    if env is not None:
        monkeypatch.setenv("KESTROVA_ANPR_API_TOKEN", env)
    write(token_path(home), file)
    assert cfg.local_api_token() == expected
    assert token_path(home).read_text() == file


class NoTruthValue:
    def __bool__(self):
        raise RuntimeError("no truth value")


def test_value_without_truth_value_is_an_error_not_a_guess(home, monkeypatch, capsys):
    with pytest.raises(RuntimeError, match="no truth value"):
        cfg.ensure_api_token(NoTruthValue())
    assert not token_path(home).exists()
    # A loader result that cannot be judged is a load failure like any other.
    write(config_file(home), "server: {port: 1}\n")
    monkeypatch.setattr(cfg, "yaml", types.SimpleNamespace(safe_load=lambda f: NoTruthValue()))
    assert cfg.load_config() == cfg.get_default_config()
    assert (
        capsys.readouterr().out == f"Warning: Could not load {config_file(home)}: no truth value\n"
    )

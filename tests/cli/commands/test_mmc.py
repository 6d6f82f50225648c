"""`mmc-setup`, `mmc-backend` and `mmc-uninstall`: the local module's folders
under a temporary folder, its hub and release listing on loopback."""

import io
import os
import sys
from pathlib import Path

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import (
    LLM,
    MMPROJ,
    RUNS,
    move_local_home,
    serve_releases,
    serve_sources,
    tar_gz,
    write_program,
)

LOCAL = "kestrova_anpr.kestrova_anpr_mmc_local"
SETUP_HEAD = ["", "Kestrova ANPR — Local MMC Setup (on-device VLM)", "=" * 50]
DOWNLOADING = [
    "",
    "⬇️  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.kestrova/models/vlm)...",
]
SERVER_HEAD = ["", "🔎 Setting up llama.cpp `llama-server` binary..."]
READY = ["", "✅ Local MMC ready. Switch backend with:", "   kt-anpr mmc-backend local"]
NOT_READY = [
    "",
    "⚠️  Model is ready but llama-server is not — install it (above), then:",
    "   kt-anpr mmc-backend local",
]
REMOVE_HINT = ["", "   To remove later: kt-anpr mmc-uninstall [--all]"]


@pytest.fixture
def local_home(tmp_path, monkeypatch):
    return move_local_home(tmp_path, monkeypatch)


def out_lines(result):
    assert result.code == 0, result.out
    return result.out.split("\n")[:-1]


def model_lines():
    folder = Path(local._MODEL_DIR)
    return [f"   ✓ LLM    : {folder / LLM}", f"   ✓ mmproj : {folder / MMPROJ}"]


def test_setup_from_the_hub_and_the_release_listing(run_main, local_home, monkeypatch, tmp_path):
    with serve_sources(monkeypatch) as sources, serve_releases(monkeypatch, tmp_path) as releases:
        sources.holders = {"hub"}
        releases.add("llama-b42-bin-ubuntu-x64.tar.gz", tar_gz({"build/bin/llama-server": RUNS}))
        out = out_lines(run_main("mmc-setup", "--llama-variant", "cpu"))
    path = Path(local._BIN_MARKER).read_text().strip()
    assert (
        out
        == SETUP_HEAD
        + ["", "📦 huggingface_hub already installed."]
        + DOWNLOADING
        + model_lines()
        + SERVER_HEAD
        + [f"   ✓ llama-server ready (cpu): {path}"]
        + READY
        + REMOVE_HINT
    )
    assert (Path(local._MODEL_DIR) / LLM).exists() and os.access(path, os.X_OK)


def test_setup_failures_of_the_download_steps(run_main, local_home, monkeypatch, tmp_path):
    out = out_lines(run_main("mmc-setup", "--no-download", "--skip-llama"))
    assert out[5:] == DOWNLOADING + [
        "",
        f"✗ Model download failed: {LLM} not found and downloads disabled",
        "   Retry later or set --hf-endpoint https://hf-mirror.com",
    ]
    Path(local._MODEL_DIR).mkdir(parents=True)
    for name in (LLM, MMPROJ):
        (Path(local._MODEL_DIR) / name).write_bytes(b"x")
    with serve_releases(monkeypatch, tmp_path):
        out = out_lines(run_main("mmc-setup", "--no-download", "--server-bin", "/nowhere"))
    assert out[7:10] == model_lines() + SERVER_HEAD[:1]
    assert out[11].startswith("   ✗ auto-install failed: could not obtain llama-server (")
    assert (
        out[12:]
        == [
            "",
            "   Manual install:",
            "     • prebuilt: https://github.com/ggml-org/llama.cpp/releases",
            "     • or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j",
            "     Then:  export KESTROVA_LLAMA_SERVER=/path/to/llama-server",
        ]
        + NOT_READY
        + REMOVE_HINT
    )


def test_setup_report_only(run_main, local_home, monkeypatch, tmp_path):
    Path(local._MODEL_DIR).mkdir(parents=True)
    for name in (LLM, MMPROJ):
        (Path(local._MODEL_DIR) / name).write_bytes(b"x")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    out = out_lines(run_main("mmc-setup", "--skip-llama"))
    assert out[-6:] == ["   ✗ not installed (skipped by --skip-llama)"] + NOT_READY + REMOVE_HINT
    server = write_program(tmp_path / "my-llama", "echo 'version: b42'\n", python=False)
    out = out_lines(run_main("mmc-setup", "--skip-llama", "--server-bin", str(server)))
    assert out[-6:] == [f"   ✓ Found: {server}"] + READY + REMOVE_HINT


def test_setup_client_package_and_module_failures(run_main, cli, local_home, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    asked = []
    monkeypatch.setattr(cli, "_pip_run", lambda args: asked.append(args) or False)
    assert out_lines(run_main("mmc-setup"))[3:] == [
        "",
        "🔧 Installing huggingface_hub (for model download)...",
        "",
        "✗ Failed to install huggingface_hub.",
        "   Manual retry: pip install huggingface_hub",
    ]
    assert asked == [["install", "huggingface_hub"]]
    monkeypatch.setattr(cli, "_pip_run", lambda args: True)
    monkeypatch.setitem(sys.modules, LOCAL, None)
    assert out_lines(run_main("mmc-setup"))[5:] == [
        "",
        f"✗ Local MMC module unavailable: import of {LOCAL} halted; None in sys.modules",
    ]
    assert out_lines(run_main("mmc-uninstall"))[3:] == [
        "",
        f"✗ Local MMC module unavailable: import of {LOCAL} halted; None in sys.modules",
    ]


# --- mmc-uninstall ---------------------------------------------------------

UNINSTALL_HEAD = ["", "Kestrova ANPR — Local MMC Uninstall", "=" * 50]
CLOSING = [
    "   Python deps (e.g. huggingface_hub) were left intact.",
    "   Reinstall anytime with: kt-anpr mmc-setup",
]


@pytest.fixture
def folders(local_home):
    """Creates the server folder (1536 bytes) and/or the model folder (2 MiB)."""

    def make(server=False, model=False):
        if server:
            Path(local._BIN_DIR, "b42").mkdir(parents=True)
            Path(local._BIN_DIR, "b42", "llama-server").write_bytes(b"s" * 1536)
        if model:
            Path(local._MODEL_DIR).mkdir(parents=True)
            Path(local._MODEL_DIR, LLM).write_bytes(b"m" * 2 * 1024 * 1024)

    return make


def answering(monkeypatch, text):
    monkeypatch.setattr(sys, "stdin", io.StringIO(text))


@pytest.mark.parametrize(
    "argv, listed, hint",
    [
        ([], ["llama-server binary"], True),
        (["--models-only"], ["on-device VLM model"], False),
        (["--all"], ["llama-server binary", "on-device VLM model"], False),
    ],
)
def test_nothing_to_remove(run_main, folders, argv, listed, hint):
    dirs = {"llama-server binary": local._BIN_DIR, "on-device VLM model": local._MODEL_DIR}
    expected = (
        UNINSTALL_HEAD
        + ["", "Nothing to remove — targets do not exist:"]
        + [f"   • {label}: {dirs[label]}" for label in listed]
    )
    if hint:
        expected += [
            "",
            "(Use --all to also remove the downloaded model, or --models-only to remove "
            "just the model.)",
        ]
    assert out_lines(run_main("mmc-uninstall", *argv)) == expected


def test_all_with_only_the_model_present_after_yes(run_main, folders, monkeypatch):
    folders(model=True)
    answering(monkeypatch, " yes \n")
    assert (
        out_lines(run_main("mmc-uninstall", "--all"))
        == UNINSTALL_HEAD
        + [
            "",
            "Will remove:",
            f"   • on-device VLM model: {local._MODEL_DIR}  (2.0 MB)",
            "   Total to free: 2.0 MB",
            "",
            "Proceed? [y/N] ",
            "   • llama-server binary: nothing to remove",
            "   ✓ Removed VLM model (2.0 MB freed)",
            "",
            "✅ Done.",
        ]
        + CLOSING
    )
    assert not os.path.exists(local._MODEL_DIR)


@pytest.mark.parametrize(
    "answer, removed",
    [
        ("y\n", True),
        ("Y\n", True),
        ("YES\n", True),
        ("\n", False),
        ("n\n", False),
        ("no\n", False),
        ("yep\n", False),
        ("", False),
    ],
)
def test_prompt_answers(run_main, folders, monkeypatch, answer, removed):
    folders(server=True, model=True)
    answering(monkeypatch, answer)
    out = out_lines(run_main("mmc-uninstall"))
    assert out[3:7] == [
        "",
        "Will remove:",
        f"   • llama-server binary: {local._BIN_DIR}  (1.5 KB)",
        "   Total to free: 1.5 KB",
    ]
    assert os.path.exists(local._BIN_DIR) is not removed and os.path.exists(local._MODEL_DIR)
    if removed:
        assert (
            out[7:]
            == [
                "",
                "Proceed? [y/N] ",
                "   ✓ Removed llama-server binary (1.5 KB freed)",
                "",
                "✅ Done.",
                "   (Model kept in ~/.kestrova/models/vlm — use --all to remove it too.)",
            ]
            + CLOSING
        )
    else:
        assert out[7:] == ["", "Proceed? [y/N] Aborted. Nothing was removed."]


def test_yes_skips_the_prompt_and_models_only_keeps_the_server(run_main, folders, monkeypatch):
    folders(server=True, model=True)
    answering(monkeypatch, "")
    out = out_lines(run_main("mmc-uninstall", "--all", "--models-only", "-y"))
    assert (
        out[3:]
        == [
            "",
            "Will remove:",
            f"   • on-device VLM model: {local._MODEL_DIR}  (2.0 MB)",
            "   Total to free: 2.0 MB",
            "",
            "   ✓ Removed VLM model (2.0 MB freed)",
            "",
            "✅ Done.",
        ]
        + CLOSING
    )
    assert os.path.exists(local._BIN_DIR) and not os.path.exists(local._MODEL_DIR)
    assert sys.stdin.read() == ""


def test_empty_folder_counts_and_both_totals(run_main, folders, monkeypatch):
    folders(server=True)
    Path(local._MODEL_DIR).mkdir(parents=True)
    out = out_lines(run_main("mmc-uninstall", "--all", "--yes"))
    assert out[4:8] == [
        "Will remove:",
        f"   • llama-server binary: {local._BIN_DIR}  (1.5 KB)",
        f"   • on-device VLM model: {local._MODEL_DIR}  (0 B)",
        "   Total to free: 1.5 KB",
    ]
    assert out[9:11] == [
        "   ✓ Removed llama-server binary (1.5 KB freed)",
        "   ✓ Removed VLM model (0 B freed)",
    ]


def test_partly_removed_folder_is_reported_as_such(run_main, folders, monkeypatch):
    folders(server=True)
    monkeypatch.setattr(
        local,
        "remove_server_bin",
        lambda: {"removed": "", "freed_bytes": 512, "partial": [local._BIN_DIR]},
    )
    out = out_lines(run_main("mmc-uninstall", "--yes"))
    assert (
        f"   ✗ llama-server binary only partly removed (512 B freed); still there: {local._BIN_DIR}"
        in out
    )
    assert not [line for line in out if "Removed" in line or "nothing to remove" in line]


@pytest.mark.parametrize(
    "size, text",
    [
        (0, "0 B"),
        (1023, "1023 B"),
        (1024, "1.0 KB"),
        (1536, "1.5 KB"),
        (1048575, "1024.0 KB"),
        (1048576, "1.0 MB"),
        (1073741824, "1.0 GB"),
        (2199023255552, "2048.0 GB"),
        (512.0, "512.0 B"),
    ],
)
def test_fmt_size(cli, size, text):
    assert cli._fmt_size(size) == text


# --- mmc-backend ----------------------------------------------------------


@pytest.fixture
def home(tmp_path, monkeypatch):
    for name in list(os.environ):
        if name.startswith("ANPR_"):
            monkeypatch.delenv(name)
    root = tmp_path / "home"
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(root))
    return root / "server" / "server_config.yaml"


def test_backend_show_writes_nothing(run_main, home, monkeypatch):
    assert out_lines(run_main("mmc-backend")) == [
        "",
        "Current MMC backend: cloud",
        "Switch with: kt-anpr mmc-backend <cloud|local>",
    ]
    assert not home.exists()
    monkeypatch.setenv("ANPR_MMC_BACKEND", "local")
    assert out_lines(run_main("mmc-backend"))[1] == "Current MMC backend: local"


def test_backend_switch_with_a_live_server(run_main, cli, home, stand_in, monkeypatch):
    from kestrova_anpr.kestrova_anpr_server_config import load_config

    monkeypatch.setenv("ANPR_MMC_SECRET", "from-the-environment")
    stand_in.routes["/api/mmc/backend"] = {"success": True, "backend": "local", "available": True}
    out = out_lines(run_main("mmc-backend", "local", "--port", str(stand_in.port)))
    assert out == [
        "",
        "✅ MMC backend set to 'local' in server_config.yaml (was 'cloud').",
        "   ↻ Live server switched to 'local' (no restart needed).",
    ]
    request = stand_in.requests[-1]
    assert (request.method, request.path, request.body) == (
        "PUT",
        "/api/mmc/backend",
        b'{"backend": "local"}',
    )
    assert not any(k.lower() == "x-kt-anpr-token" for k in request.headers)
    assert "from-the-environment" not in home.read_text()
    monkeypatch.delenv("ANPR_MMC_SECRET")
    assert load_config()["mmc"]["backend"] == "local" and load_config()["mmc"]["enabled"] is True

    stand_in.routes["/api/mmc/backend"] = {"success": False}
    assert (
        out_lines(run_main("mmc-backend", "cloud", "--port", str(stand_in.port)))[-1]
        == "   ⚠️  Live switch reported failure; check server logs."
    )
    stand_in.routes["/api/mmc/backend"] = {"success": 1}
    assert out_lines(run_main("mmc-backend", "cloud", "--port", str(stand_in.port)))[-2:] == [
        "✅ MMC backend set to 'cloud' in server_config.yaml (was 'cloud').",
        "   ↻ Live server switched to 'cloud' (no restart needed).",
    ]
    stand_in.server.close()
    assert (
        out_lines(
            run_main("mmc-backend", "local", "--host", "127.0.0.1", "--port", str(stand_in.port))
        )[-1]
        == f"   (No running server on 127.0.0.1:{stand_in.port} — change applies on next "
        "`kt-anpr server start`.)"
    )
    assert load_config()["mmc"]["backend"] == "local"


def test_live_switch_writes_an_ipv6_host_in_brackets(cli, home, capsys, monkeypatch):
    import urllib.request
    from types import SimpleNamespace

    urls = []

    def no_send(url, **kw):
        urls.append(url)
        raise OSError("not sent")

    monkeypatch.setattr(urllib.request, "Request", no_send)
    cli.cmd_mmc_backend(SimpleNamespace(backend="local", host="::1", port=8123))
    assert urls == ["http://[::1]:8123/api/mmc/backend"]


def test_backend_name_outside_the_choices(cli, home, capsys):
    from types import SimpleNamespace

    cli.cmd_mmc_backend(SimpleNamespace(backend="LOCAL", host="127.0.0.1", port=1))
    assert (
        capsys.readouterr().out.split("\n")[1]
        == "✅ MMC backend set to 'local' in server_config.yaml (was 'cloud')."
    )
    cli.cmd_mmc_backend(SimpleNamespace(backend="edge"))
    assert capsys.readouterr().out == "✗ backend must be 'cloud' or 'local'\n"

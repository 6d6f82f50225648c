"""`gpu-setup` in a throwaway virtual environment against a local folder of
dummy ONNX Runtime wheels (index off): switches, the nothing-to-switch road,
failures that put back exactly the packages installed before, the conflict."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import types
from types import SimpleNamespace

import pytest

from support.daemon_env import write_wheel

RUNTIME = '__version__ = "{version}"\n{body}\n\ndef get_available_providers():\n    return {providers!r}\n'
CPU = ["CPUExecutionProvider"]
CUDA = ["CUDAExecutionProvider", "CPUExecutionProvider"]
DML = ["DmlExecutionProvider", "CPUExecutionProvider"]
EXTRAS = "Provides-Extra: cuda\nProvides-Extra: cudnn\n"
BROKEN = 'raise ImportError("libcudart.so.12: cannot open shared object file")'
# The CUDA start probe's utility, for the children only.
UTILS = (
    "def cuda_runtime_problem():\n    import onnxruntime\n"
    "    return getattr(onnxruntime, 'CUDA_PROBLEM', None)\n"
)


ALL_DISTRIBUTIONS = importlib.metadata.distributions


def runtime_wheel(folder, name, version, providers, body="", metadata=""):
    write_wheel(
        folder,
        name,
        version,
        {
            "onnxruntime/__init__.py": RUNTIME.format(
                version=version, providers=providers, body=body
            )
        },
        metadata,
    )


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("gpu")
    folders = {}
    for kind in ("good", "nodriver", "broken", "nogpu"):
        folder = folders[kind] = root / kind
        for version in ("1.19.0", "1.20.0"):
            runtime_wheel(folder, "onnxruntime", version, CPU)
        runtime_wheel(folder, "onnxruntime-directml", "1.20.0", DML)
    runtime_wheel(folders["good"], "onnxruntime-gpu", "1.20.0", CUDA, metadata=EXTRAS)
    runtime_wheel(folders["nodriver"], "onnxruntime-gpu", "1.20.0", CPU, metadata=EXTRAS)
    runtime_wheel(
        folders["broken"], "onnxruntime-gpu", "1.20.0", CUDA, body=BROKEN, metadata=EXTRAS
    )
    stub = root / "stub" / "kestrova_anpr"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("")
    (stub / "utils.py").write_text(UTILS)
    env = root / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True, capture_output=True)
    python = env / "bin" / "python"
    site = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    return SimpleNamespace(python=python, site=site, folders=folders, stub=stub.parent)


def installed(env):
    return {
        d.metadata["Name"]: d.version
        for d in ALL_DISTRIBUTIONS(path=[env.site])
        if d.metadata["Name"].startswith("onnxruntime")
    }


@pytest.fixture
def gpu_env(venv, cli, monkeypatch):
    """Sets the environment up with `packages` (name==version) from wheel
    folder `kind`; the command's installer and probes then run there."""

    def setup(kind, *packages):
        for entry in os.listdir(venv.site):
            if entry.startswith("onnxruntime"):
                shutil.rmtree(os.path.join(venv.site, entry))
        monkeypatch.setenv("PIP_NO_INDEX", "1")
        monkeypatch.setenv("PIP_FIND_LINKS", str(venv.folders[kind]))
        monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
        monkeypatch.setenv("PYTHONPATH", str(venv.stub))
        if packages:
            subprocess.run(
                [str(venv.python), "-m", "pip", "install", "-q", "--no-deps", *packages],
                check=True,
                capture_output=True,
            )
        monkeypatch.setattr(cli, "sys", types.SimpleNamespace(executable=str(venv.python)))
        monkeypatch.setattr(
            importlib.metadata, "distributions", lambda: ALL_DISTRIBUTIONS(path=[venv.site])
        )
        assert installed(venv) == dict(p.split("==") for p in packages)
        return venv

    return setup


def switch(cli, capsys, target):
    capsys.readouterr()
    result = cli.cmd_gpu_setup(SimpleNamespace(gpu_target=target))
    return result, capsys.readouterr().out


def test_cpu_to_cuda_under_its_second_name(cli, gpu_env, capsys):
    env = gpu_env("good", "onnxruntime==1.19.0")
    result, out = switch(cli, capsys, "gpu")
    py = env.python
    assert (result, out.split("\n")) == (
        True,
        [
            "",
            "Kestrova ANPR — GPU Setup (gpu)",
            "=" * 50,
            "",
            "📦 Currently installed:",
            "   onnxruntime 1.19.0",
            "",
            "🔧 Setting up gpu backend...",
            "   (atomic: install new → verify → remove old; rollback on failure)",
            "",
            "  Step 1: Installing onnxruntime-gpu...",
            f"  → {py} -m pip install onnxruntime-gpu[cuda,cudnn]",
            "",
            "  Step 2: Verifying onnxruntime-gpu import...",
            "  ✓ onnxruntime 1.20.0 imports OK",
            "",
            "  Step 3: Removing conflicting packages...",
            "  Uninstalling onnxruntime...",
            f"  → {py} -m pip uninstall onnxruntime -y",
            "",
            "  Step 3b: Restoring onnxruntime-gpu files shared with the removed package...",
            f"  → {py} -m pip install --force-reinstall --no-deps onnxruntime-gpu",
            "  ✓ onnxruntime 1.20.0 imports OK",
            "",
            "🔍 Verifying...",
            "✅ CUDAExecutionProvider is available!",
            "   Providers: CUDAExecutionProvider, CPUExecutionProvider",
            "   GPU ready: onnxruntime starts CUDA",
            "",
            "✅ Done. Use --backend cuda to enable:",
            "   kt-anpr photo.jpg --backend cuda",
            "   kt-anpr server start  (set backend in server_config.yaml)",
            "",
        ],
    )
    assert installed(env) == {"onnxruntime-gpu": "1.20.0"}


def test_provider_missing_after_the_switch_restores_the_previous_set(cli, gpu_env, capsys):
    env = gpu_env("nodriver", "onnxruntime==1.19.0")
    result, out = switch(cli, capsys, "cuda")
    assert result is False
    assert "⚠️  CUDAExecutionProvider not found in providers: CPUExecutionProvider\n" in out
    assert (
        "   Check: nvidia-smi\n\n✗ CUDAExecutionProvider is not usable with the installed "
        "onnxruntime-gpu.\n   Rolling back to the packages installed before...\n" in out
    )
    assert out.endswith("  ✓ Restored: onnxruntime 1.19.0\n")
    assert "Done" not in out
    assert installed(env) == {"onnxruntime": "1.19.0"}


@pytest.mark.parametrize(
    "kind, failed_at",
    [
        (
            "broken",
            "  ✗ onnxruntime import failed after install:\n    Traceback (most recent call last):",
        ),
        ("nogpu", "\n✗ Failed to install onnxruntime-gpu.\n"),
    ],
)
def test_install_failure_keeps_the_previous_set(cli, gpu_env, capsys, kind, failed_at):
    env = gpu_env(kind, "onnxruntime==1.19.0", "onnxruntime-directml==1.20.0")
    result, out = switch(cli, capsys, "cuda")
    assert result is False and failed_at in out
    assert installed(env) == {"onnxruntime": "1.19.0", "onnxruntime-directml": "1.20.0"}
    if kind == "nogpu":
        assert out.endswith(
            "   Environment UNCHANGED — your previous setup still works.\n"
            "   Manual retry: pip install onnxruntime-gpu\n"
        )
    else:
        assert "   Rolling back to the packages installed before...\n" in out
        assert out.endswith("  ✓ Restored: onnxruntime 1.19.0, onnxruntime-directml 1.20.0\n")
    runs = subprocess.run(
        [str(env.python), "-c", "import onnxruntime; print(onnxruntime.__version__)"],
        capture_output=True,
        text=True,
    )
    assert runs.stdout == "1.19.0\n"


def test_conflict_of_two_builds_switches_to_cpu(cli, gpu_env, capsys):
    env = gpu_env("good", "onnxruntime==1.20.0", "onnxruntime-gpu==1.20.0")
    assert cli._detect_ort_conflict() == (
        "Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden",
        "cuda",
    )
    result, out = switch(cli, capsys, "cpu")
    assert result is True
    assert (
        "\n⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be "
        "hidden\n\n📦 Currently installed:\n   onnxruntime 1.20.0\n   onnxruntime-gpu 1.20.0\n"
    ) in out
    assert (
        f"  Step 1: Reinstalling onnxruntime...\n  → {env.python} -m pip install "
        "--force-reinstall onnxruntime\n" in out
    )
    assert "  Uninstalling onnxruntime-gpu...\n" in out
    assert out.endswith(
        "✅ CPUExecutionProvider is available!\n   Providers: CPUExecutionProvider\n"
        "\n✅ Done. Use --backend cpu to enable:\n   kt-anpr photo.jpg --backend cpu\n"
        "   kt-anpr server start  (set backend in server_config.yaml)\n"
    )
    assert installed(env) == {"onnxruntime": "1.20.0"}
    assert cli._detect_ort_conflict() == ("", "")


def test_nothing_to_switch_runs_no_installer(cli, gpu_env, capsys):
    gpu_env("good", "onnxruntime==1.19.0")
    result, out = switch(cli, capsys, "cpu")
    assert result is True and "→" not in out
    assert "\n✅ onnxruntime 1.19.0 already installed, no conflicts.\n\n🔍 Verifying...\n" in out


def test_directml_on_windows_removes_both_others_in_order(cli, gpu_env, capsys, monkeypatch):
    env = gpu_env("good", "onnxruntime-gpu==1.20.0", "onnxruntime==1.20.0")
    monkeypatch.setattr(
        cli, "platform", SimpleNamespace(system=lambda: "Windows", machine=lambda: "AMD64")
    )
    result, out = switch(cli, capsys, "directml")
    assert result is True
    assert out.index("Uninstalling onnxruntime...") < out.index("Uninstalling onnxruntime-gpu...")
    assert installed(env) == {"onnxruntime-directml": "1.20.0"}


@pytest.mark.parametrize(
    "system, machine, target, reason",
    [
        (
            "Darwin",
            "arm64",
            "cuda",
            "onnxruntime-gpu (CUDA) is not available on macOS. Apple "
            "Silicon/Intel Macs use CPU inference. Run: kt-anpr gpu-setup cpu",
        ),
        (
            "Linux",
            "AArch64",
            "gpu",
            "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must "
            "use CPU inference. Run: kt-anpr gpu-setup cpu",
        ),
        (
            "Linux",
            "x86_64",
            "directml",
            "onnxruntime-directml is Windows-only (detected: Linux). Run: "
            "kt-anpr gpu-setup cpu or cuda.",
        ),
        ("Darwin", "arm64", "cpu", ""),
        ("Windows", "AMD64", "cuda", ""),
        ("Linux", "x86_64", "cuda", ""),
    ],
)
def test_support_verdicts(cli, monkeypatch, capsys, system, machine, target, reason):
    monkeypatch.setattr(
        cli, "platform", SimpleNamespace(system=lambda: system, machine=lambda: machine)
    )
    assert cli._gpu_target_supported(target) == (not reason, reason)
    if reason:
        monkeypatch.setattr(cli, "sys", None)  # no child may start
        assert switch(cli, capsys, target) == (
            False,
            f"\nKestrova ANPR — GPU Setup ({target})\n" + "=" * 50 + f"\n\n✗ {reason}\n",
        )


def test_main_ends_with_status_1_when_the_switch_fails(run_main, cli, monkeypatch):
    monkeypatch.setattr(cli, "cmd_gpu_setup", lambda args: False)
    assert run_main("gpu-setup").code == 1
    monkeypatch.setattr(cli, "cmd_gpu_setup", lambda args: 0)
    assert run_main("gpu-setup", "cpu").code == 0

"""`gpu-info`: the report for fake ONNX Runtime builds, PyTorch, the CUDA
runtime library and TensorRT placed where the command imports them."""

import ctypes
import importlib.metadata
import sys
import types
from types import SimpleNamespace

import pytest

RULE = "-" * 40


def module(name, **attrs):
    m = types.ModuleType(name)
    m.__dict__.update(attrs)
    return m


@pytest.fixture
def machine(cli, monkeypatch, capsys):
    """Sets what the command finds; runs it and returns its lines."""

    def run(providers=None, torch=None, tensorrt=None, dists=(), system="Linux", cudart=None):
        runtime = (
            None
            if providers is None
            else module(
                "onnxruntime", __version__="1.20.0", get_available_providers=lambda: list(providers)
            )
        )
        monkeypatch.setitem(sys.modules, "onnxruntime", runtime)
        monkeypatch.setitem(sys.modules, "torch", torch)
        monkeypatch.setitem(sys.modules, "tensorrt", tensorrt)
        monkeypatch.setattr(
            importlib.metadata,
            "distributions",
            lambda: [SimpleNamespace(metadata={"Name": n}) for n in dists],
        )
        monkeypatch.setattr(cli, "platform", SimpleNamespace(system=lambda: system))

        def load(name):
            if name != "libcudart.so" or cudart is None:
                raise OSError(f"{name}: cannot open shared object file")
            return SimpleNamespace(
                cudaRuntimeGetVersion=lambda ref: setattr(ref._obj, "value", cudart)
            )

        monkeypatch.setattr(ctypes, "CDLL", load)
        capsys.readouterr()
        cli.cmd_gpu_info(None)
        return capsys.readouterr().out.split("\n")[:-1]

    return run


def head(pillow):
    return [
        "Kestrova ANPR System Information",
        "=" * 50,
        "",
        f"📦 Package Version: {pillow[0]}",
        "",
        "📊 Image Backend:",
        RULE,
        f"Pillow: {pillow[1]}",
        "",
        "🚀 Model Backend Support (V14–V16):",
        RULE,
    ]


@pytest.fixture
def versions(cli):
    import PIL

    return cli.__version__, PIL.__version__


def test_cpu_only_build(machine, versions):
    assert machine(providers=["CPUExecutionProvider"]) == head(versions) + [
        "✅ CPU (ONNX Runtime 1.20.0)",
        "❌ CUDA (Not available)",
        "⚠️  DirectML (Windows only)",
        "❌ TensorRT (Not available)",
        "",
        "📋 Summary:",
        RULE,
        "Available models: V17",
        "Backends ready: cpu",
        "",
        "💡 Tips:",
    ]


def test_dummy_cuda_build_with_pytorch(machine):
    torch = module(
        "torch",
        cuda=SimpleNamespace(is_available=lambda: True),
        version=SimpleNamespace(cuda="12.2"),
    )
    out = machine(
        providers=["TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"],
        torch=torch,
    )
    assert out[12:15] == [
        "✅ CUDA (CUDA 12.2) (GPU acceleration available)",
        "⚠️  DirectML (Windows only)",
        "✅ TensorRT (NVIDIA optimization)",
    ]
    assert "Backends ready: cpu, cuda, tensorrt" in out


@pytest.mark.parametrize(
    "torch, cudart, line",
    [
        (None, 12020, "✅ CUDA (CUDA 12.2) (GPU acceleration available)"),
        (None, 0, "✅ CUDA (CUDA 0.0) (GPU acceleration available)"),
        (None, None, "✅ CUDA (GPU acceleration available)"),
        (
            module("torch", cuda=SimpleNamespace(is_available=lambda: False)),
            12020,
            "✅ CUDA (GPU acceleration available)",
        ),
    ],
)
def test_cuda_version_sources(machine, torch, cudart, line):
    out = machine(
        providers=["CUDAExecutionProvider", "CPUExecutionProvider"], torch=torch, cudart=cudart
    )
    assert out[12] == line


def test_conflict_of_two_builds_and_tensorrt_outside_the_runtime(machine):
    out = machine(
        providers=["CPUExecutionProvider"],
        dists=["onnxruntime", "ONNXRuntime-GPU"],
        tensorrt=module("tensorrt", __version__="10.1"),
    )
    assert out[14:17] == [
        "❌ TensorRT (Not available)",
        "   ⚠️  TensorRT 10.1 installed but not in ONNX Runtime",
        "   💡 Install: pip install onnxruntime-gpu",
    ]
    assert out[-3:] == [
        "💡 Tips:",
        "⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden",
        "   Fix: kt-anpr gpu-setup cuda",
    ]


@pytest.mark.parametrize(
    "system, directml, tips",
    [
        ("Linux", "⚠️  DirectML (Windows only)", ["• Install onnxruntime: pip install onnxruntime"]),
        (
            "Windows",
            "❌ DirectML (Cannot check)",
            [
                "• Install onnxruntime: pip install onnxruntime",
                "• For DirectML: kt-anpr gpu-setup directml",
            ],
        ),
    ],
)
def test_no_runtime(machine, system, directml, tips):
    out = machine(system=system)
    assert out[11:15] == [
        "❌ CPU (ONNX Runtime not installed)",
        "❌ CUDA (Cannot check)",
        directml,
        "❌ TensorRT (Cannot check)",
    ]
    assert out[19:] == ["⚠️  No backends available - install onnxruntime", "", "💡 Tips:"] + tips


@pytest.mark.parametrize(
    "providers, line, tail",
    [
        (
            ["DmlExecutionProvider", "CPUExecutionProvider"],
            "✅ DirectML (Windows GPU acceleration)",
            ["Backends ready: cpu, directml", "", "💡 Tips:"],
        ),
        (
            ["CPUExecutionProvider"],
            "❌ DirectML (Not available on Windows)",
            ["Backends ready: cpu", "", "💡 Tips:", "• For DirectML: kt-anpr gpu-setup directml"],
        ),
    ],
)
def test_windows_directml(machine, providers, line, tail):
    out = machine(providers=providers, system="Windows")
    assert out[13] == line
    assert out[-len(tail) :] == tail


def test_tensorrt_in_the_runtime_shows_its_version(machine):
    out = machine(
        providers=["TensorrtExecutionProvider", "CPUExecutionProvider"],
        tensorrt=module("tensorrt", __version__="10.1"),
    )
    assert out[14] == "✅ TensorRT 10.1 (NVIDIA optimization)"

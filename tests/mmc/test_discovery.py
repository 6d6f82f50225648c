"""Which llama-server to run, the platform pair, GPU presence and the test run."""

import os

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import write_program


@pytest.fixture
def place(local_home, tmp_path, monkeypatch):
    """Candidates: one on a private PATH, one named by the environment, one in the marker."""
    bin_dir = tmp_path / "path"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))
    os.makedirs(local._BIN_DIR)

    class Place:
        on_path = bin_dir / "llama-server"
        env = tmp_path / "env-llama"
        marked = tmp_path / "marked-llama"

        def put(self, *which, marker_text=None):
            for name in which:
                write_program(getattr(self, name), "exit 0\n", python=False)
            if "env" in which or marker_text == "env":
                monkeypatch.setenv("KESTROVA_LLAMA_SERVER", str(self.env))
            if marker_text is not None:
                with open(local._BIN_MARKER, "w") as f:
                    f.write(marker_text if marker_text != "env" else "")

    return Place()


@pytest.mark.parametrize(
    "present, marker, expected",
    [
        (("env", "marked", "on_path"), "{marked}\n", "env"),
        (("marked", "on_path"), "  {marked}\n", "marked"),
        (("on_path",), "{missing}", "on_path"),
        (("on_path",), "", "on_path"),
        ((), None, "llama-server"),
    ],
)
def test_lookup_order(place, present, marker, expected):
    place.put(
        *present,
        marker_text=None
        if marker is None
        else marker.format(marked=place.marked, missing=place.marked.with_name("gone")),
    )
    want = "llama-server" if expected == "llama-server" else str(getattr(place, expected))
    assert local.find_server_bin() == want
    assert local.find_server_bin("/no/such/file") == "/no/such/file"


def test_stale_or_empty_environment_and_unreadable_marker_are_skipped(place, monkeypatch):
    place.put("on_path")
    monkeypatch.setenv("KESTROVA_LLAMA_SERVER", "")
    with open(local._BIN_MARKER, "wb") as f:
        f.write(b"\xff\xfe\x00bad")
    assert local.find_server_bin(None) == str(place.on_path)
    monkeypatch.setenv("KESTROVA_LLAMA_SERVER", str(place.env.parent))  # a folder exists: taken
    assert local._find_server_bin("") == str(place.env.parent)


@pytest.mark.parametrize(
    "body, runs",
    [
        ("exit 0\n", True),
        ("echo 'llama Version 42'; exit 1\n", True),
        ("echo 'VERSION' >&2; exit 3\n", True),
        ("exit 1\n", False),
    ],
)
def test_version_probe(tmp_path, body, runs):
    assert local._server_bin_runs(str(write_program(tmp_path / "prog", body, python=False))) is runs


def test_probe_failures_are_false(tmp_path, monkeypatch):
    plain = tmp_path / "plain"
    plain.write_text("#!/bin/sh\nexit 0\n")
    assert local._server_bin_runs(str(plain)) is False
    assert local._server_bin_runs(str(tmp_path / "missing")) is False
    hanging = write_program(
        tmp_path / "hang", f"echo $$ > {tmp_path}/pid; exec sleep 60\n", python=False
    )
    real_run = local.subprocess.run

    def quick(*args, **kwargs):
        assert kwargs["timeout"] == 30
        return real_run(*args, **{**kwargs, "timeout": 0.5})

    monkeypatch.setattr(local.subprocess, "run", quick)
    assert local._server_bin_runs(str(hanging)) is False
    pid = int((tmp_path / "pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


@pytest.mark.parametrize(
    "system, machine, pair",
    [
        ("Windows", "AMD64", ("windows", "x64")),
        ("Darwin", "arm64", ("darwin", "arm64")),
        ("Linux", "aarch64", ("linux", "arm64")),
        ("Linux", "x86_64", ("linux", "x64")),
        ("FreeBSD", "RISCV64", ("freebsd", "riscv64")),
    ],
)
def test_os_arch(monkeypatch, system, machine, pair):
    monkeypatch.setattr(local.platform, "system", lambda: system)
    monkeypatch.setattr(local.platform, "machine", lambda: machine)
    assert local._os_arch() == pair


def test_gpu_presence_is_nvidia_smi_on_path(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert local._gpu_present() is False
    write_program(tmp_path / "nvidia-smi", "exit 1\n", python=False)
    assert local._gpu_present() is True

"""llama-server installation from a loopback release listing: archive choice,
latest tag, digest check, safe unpacking, test run, marker file."""

import io
import os
import stat
import zipfile

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import BROKEN, RUNS, serve_releases, tar_gz


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, content in members.items():
            z.writestr(name, content)
    return buf.getvalue()


@pytest.fixture
def releases(local_home, monkeypatch, tmp_path):
    with serve_releases(monkeypatch, tmp_path) as r:
        yield r


VULKAN = "llama-b42-bin-ubuntu-vulkan-x64.tar.gz"
CPU = "llama-b42-bin-ubuntu-x64.tar.gz"


def test_auto_with_gpu_falls_back_to_cpu_and_records_the_executable(releases):
    releases.add(VULKAN, tar_gz({"build/bin/llama-server": BROKEN}))
    releases.add(
        CPU,
        tar_gz(
            {"build/llama-server/readme": b"a folder is not it", "build/bin/llama-server": RUNS}
        ),
    )
    info = local.download_server_bin()
    exe = os.path.join(local._BIN_DIR, "llama-b42-cpu", "build", "bin", "llama-server")
    assert info == {"path": exe, "variant": "cpu", "tag": "b42", "note": ""}
    assert stat.S_IMODE(os.stat(exe).st_mode) == 0o755
    with open(local._BIN_MARKER) as f:
        assert f.read() == exe
    assert local.find_server_bin() == exe
    assert sorted(os.listdir(os.path.join(local._BIN_DIR, "llama-b42-cpu"))) == [
        "build"
    ]  # archive deleted
    again = local.download_server_bin("cpu")
    assert again == {"path": exe, "variant": "existing", "tag": None, "note": "already available"}
    forced = local.download_server_bin("cpu", "b42", True)
    assert forced["variant"] == "cpu" and releases.downloads()[-1] == "/dl/b42/" + CPU


@pytest.mark.parametrize(
    "digest, message",
    [
        ("missing", "the release listing gives no SHA-256 digest for " + CPU),
        ("wrong", "SHA-256 of the download does not match the release listing for " + CPU),
    ],
)
def test_digest_must_match_the_listing(releases, digest, message):
    releases.add(CPU, tar_gz({"llama-server": RUNS}), digest=digest)
    with pytest.raises(RuntimeError) as err:
        local.download_server_bin("cpu")
    text = str(err.value)
    assert text.startswith(
        "could not obtain llama-server (linux/x64); build from source and set "
        "KESTROVA_LLAMA_SERVER. Details: cpu: " + message
    )
    assert "set KESTROVA_LLAMA_SERVER to its path" in text
    assert os.listdir(local._BIN_DIR) == []


@pytest.mark.parametrize(
    "members, refusal",
    [
        ({"/abs/llama-server": RUNS}, "unsafe archive member refused: /abs/llama-server"),
        ({"a/../../llama-server": RUNS}, "unsafe archive member refused: a/../../llama-server"),
        ({"llama-server": ("symlink", "/etc/passwd")}, "is a link to an absolute path"),
        ({"x": ("symlink", "../../outside"), "llama-server": RUNS}, "outside"),
    ],
)
def test_unsafe_tar_members_are_refused_and_leave_nothing(releases, members, refusal):
    releases.add(CPU, tar_gz(members))
    with pytest.raises(RuntimeError, match="Details: cpu: ") as err:
        local.download_server_bin("cpu")
    assert refusal in str(err.value)
    assert os.listdir(local._BIN_DIR) == []


def test_unsafe_zip_members_are_refused(releases, monkeypatch):
    monkeypatch.setattr(local, "_os_arch", lambda: ("windows", "x64"))
    monkeypatch.setattr(local, "_gpu_present", lambda: False)
    releases.add("llama-b42-bin-win-cpu-x64.zip", zip_bytes({"..\\evil.exe": b"x"}))
    with pytest.raises(RuntimeError, match=r"cpu: unsafe archive member refused: \.\.\\evil\.exe"):
        local.download_server_bin()


def test_windows_cuda_zip_finds_the_exe_and_leaves_permissions(releases, monkeypatch):
    monkeypatch.setattr(local, "_os_arch", lambda: ("windows", "x64"))
    monkeypatch.setattr(local, "_server_bin_runs", lambda path: True)
    releases.add("llama-b42-bin-win-cuda-13.3-x64.zip", zip_bytes({"bin/llama-server.exe": b"MZ"}))
    info = local.download_server_bin("auto", "")
    assert (
        info["variant"] == "cuda"
        and info["note"] == "may also need cudart-llama-bin-win-cuda-*.zip on PATH"
    )
    assert info["path"].endswith(os.path.join("llama-b42-cuda", "bin", "llama-server.exe"))
    assert stat.S_IMODE(os.stat(info["path"]).st_mode) & 0o111 == 0


def test_every_variant_failing_lists_each_in_order(releases):
    releases.add(VULKAN, tar_gz({"llama-server": BROKEN}))
    releases.add(CPU, tar_gz({"other": RUNS}))
    with pytest.raises(RuntimeError) as err:
        local.download_server_bin("vulkan")
    assert str(err.value).endswith(
        "Details: vulkan: binary failed to run (missing runtime libs?); cpu: llama-server not in archive"
    )


def test_linux_cuda_has_no_build_and_no_fallback_but_queries_the_tag(releases):
    with pytest.raises(RuntimeError) as err:
        local.download_server_bin("cuda")
    assert str(err.value).endswith(
        "Details: cuda: no prebuilt CUDA build for Linux \u2014 build llama.cpp "
        "from source for CUDA speed"
    )
    assert [r.path for r in releases.server.requests] == ["/api/latest"]


def test_existing_install_folder_is_used_without_download(releases):
    folder = os.path.join(local._BIN_DIR, "llama-b42-cpu")
    os.makedirs(folder)
    with open(os.path.join(folder, "llama-server"), "wb") as f:
        f.write(RUNS)
    assert local.download_server_bin("cpu", "b42")["path"] == os.path.join(folder, "llama-server")
    assert releases.server.requests == []


@pytest.mark.parametrize(
    "s, variant, name, note",
    [
        ("linux", "vulkan", "llama-t-bin-ubuntu-vulkan-x64.tar.gz", ""),
        ("linux", "metal", "llama-t-bin-ubuntu-x64.tar.gz", ""),
        ("darwin", "cuda", "llama-t-bin-macos-x64.tar.gz", ""),
        ("windows", "vulkan", "llama-t-bin-win-cpu-x64.zip", ""),
        ("plan9", "cpu", None, "unsupported platform plan9/x64"),
    ],
)
def test_asset_table(s, variant, name, note):
    assert local._llama_asset("t", s, "x64", variant) == (name, note)


def test_find_in_tree_prefers_the_plain_name_in_each_folder(tmp_path):
    (tmp_path / "a" / "llama-server").mkdir(parents=True)
    (tmp_path / "a" / "llama-server.exe").write_bytes(b"")
    (tmp_path / "a" / "b").mkdir()
    (tmp_path / "a" / "b" / "llama-server").write_bytes(b"")
    assert local._find_in_tree(str(tmp_path), "llama-server") == str(
        tmp_path / "a" / "llama-server.exe"
    )
    assert local._find_in_tree(str(tmp_path / "a" / "b"), "llama-server") == str(
        tmp_path / "a" / "b" / "llama-server"
    )
    assert local._find_in_tree(str(tmp_path / "none"), "llama-server") is None


@pytest.mark.parametrize("tag", ["../../escape", "b1/x", "..", "a\\b"])
def test_a_tag_that_would_lead_out_of_the_folder_is_refused(releases, tag):
    with pytest.raises(ValueError, match="^invalid release tag: "):
        local.download_server_bin("cpu", tag)
    assert releases.server.requests == [] and not os.path.exists(local._BIN_DIR)

"""llama-server installation from a loopback release listing: archive choice,
latest tag, digest check, safe unpacking, test run, marker file."""

import hashlib
import io
import json
import os
import stat
import tarfile
import zipfile

import pytest
from support.loopback import LoopbackServer

from kestrova_anpr import kestrova_anpr_mmc_local as local

RUNS = b"#!/bin/sh\necho 'llama-server version b42'\n"
BROKEN = b"#!/bin/sh\nexit 1\n"


def tar_gz(members):
    """members: name -> bytes (a file, mode 0644) or ("link", target) or ("symlink", target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):
                info.type = tarfile.SYMTYPE if content[0] == "symlink" else tarfile.LNKTYPE
                info.linkname = content[1]
                tar.addfile(info)
            else:
                info.size, info.mode = len(content), 0o644
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, content in members.items():
            z.writestr(name, content)
    return buf.getvalue()


class Releases:
    def __init__(self, server):
        self.server = server
        self.assets = {}  # name -> (bytes, digest text or None)

    def add(self, name, data, digest="good"):
        real = "sha256:" + hashlib.sha256(data).hexdigest()
        self.assets[name] = (data, {"good": real, "wrong": "sha256:" + "0" * 64, "missing": None}[digest])

    def handle(self, request):
        if request.headers.get("User-Agent") != "kestrova-anpr":
            return 400, b"no user agent"
        if request.path == "/api/latest":
            return 200, json.dumps({"tag_name": "b42"}).encode()
        if request.path == "/api/tags/b42":
            assets = [{"name": n, **({"digest": d} if d else {})} for n, (_, d) in self.assets.items()]
            return 200, json.dumps({"tag_name": "b42", "assets": assets}).encode()
        name = request.path.rsplit("/", 1)[-1]
        if request.path.startswith("/dl/b42/") and name in self.assets:
            return 200, self.assets[name][0]
        return 404, b"not found"

    def downloads(self):
        return [r.path for r in self.server.requests if r.path.startswith("/dl/")]


@pytest.fixture
def releases(local_home, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path / "empty-path"))
    monkeypatch.setattr(local, "_os_arch", lambda: ("linux", "x64"))
    monkeypatch.setattr(local, "_gpu_present", lambda: True)
    box = {}
    with LoopbackServer(lambda r: box["r"].handle(r)) as server:
        box["r"] = r = Releases(server)
        monkeypatch.setattr(local, "_LLAMA_API_LATEST", server.base + "/api/latest")
        monkeypatch.setattr(local, "_LLAMA_API_TAGS", server.base + "/api/tags/")
        monkeypatch.setattr(local, "_LLAMA_DL_BASE", server.base + "/dl")
        yield r


VULKAN = "llama-b42-bin-ubuntu-vulkan-x64.tar.gz"
CPU = "llama-b42-bin-ubuntu-x64.tar.gz"


def test_auto_with_gpu_falls_back_to_cpu_and_records_the_executable(releases):
    releases.add(VULKAN, tar_gz({"build/bin/llama-server": BROKEN}))
    releases.add(CPU, tar_gz({"build/llama-server/readme": b"a folder is not it",
                              "build/bin/llama-server": RUNS}))
    info = local.download_server_bin()
    exe = os.path.join(local._BIN_DIR, "llama-b42-cpu", "build", "bin", "llama-server")
    assert info == {"path": exe, "variant": "cpu", "tag": "b42", "note": ""}
    assert stat.S_IMODE(os.stat(exe).st_mode) == 0o755
    with open(local._BIN_MARKER) as f:
        assert f.read() == exe
    assert local.find_server_bin() == exe
    assert sorted(os.listdir(os.path.join(local._BIN_DIR, "llama-b42-cpu"))) == ["build"]  # archive deleted
    again = local.download_server_bin("cpu")
    assert again == {"path": exe, "variant": "existing", "tag": None, "note": "already available"}
    forced = local.download_server_bin("cpu", "b42", True)
    assert forced["variant"] == "cpu" and releases.downloads()[-1] == "/dl/b42/" + CPU


@pytest.mark.parametrize("digest, message", [
    ("missing", "the release listing gives no SHA-256 digest for " + CPU),
    ("wrong", "SHA-256 of the download does not match the release listing for " + CPU),
])
def test_digest_must_match_the_listing(releases, digest, message):
    releases.add(CPU, tar_gz({"llama-server": RUNS}), digest=digest)
    with pytest.raises(RuntimeError) as err:
        local.download_server_bin("cpu")
    text = str(err.value)
    assert text.startswith("could not obtain llama-server (linux/x64); build from source and set "
                           "KESTROVA_LLAMA_SERVER. Details: cpu: " + message)
    assert "set KESTROVA_LLAMA_SERVER to its path" in text
    assert os.listdir(local._BIN_DIR) == []


@pytest.mark.parametrize("members, refusal", [
    ({"/abs/llama-server": RUNS}, "unsafe archive member refused: /abs/llama-server"),
    ({"a/../../llama-server": RUNS}, "unsafe archive member refused: a/../../llama-server"),
    ({"llama-server": ("symlink", "/etc/passwd")}, "is a link to an absolute path"),
    ({"x": ("symlink", "../../outside"), "llama-server": RUNS}, "outside"),
])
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
    assert info["variant"] == "cuda" and info["note"] == "may also need cudart-llama-bin-win-cuda-*.zip on PATH"
    assert info["path"].endswith(os.path.join("llama-b42-cuda", "bin", "llama-server.exe"))
    assert stat.S_IMODE(os.stat(info["path"]).st_mode) & 0o111 == 0


def test_every_variant_failing_lists_each_in_order(releases):
    releases.add(VULKAN, tar_gz({"llama-server": BROKEN}))
    releases.add(CPU, tar_gz({"other": RUNS}))
    with pytest.raises(RuntimeError) as err:
        local.download_server_bin("vulkan")
    assert str(err.value).endswith(
        "Details: vulkan: binary failed to run (missing runtime libs?); cpu: llama-server not in archive")


def test_linux_cuda_has_no_build_and_no_fallback_but_queries_the_tag(releases):
    with pytest.raises(RuntimeError) as err:
        local.download_server_bin("cuda")
    assert str(err.value).endswith("Details: cuda: no prebuilt CUDA build for Linux \u2014 build llama.cpp "
                                   "from source for CUDA speed")
    assert [r.path for r in releases.server.requests] == ["/api/latest"]


def test_existing_install_folder_is_used_without_download(releases):
    folder = os.path.join(local._BIN_DIR, "llama-b42-cpu")
    os.makedirs(folder)
    with open(os.path.join(folder, "llama-server"), "wb") as f:
        f.write(RUNS)
    assert local.download_server_bin("cpu", "b42")["path"] == os.path.join(folder, "llama-server")
    assert releases.server.requests == []


@pytest.mark.parametrize("s, variant, name, note", [
    ("linux", "vulkan", "llama-t-bin-ubuntu-vulkan-x64.tar.gz", ""),
    ("linux", "metal", "llama-t-bin-ubuntu-x64.tar.gz", ""),
    ("darwin", "cuda", "llama-t-bin-macos-x64.tar.gz", ""),
    ("windows", "vulkan", "llama-t-bin-win-cpu-x64.zip", ""),
    ("plan9", "cpu", None, "unsupported platform plan9/x64"),
])
def test_asset_table(s, variant, name, note):
    assert local._llama_asset("t", s, "x64", variant) == (name, note)


def test_find_in_tree_prefers_the_plain_name_in_each_folder(tmp_path):
    (tmp_path / "a" / "llama-server").mkdir(parents=True)
    (tmp_path / "a" / "llama-server.exe").write_bytes(b"")
    (tmp_path / "a" / "b").mkdir()
    (tmp_path / "a" / "b" / "llama-server").write_bytes(b"")
    assert local._find_in_tree(str(tmp_path), "llama-server") == str(tmp_path / "a" / "llama-server.exe")
    assert local._find_in_tree(str(tmp_path / "a" / "b"), "llama-server") == str(tmp_path / "a" / "b" / "llama-server")
    assert local._find_in_tree(str(tmp_path / "none"), "llama-server") is None


@pytest.mark.parametrize("tag", ["../../escape", "b1/x", "..", "a\\b"])
def test_a_tag_that_would_lead_out_of_the_folder_is_refused(releases, tag):
    with pytest.raises(ValueError, match="^invalid release tag: "):
        local.download_server_bin("cpu", tag)
    assert releases.server.requests == [] and not os.path.exists(local._BIN_DIR)

"""Removal of the local pieces: sizes without following links, links removed
and never their targets, and a partly removed folder reported as such."""

import os

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local


def test_missing_folders_report_nothing(local_home):
    assert local.remove_server_bin() == {"removed": [], "freed_bytes": 0, "dir": local._BIN_DIR}
    assert local.remove_models() == {"removed": [], "freed_bytes": 0, "dir": local._MODEL_DIR}


def test_sizes_skip_linked_folders_and_removal_keeps_link_targets(local_home, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "big").write_bytes(b"x" * 1000)
    models = local_home / "models" / "vlm"
    (models / "sub").mkdir(parents=True)
    (models / "a").write_bytes(b"x" * 10)
    (models / "sub" / "b").write_bytes(b"x" * 20)
    os.symlink(outside, models / "linked-folder")
    os.symlink(outside / "big", models / "linked-file")  # a link to a file counts its target
    os.symlink(tmp_path / "gone", models / "dangling")
    assert local._dir_size(str(models)) == 1030
    report = local.remove_models()
    assert report == {"removed": [str(models)], "freed_bytes": 1030, "dir": str(models)}
    assert not models.exists() and (outside / "big").exists()
    assert local._dir_size(str(models)) == 0


def test_rm_path_on_files_links_and_nothing(tmp_path):
    (tmp_path / "f").write_bytes(b"1")
    os.symlink(tmp_path / "missing", tmp_path / "link")
    assert local._rm_path(str(tmp_path / "f")) is True
    assert local._rm_path(str(tmp_path / "link")) is True
    assert local._rm_path(str(tmp_path / "none")) is False
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root may delete anything")
def test_partly_removed_folder_is_not_reported_removed(local_home):
    bins = local_home / "bin"
    locked = bins / "locked"
    locked.mkdir(parents=True)
    (locked / "keep").write_bytes(b"x" * 7)
    (bins / "go").write_bytes(b"x" * 5)
    locked.chmod(0o500)
    try:
        report = local.remove_server_bin()
    finally:
        locked.chmod(0o700)
    assert report == {"removed": [], "freed_bytes": 5, "dir": str(bins), "partial": [str(bins)]}


def test_partly_removed_folder_via_failing_deletion(local_home, monkeypatch):
    bins = local_home / "bin"
    bins.mkdir(parents=True)
    (bins / "keep").write_bytes(b"x" * 7)
    (bins / "go").write_bytes(b"x" * 5)
    real_rmtree = local.shutil.rmtree

    def rmtree_sparing_keep(path, ignore_errors=False):
        assert ignore_errors
        os.remove(os.path.join(path, "go"))

    monkeypatch.setattr(local.shutil, "rmtree", rmtree_sparing_keep)
    report = local.remove_server_bin()
    monkeypatch.setattr(local.shutil, "rmtree", real_rmtree)
    assert report == {"removed": [], "freed_bytes": 5, "dir": str(bins), "partial": [str(bins)]}


def test_after_removal_the_marker_is_gone(local_home, tmp_path):
    os.makedirs(local._BIN_DIR)
    exe = tmp_path / "llama-server"
    exe.write_text("")
    with open(local._BIN_MARKER, "w") as f:
        f.write(str(exe))
    assert local.find_server_bin() == str(exe)
    local.remove_server_bin()
    assert local.find_server_bin() == "llama-server"

"""Local model files: the chain of sources (model folder, extra folder, hub,
mirror, caller's hub, object store), digests, and downloads that never touch
the environment or leave a cut file behind."""

import hashlib
import os
import sys

import pytest

from kestrova_anpr import kestrova_anpr_mmc_local as local
from support.mmc_fakes import DATA, serve_sources

LLM, MMPROJ = local._LLM_FILE, local._MMPROJ_FILE


@pytest.fixture
def sources(local_home, monkeypatch):
    pytest.importorskip("huggingface_hub.constants")
    with serve_sources(monkeypatch) as s:
        yield s


@pytest.mark.parametrize(
    "holders, endpoint, order",
    [
        ({"hub"}, False, ["hub"]),
        ({"mirror", "s3"}, False, ["hub", "mirror"]),
        ({"ep", "s3"}, True, ["hub", "mirror", "ep"]),
        ({"ep", "s3"}, False, ["hub", "mirror", "s3"]),
        ({"s3"}, True, ["hub", "mirror", "ep", "s3"]),
    ],
)
def test_sources_are_tried_in_order_and_the_environment_is_untouched(
    sources, holders, endpoint, order
):
    sources.holders = holders
    env = dict(os.environ)
    out = local.ensure_models(sources.endpoint if endpoint else "", True)
    assert dict(os.environ) == env
    assert out == {
        "llm": os.path.join(local._MODEL_DIR, LLM),
        "mmproj": os.path.join(local._MODEL_DIR, MMPROJ),
        "dir": local._MODEL_DIR,
        "llm_file": LLM,
        "mmproj_file": MMPROJ,
    }
    assert sources.order() == order + order  # the language model first, then the projector
    assert sorted(os.listdir(local._MODEL_DIR)) == sorted([LLM, MMPROJ])
    with open(out["llm"], "rb") as f:
        assert f.read() == DATA


@pytest.mark.parametrize("cut", [set(), {"s3"}, {"hub", "mirror", "s3"}])
def test_nothing_delivered_fails_and_leaves_nothing_behind(sources, cut):
    sources.holders = cut
    sources.cut = cut
    env = dict(os.environ)
    with pytest.raises(
        RuntimeError, match=f"^could not obtain {LLM}; place it in {local._MODEL_DIR}$"
    ):
        local.ensure_models()
    assert os.listdir(local._MODEL_DIR) == []
    assert dict(os.environ) == env


def test_without_the_hub_client_only_the_object_store_is_asked(sources, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    sources.holders = {"hub", "s3"}
    local.ensure_models(sources.endpoint)
    assert sources.order() == ["s3", "s3"]


def test_model_folder_then_extra_folder_then_disabled_downloads(local_home, tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match=f"^{LLM} not found and downloads disabled$"):
        local.ensure_models(allow_download=0)
    assert not os.path.exists(local._MODEL_DIR)
    extra = tmp_path / "extra"
    extra.mkdir()
    for name in (LLM, MMPROJ):
        (extra / name).write_bytes(b"x")
    monkeypatch.setattr(local, "_DEV_DIR", str(extra))
    out = local.ensure_models(None, False)
    assert (out["llm"], out["mmproj"], out["dir"]) == (
        str(extra / LLM),
        str(extra / MMPROJ),
        local._MODEL_DIR,
    )
    os.makedirs(local._MODEL_DIR)
    with open(os.path.join(local._MODEL_DIR, LLM), "wb"):
        pass  # an empty file counts as missing
    assert local.ensure_models(None, False)["llm"] == str(extra / LLM)


def test_a_wrong_digest_is_fetched_again_and_upper_case_never_matches(sources):
    digest = hashlib.sha256(DATA).hexdigest()
    target = os.path.join(local._MODEL_DIR, LLM)
    os.makedirs(local._MODEL_DIR)
    with open(target, "wb") as f:
        f.write(b"stale")
    sources.holders = {"s3"}
    b = local.kt_anpr_mmc_local
    with pytest.raises(RuntimeError, match="could not obtain"):
        b(sha256_llm=digest.upper(), mmproj_path="x", server_bin="/nonexistent")
    with pytest.raises(FileNotFoundError, match="llama-server not found"):
        b(sha256_llm=digest, mmproj_path="x", server_bin="/nonexistent")
    with open(target, "rb") as f:
        assert f.read() == DATA


def test_a_model_folder_that_cannot_be_written_fails_every_source(sources, monkeypatch):
    class Unwritable:
        def mkdtemp(self, **kw):
            raise PermissionError(13, "Permission denied")

        mkstemp = mkdtemp

    monkeypatch.setattr(local, "tempfile", Unwritable())
    sources.holders = {"hub", "s3"}
    with pytest.raises(RuntimeError, match=f"^could not obtain {LLM}; place it in "):
        local.ensure_models()
    assert sources.order() == []

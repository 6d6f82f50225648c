"""The server's make/model/colour management with the real back-ends: the
cloud client against a loopback fake service, the local back-end against the
fake llama-server."""

import json
import os
import signal

import pytest

from kestrova_anpr import kestrova_anpr_mmc as cloud
from kestrova_anpr import kestrova_anpr_mmc_local as local
from kestrova_anpr import kestrova_anpr_server_app as m
from support.loopback import LoopbackServer
from support.mmc_fakes import FakeLlama, alive
from support.pictures import image_bytes

USER, SIGNATURE = "user-1", "sig-0123456789"


class Service:
    """The cloud service: answers by path, keeps every request."""

    def __init__(self):
        self.answers = {}

    def __call__(self, request):
        return self.answers.get(request.path.split("?")[0], (404, b"{}"))


@pytest.fixture
def service(monkeypatch, server_state):
    svc = Service()
    with LoopbackServer(svc) as server:
        svc.server = server
        tokens = {0: "X-Test-Secret", 1: server.base + "/v1/mmc/anpr"}
        monkeypatch.setattr(cloud, "_generate_rtk", lambda index: tokens.get(index, ""))
        monkeypatch.setenv("ANPR_MMC_USER_ID", USER)
        monkeypatch.setenv("ANPR_MMC_SIGNATURE", SIGNATURE)
        yield svc


def answer(results, **usage):
    return 200, json.dumps({"results": results, **usage}).encode()


def test_cloud_set_up_and_usage_query(service, server_state, logged):
    m._init_mmc(
        {"mmc": {"backend": "cloud", "api_secret": "shh"}},
        {"username": USER, "signature": SIGNATURE},
    )
    assert isinstance(server_state.mmc, cloud.kt_anpr_mmc)
    assert server_state.mmc_usage_url == service.server.base + "/v1/mmc/usage"
    assert logged() == [("MMC cloud enrichment enabled", "success")]
    server_state.mmc_user_id, server_state.mmc_signature = USER, SIGNATURE
    service.answers["/v1/mmc/usage"] = (
        200,
        b'{"mmc_calls_today": 4, "mmc_daily_limit": 50, "mmc_remaining": 46}',
    )
    assert m._query_mmc_usage() == {
        "mmc_daily_limit": 50,
        "mmc_calls_today": 4,
        "mmc_remaining": 46,
    }
    assert service.server.requests[-1].path == f"/v1/mmc/usage?user_id={USER}&signature={SIGNATURE}"


def test_cloud_refuses_empty_credentials(service, server_state, logged):
    m._init_mmc({"mmc": {}}, {"username": "", "signature": SIGNATURE})
    assert server_state.mmc is None
    assert logged() == [("MMC client init failed: Invalid credentials", "warning")]


def test_recognition_with_the_cloud_back_end_and_its_quota_answer(
    service, loaded_server, server_config, logged
):
    server_config["mmc"].update(enabled=True, backend="cloud")
    assert m.init_models(server_config)
    service.answers["/v1/mmc/anpr"] = answer(
        [{"mmc_make": "Volvo", "mmc_make_conf": 0.91}], mmc_calls_today=91, mmc_daily_limit=100
    )
    result = m.process_image(image_bytes(), "ip", use_mmc=1)
    assert result["results"][0]["mmc_make"] == "Volvo"
    assert ("MMC quota warning: 91/100 (91%) -- 9 remaining", "warning") in logged()

    service.answers["/v1/mmc/anpr"] = (429, b"")
    result = m.process_image(image_bytes(), "ip", use_mmc=1)
    assert result["mmc_error"] == "Daily quota exceeded" and loaded_server.mmc_quota_exhausted
    sent = len(service.server.requests)
    result = m.process_image(image_bytes(), "ip", use_mmc=1)
    assert len(service.server.requests) == sent  # no call while the quota is spent
    assert result["mmc_error"].startswith("MMC daily quota exhausted.")

    m._init_mmc(server_config, {"username": USER, "signature": SIGNATURE})  # back-end switch
    assert loaded_server.mmc_quota_exhausted is False


def test_other_service_refusals_keep_enrichment_on(service, loaded_server, server_config):
    server_config["mmc"].update(enabled=True, backend="cloud")
    assert m.init_models(server_config)
    service.answers["/v1/mmc/anpr"] = (500, b'{"message": "daily limit service offline"}')
    result = m.process_image(image_bytes(), use_mmc=1)
    assert result["mmc_error"] == "daily limit service offline"
    assert loaded_server.mmc_quota_exhausted is False


@pytest.fixture
def fake_llama(tmp_path, monkeypatch, server_state):
    """The fake llama-server, found through KESTROVA_LLAMA_SERVER, and two small
    model files; no process it starts may outlive the test."""
    home = tmp_path / "dotkestrova"
    monkeypatch.setattr(local, "_MODEL_DIR", str(home / "models" / "vlm"))
    monkeypatch.setattr(local, "_BIN_DIR", str(home / "bin"))
    monkeypatch.setattr(local, "_BIN_MARKER", str(home / "bin" / "llama_server_path.txt"))
    monkeypatch.setattr(local, "_DEV_DIR", "")
    fake = FakeLlama(tmp_path, monkeypatch)
    monkeypatch.setenv("KESTROVA_LLAMA_SERVER", str(fake.path))
    (tmp_path / "llm.gguf").write_bytes(b"llm")
    (tmp_path / "proj.gguf").write_bytes(b"proj")
    fake.settings = {
        "model_path": str(tmp_path / "llm.gguf"),
        "mmproj_path": str(tmp_path / "proj.gguf"),
        "allow_download": False,
    }
    yield fake
    m._release_mmc()
    local._close_live()
    survivors = [pid for pid in fake.pids() if alive(pid)]
    for pid in survivors:
        os.kill(pid, signal.SIGKILL)
    assert survivors == [], "llama-server processes outlived the test"


def test_local_back_end_on_the_fake_server(fake_llama, loaded_server, logged):
    fake_llama.configure(answers=[json.dumps({"make": "Skoda", "make_conf": 0.9})])
    m._init_mmc({"mmc": {"backend": "local", "local": fake_llama.settings}}, {})
    backend = loaded_server.mmc
    assert isinstance(backend, local.kt_anpr_mmc_local)
    assert logged()[-2:] == [
        ("Loading local MMC model (Qwen3-VL)... this may take a moment", "info"),
        ("MMC local (on-device VLM) enrichment enabled", "success"),
    ]
    (pid,) = fake_llama.pids()
    result = m.process_image(image_bytes(), use_mmc=1)
    assert result["results"][0]["mmc_make"] == "Skoda" and "mmc_error" not in result
    m._release_mmc()
    assert loaded_server.mmc is None and not alive(pid)


def test_local_back_end_that_cannot_start(fake_llama, server_state, logged):
    fake_llama.configure(exit=3)
    m._init_mmc({"mmc": {"backend": "local", "local": fake_llama.settings}}, {})
    message, level = logged()[-1]
    assert message.startswith("Local MMC init failed: ") and level == "error"
    assert server_state.mmc is None and server_state.mmc_backend == "local"

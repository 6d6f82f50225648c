"""Model loading (init_models) and the make/model/colour back-end
management (_init_mmc, _release_mmc) of the server core."""

import copy

import pytest

import kestrova_anpr
from kestrova_anpr import kestrova_anpr_mmc
from kestrova_anpr import kestrova_anpr_server_app as m

USER, SIGNATURE = "user 1", "s3cr3t+sig"


class Closing:
    """A back-end that records its close."""

    def __init__(self, fail=False):
        self.closed = 0
        self.fail = fail

    def close(self):
        self.closed += 1
        if self.fail:
            raise RuntimeError("close failed")


class FakeCloud:
    url = "https://mmc.example.invalid/v1/mmc/recognize"
    made = []

    def __init__(self, user_name, signature, mmc_secret=""):
        if not user_name or not signature:
            raise ValueError("Invalid credentials")
        self.args = (user_name, signature, mmc_secret)
        self._url = self.url
        FakeCloud.made.append(self)


class FakeLocal:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def creds(monkeypatch):
    monkeypatch.setenv("ANPR_MMC_USER_ID", USER)
    monkeypatch.setenv("ANPR_MMC_SIGNATURE", SIGNATURE)
    return {"username": USER, "signature": SIGNATURE}


@pytest.fixture
def cloud(monkeypatch):
    FakeCloud.made = []
    monkeypatch.setattr(FakeCloud, "url", FakeCloud.url)
    monkeypatch.setattr(kestrova_anpr_mmc, "kt_anpr_mmc", FakeCloud)
    return FakeCloud


@pytest.fixture
def local(monkeypatch):
    monkeypatch.setattr(kestrova_anpr, "kt_anpr_mmc_local", FakeLocal, raising=False)
    return FakeLocal


@pytest.fixture
def factories(monkeypatch):
    """Spies on the engine factories of the package namespace."""
    calls = []
    for name in ("kt_anpr_detector_v17", "kt_anpr_ocr_v17"):
        real = getattr(kestrova_anpr, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(kestrova_anpr, name, spy)
    return calls


# ----------------------------------------------------------------------------- init_models


def test_successful_load(server_state, server_config, factories, creds, logged):
    server_state.mmc = previous = Closing()
    assert m.init_models(server_config) is True
    assert previous.closed == 1 and server_state.mmc is None  # released: enrichment is disabled
    assert factories == [
        (
            "kt_anpr_detector_v17",
            ("320p_fp32",),
            {"backend": "cpu", "conf_thres": 0.25, "iou_thres": 0.5},
        ),
        ("kt_anpr_ocr_v17", ("fp32", "univ"), {"backend": "cpu"}),
    ]
    assert logged() == [
        ("Loading detector v17 (320p_fp32, backend=cpu)...", "info"),
        ("Loading OCR v17 (fp32, region=univ, backend=cpu)...", "info"),
        ("Models loaded successfully!", "success"),
        ("MMC disabled by config", "info"),
    ]
    assert server_state.detector is not None and server_state.ocr.current_region == "univ"
    assert server_state.ocr_cache == {"univ": server_state.ocr}
    assert (server_state.mmc_user_id, server_state.mmc_signature) == (USER, SIGNATURE)


@pytest.mark.parametrize("versions", [("v16", "v17"), ("V17", "v17"), ("v17", 17)])
def test_removed_generation_changes_nothing(server_state, server_config, versions, logged):
    server_config["models"]["detector_version"], server_config["models"]["ocr_version"] = versions
    backend = server_state.mmc = Closing()
    assert m.init_models(server_config) is False
    dv, ov = versions
    assert logged()[2:] == [
        (
            f"Failed to load models: Removed in kestrova-anpr 4.0: {dv}/{ov} models. "
            "Set detector_version and ocr_version to v17.",
            "error",
        )
    ]
    assert (server_state.detector, server_state.ocr, server_state.ocr_cache) == (None, None, {})
    assert server_state.mmc is backend and backend.closed == 0


def test_failed_recogniser_keeps_the_previous_pair(server_state, server_config, creds, logged):
    assert m.init_models(server_config)
    before = (server_state.detector, server_state.ocr)
    backend = server_state.mmc = Closing()
    server_state.mmc_user_id = "kept"
    changed = copy.deepcopy(server_config)
    changed["models"].update(detector_model="640p_fp32", ocr_model="bogus", region="eude")
    assert m.init_models(changed) is False
    assert logged()[-1] == ("Failed to load models: Invalid model: bogus", "error")
    assert (server_state.detector, server_state.ocr) == before
    assert (server_state.default_region, list(server_state.ocr_cache)) == ("univ", ["univ"])
    assert (
        server_state.mmc is backend and backend.closed == 0 and server_state.mmc_user_id == "kept"
    )


def test_region_change_keeps_other_cache_entries(server_state, server_config):
    assert m.init_models(server_config)
    first = server_state.ocr
    server_config["models"]["region"] = "eude"
    assert m.init_models(server_config)
    assert server_state.default_region == "eude" and server_state.ocr.current_region == "eude"
    assert server_state.ocr_cache == {"univ": first, "eude": server_state.ocr}


def test_missing_backend_shows_cpu_then_fails(server_state, server_config, logged):
    del server_config["models"]["backend"]
    assert m.init_models(server_config) is False
    assert logged() == [
        ("Loading detector v17 (320p_fp32, backend=cpu)...", "info"),
        ("Loading OCR v17 (fp32, region=univ, backend=cpu)...", "info"),
        ("Failed to load models: 'backend'", "error"),
    ]


def test_client_given_model_names_stay_on_one_line(server_state, server_config, logged):
    server_config["models"]["ocr_model"] = "x\n[00:00:00] [+] forged"
    assert m.init_models(server_config) is False
    assert logged()[1:] == [
        ("Loading OCR v17 (x\\n[00:00:00] [+] forged, region=univ, backend=cpu)...", "info"),
        ("Failed to load models: Invalid model: x\\n[00:00:00] [+] forged", "error"),
    ]


def test_missing_models_keys_reach_the_caller_unlogged(server_state, server_config, logged):
    del server_config["models"]["region"]
    with pytest.raises(KeyError):
        m.init_models(server_config)
    with pytest.raises(KeyError):
        m.init_models({})
    # the detector's line is written before the recogniser's line reads the region
    assert logged() == [("Loading detector v17 (320p_fp32, backend=cpu)...", "info")]


def test_error_outside_the_set_up_guards_fails_the_load_after_the_engines(
    server_state, server_config, logged
):
    server_config["mmc"] = "not a map"
    assert m.init_models(server_config) is False
    assert logged()[-1] == ("Failed to load models: 'str' object has no attribute 'get'", "error")
    assert server_state.detector is not None and server_state.ocr is not None


def test_load_sets_up_the_cloud_back_end(server_state, server_config, creds, cloud, logged):
    server_config["mmc"].update(enabled=True, backend="cloud", api_secret="shh")
    assert m.init_models(server_config)
    assert isinstance(server_state.mmc, FakeCloud)
    assert server_state.mmc.args == (USER, SIGNATURE, "shh")
    assert server_state.mmc_usage_url == "https://mmc.example.invalid/v1/mmc/usage"
    assert logged()[-1] == ("MMC cloud enrichment enabled", "success")


def test_credentials_are_read_afresh_and_never_logged(
    server_state, server_config, cloud, monkeypatch, capsys
):
    server_config["mmc"]["enabled"] = True
    monkeypatch.setenv("ANPR_MMC_SIGNATURE", SIGNATURE)
    assert m.init_models(server_config)  # no user id: the cloud client refuses
    assert server_state.mmc is None and (server_state.mmc_user_id, server_state.mmc_signature) == (
        "",
        SIGNATURE,
    )
    assert [e["message"] for e in server_state.log_queue][
        -1
    ] == "MMC client init failed: Invalid credentials"
    monkeypatch.setenv("ANPR_MMC_USER_ID", USER)
    assert m.init_models(server_config) and server_state.mmc.args[:2] == (USER, SIGNATURE)
    out = capsys.readouterr().out
    assert SIGNATURE not in out and all(
        SIGNATURE not in e["message"] for e in server_state.log_queue
    )


# ----------------------------------------------------------------------------- _init_mmc


@pytest.mark.parametrize(
    "backend,path,stored",
    [
        ("LOCAL", "local", "local"),
        ("local", "local", "local"),
        ("Cloud", "cloud", "cloud"),
        ("Other", "cloud", "other"),
        ("", "cloud", "cloud"),
        (None, "cloud", "cloud"),
    ],
)
def test_backend_name_chooses_the_path(server_state, creds, cloud, local, backend, path, stored):
    m._init_mmc({"mmc": {"backend": backend}}, creds)
    assert server_state.mmc_backend == stored
    assert isinstance(server_state.mmc, FakeLocal if path == "local" else FakeCloud)


def test_missing_section_means_cloud(server_state, creds, cloud, logged):
    m._init_mmc({}, creds)
    assert isinstance(server_state.mmc, FakeCloud) and logged() == [
        ("MMC cloud enrichment enabled", "success")
    ]


def test_local_settings_are_passed_as_the_configuration_has_them(
    server_state, creds, local, logged
):
    settings = {
        "model_path": "",
        "mmproj_path": "/m/proj.gguf",
        "server_url": None,
        "n_gpu_layers": 0,
        "mmc_expand": 8.5,
        "hf_endpoint": "https://mirror.invalid",
        "allow_download": False,
    }
    m._init_mmc({"mmc": {"enabled": True, "backend": "local", "local": settings}}, creds)
    assert server_state.mmc.kwargs == {
        "model_path": None,
        "mmproj_path": "/m/proj.gguf",
        "server_url": None,
        "n_gpu_layers": 0,
        "ctx": 4096,
        "mmc_expand": 8.5,
        "target_long": 1280,
        "hf_endpoint": "https://mirror.invalid",
        "allow_download": False,
    }
    assert logged() == [
        ("Loading local MMC model (Qwen3-VL)... this may take a moment", "info"),
        ("MMC local (on-device VLM) enrichment enabled", "success"),
    ]
    m._init_mmc({"mmc": {"backend": "local", "local": None}}, creds)
    assert (
        server_state.mmc.kwargs["n_gpu_layers"] == 99
        and server_state.mmc.kwargs["allow_download"] is True
    )


def failing_local(**kwargs):
    raise RuntimeError("llama-server did not answer within 180 s")


@pytest.mark.parametrize(
    "cls,text",
    [
        (None, "local MMC module unavailable (run: kt-anpr mmc-setup)"),
        (failing_local, "llama-server did not answer within 180 s"),
    ],
)
def test_local_failures(server_state, creds, monkeypatch, cls, text, logged):
    monkeypatch.setattr(kestrova_anpr, "kt_anpr_mmc_local", cls, raising=False)
    server_state.mmc = old = Closing()
    m._init_mmc({"mmc": {"backend": "local"}}, creds)
    assert old.closed == 1 and server_state.mmc is None and server_state.mmc_backend == "local"
    assert logged()[-1] == (f"Local MMC init failed: {text}", "error")


def test_local_class_missing_from_the_package(server_state, creds, monkeypatch, logged):
    monkeypatch.delattr(kestrova_anpr, "kt_anpr_mmc_local", raising=False)
    m._init_mmc({"mmc": {"backend": "local"}}, creds)
    message, level = logged()[-1]
    assert message.startswith("Local MMC init failed: cannot import name 'kt_anpr_mmc_local'")
    assert level == "error" and server_state.mmc is None


@pytest.mark.parametrize(
    "url,usage",
    [
        ("https://svc.invalid/v1/mmc/recognize", "https://svc.invalid/v1/mmc/usage"),
        ("https://svc.invalid/api/v1/a/v1/b", "https://svc.invalid/api/v1/mmc/usage"),
        ("https://svc.invalid/recognize", "https://svc.invalid/recognize/v1/mmc/usage"),
        ("", "kept"),
    ],
)
def test_cloud_usage_address(server_state, creds, cloud, url, usage):
    cloud.url = url
    server_state.mmc_usage_url = "kept"
    m._init_mmc({"mmc": {}}, creds)
    assert server_state.mmc_usage_url == usage


def test_cloud_refusal_is_a_warning_and_keeps_the_usage_address(server_state, cloud, logged):
    server_state.mmc_usage_url = "https://old.invalid/v1/mmc/usage"
    m._init_mmc({"mmc": {"backend": "cloud"}}, {"username": "", "signature": "x"})
    assert logged() == [("MMC client init failed: Invalid credentials", "warning")]
    assert (server_state.mmc, server_state.mmc_backend) == (None, "cloud")
    assert server_state.mmc_usage_url == "https://old.invalid/v1/mmc/usage"
    m._init_mmc({"mmc": {}}, {"username": "u"})  # no signature at all
    assert logged()[-1] == ("MMC client init failed: 'signature'", "warning")


def test_disabled_closes_and_keeps_the_backend_name(server_state, creds, logged):
    server_state.mmc = old = Closing()
    server_state.mmc_backend = "local"
    for enabled in (False, 0, "", None):
        m._init_mmc({"mmc": {"enabled": enabled, "backend": "cloud"}}, creds)
    assert old.closed == 1 and server_state.mmc is None and server_state.mmc_backend == "local"
    assert logged() == [("MMC disabled by config", "info")] * 4


def test_switch_to_local_keeps_the_cloud_usage_address_and_clears_the_quota_flag(
    server_state, creds, cloud, local
):
    m._init_mmc({"mmc": {"backend": "cloud"}}, creds)
    usage = server_state.mmc_usage_url
    server_state.mmc_quota_exhausted = True
    m._init_mmc({"mmc": {"backend": "local"}}, creds)
    assert isinstance(server_state.mmc, FakeLocal) and server_state.mmc_usage_url == usage
    assert server_state.mmc_quota_exhausted is False


def test_section_that_is_not_a_map_reaches_the_caller(server_state, creds):
    with pytest.raises(AttributeError):
        m._init_mmc({"mmc": ["cloud"]}, creds)


def test_release(server_state):
    server_state.mmc = failing = Closing(fail=True)
    m._release_mmc()
    assert failing.closed == 1 and server_state.mmc is None
    m._release_mmc()  # nothing to release: stays none
    server_state.mmc = object()  # a back-end without close
    m._release_mmc()
    assert server_state.mmc is None

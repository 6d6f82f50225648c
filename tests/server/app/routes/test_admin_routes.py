import asyncio
import contextlib
import threading
import time

import httpx
import pytest
from kestrova_anpr.kestrova_anpr_r_v17 import REGION_MAPPING

import kestrova_anpr
from kestrova_anpr import kestrova_anpr_server_app as m
from support.pictures import image_bytes
from support.server_app import LOOPBACK, config, messages, serve

HEALTH_TYPES = {
    "server_id": str,
    "status": str,
    "version": str,
    "sdk_version": str,
    "models_loaded": bool,
    "uptime": float,
    "host": str,
    "port": int,
    "config_dir": str,
    "db_path": str,
    "started_by": str,
    "detector_version": str,
    "ocr_version": str,
    "backend_requested": str,
    "backend_active": str,
    "region": str,
    "requests_served": int,
    "errors": int,
    "threads": int,
    "mmc_available": bool,
    "mmc_quota_exhausted": bool,
    "mmc_calls_today": int,
    "mmc_daily_limit": int,
    "mmc_remaining": int,
    "recognitions_running": int,
    "health_check": dict,
}
PUBLIC = [
    "server_id",
    "status",
    "version",
    "sdk_version",
    "models_loaded",
    "started_by",
    "detector_version",
    "ocr_version",
    "uptime",
]


@pytest.fixture
def client(fresh_server):
    with serve(config(health={"enabled": True})) as c:
        yield c


# -- health -------------------------------------------------------------------


def test_health_whole_record(client, monkeypatch):
    monkeypatch.setenv("KESTROVA_ANPR_STARTED_BY", "")
    m.state.mmc_calls_today, m.state.mmc_daily_limit = 10, 8
    body = client.get("/api/health?detailed=true").json()
    assert list(body) == list(HEALTH_TYPES)
    assert {k: type(v) for k, v in body.items()} == HEALTH_TYPES
    assert (body["server_id"], body["status"], body["started_by"]) == ("kestrova-anpr", "ok", "")
    assert (body["backend_active"], body["mmc_remaining"], body["threads"]) == ("cpu", 0, 4)
    assert list(body["health_check"]) == [
        "model_loaded",
        "consecutive_failures",
        "uptime",
        "requests_served",
        "errors",
        "pid",
        "memory_mb",
        "healthy",
    ]
    assert round(body["uptime"], 2) == body["uptime"]
    assert "health_check" not in client.get("/api/health").json()


def test_health_public_subset_beyond_loopback(fresh_server, monkeypatch):
    monkeypatch.delenv("KESTROVA_ANPR_STARTED_BY", raising=False)
    with serve(config(server={"host": "0.0.0.0"}), base_url="http://10.1.2.3") as c:
        body = c.get("/api/health?detailed=true").json()
        assert list(body) == PUBLIC and body["started_by"] == "unknown"
        token = {"X-KT-ANPR-Token": m.state.api_token}
        assert list(c.get("/api/health", headers=token).json()) == list(HEALTH_TYPES)[:-1]
        assert c.get("/api/health/check").status_code == 401


def test_health_without_models_or_monitor(fresh_server):
    cfg = config()
    with serve(cfg) as c:
        del cfg["server"]["host"], cfg["server"]["port"], cfg["models"]["backend"]
        m.state.ocr = None  # the detector alone is not a loaded model pair
        body = c.get("/api/health?detailed=true").json()
        assert (body["models_loaded"], body["host"], body["port"]) == (False, "127.0.0.1", 8000)
        assert body["backend_requested"] == "cpu" and "health_check" not in body
        check = c.get("/api/health/check").json()
        assert list(check) == ["healthy", "model_loaded", "uptime"]
        assert check["healthy"] is False and check["model_loaded"] is False
        m.state.detector = None
        assert c.get("/api/health").json()["backend_active"] is None


# -- regions ------------------------------------------------------------------


def test_region_catalogue_and_setting(client):
    body = client.get("/api/regions").json()
    assert body["internal_groups"] == [
        "univ",
        "euplus",
        "eu",
        "exussr",
        "asia",
        "africa",
        "oceania",
        "na",
        "korea",
        "china",
        "japan",
    ]
    assert body["model_regions"] == m.state.ocr.available_regions
    assert list(body["country_codes"].items()) == list(REGION_MAPPING.items())
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}


def test_region_catalogue_without_models_or_table(client, monkeypatch):
    m.state.ocr = None
    monkeypatch.setattr("kestrova_anpr.kestrova_anpr_r_v17.REGION_MAPPING", None, raising=True)
    monkeypatch.delattr("kestrova_anpr.kestrova_anpr_r_v17.REGION_MAPPING")
    body = client.get("/api/regions").json()
    assert body["model_regions"] == [] and body["country_codes"] == {}
    assert len(body["internal_groups"]) == 11


@pytest.mark.filterwarnings("ignore:.OCR-V17. Region")
@pytest.mark.parametrize(
    "region, resolved",
    # A region the package knows but the model lacks is read as univ, as the recogniser does.
    [("korea", "korea"), ("kr", "korea"), ("japan", "univ"), ("Korea-Republic", "korea")],
)
def test_set_region(client, region, resolved):
    r = client.put("/api/region", json={"region": region})
    assert r.json() == {"success": True, "previous_region": "univ", "current_region": resolved}
    assert client.get("/api/region").json() == {
        "default_region": resolved,
        "active_region": resolved,
    }
    assert m.state.log_queue[-1]["message"] == f"Default region changed: univ -> {resolved}"
    assert m.state.log_queue[-1]["level"] == "success"


UNKNOWN = "Unknown region '{}': the region names are listed at GET /api/regions"


@pytest.mark.filterwarnings("ignore:.OCR-V17. Region")
def test_every_listed_region_name_is_taken(client):
    listed = client.get("/api/regions").json()
    names = {*listed["internal_groups"], *listed["model_regions"]}
    names |= {*listed["country_codes"], *listed["country_codes"].values()}
    refused = {}
    for name in sorted(names):
        r = client.put("/api/region", json={"region": name})
        if r.status_code != 200:
            refused[name] = r.json()
        assert m._check_region(name) is None  # the recognition routes' check
    assert refused == {}


def test_a_listed_name_normalising_would_change_is_read_as_its_region(client):
    # "sa_group" is listed as written; the recogniser reads only normalised names.
    with pytest.warns(UserWarning) as warned:
        r = client.put("/api/region", json={"region": " SA_Group"})
    assert r.json()["current_region"] == "univ"  # the test model has no South America
    assert [str(w.message)[:40] for w in warned] == ["[OCR-V17] Region 'southamerica' (resolve"]


def test_set_region_hands_the_recogniser_the_name_as_it_reads_it(client):
    # A known name padded to a megabyte: the recogniser's fall-back warning,
    # which the server log shows and which stays in memory, names it short.
    with pytest.warns(UserWarning) as warned:
        r = client.put("/api/region", json={"region": "Ja_pan" + "_" * 1_000_000})
    assert r.json()["current_region"] == "univ"
    assert [str(w.message)[:33] for w in warned] == ["[OCR-V17] Region 'japan' (resolve"]
    assert max(len(str(w.message)) for w in warned) < 300


@pytest.mark.parametrize(
    "body, status, detail",
    [
        ({}, 400, "Missing 'region' field"),
        ({"region": None}, 400, "Missing 'region' field"),
        ({"region": ""}, 400, "Missing 'region' field"),
        ({"region": 0}, 400, "Missing 'region' field"),
        ({"region": "korea", "unloaded": True}, 503, "OCR model not loaded"),
        ({"region": "atlantis"}, 400, UNKNOWN.format("atlantis")),
        ({"region": "../../etc"}, 400, UNKNOWN.format("../../etc")),
        ({"region": 5}, 400, UNKNOWN.format("5")),
        ({"region": ["korea"]}, 400, UNKNOWN.format("['korea']")),
        ({"region": "é" * 100_000}, 400, UNKNOWN.format("é" * 64)),
    ],
)
def test_set_region_refusals(client, body, status, detail):
    if body.pop("unloaded", False):
        m.state.ocr = None
    before = len(m.state.log_queue)
    r = client.put("/api/region", json=body)
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert m.state.default_region == "univ" and len(m.state.log_queue) == before


def test_set_region_while_a_region_recogniser_is_built(client):
    # A worker holds the cache lock for a whole build: the switch of the
    # shared recogniser does not wait for it.
    held, release = threading.Event(), threading.Event()

    def build():
        with m._ocr_cache_lock:
            held.set()
            release.wait(5)

    worker = threading.Thread(target=build)
    worker.start()
    try:
        assert held.wait(5)
        r = client.put("/api/region", json={"region": "korea"})
        assert m._ocr_cache_lock.locked()  # answered while the build still runs
    finally:
        release.set()
        worker.join(5)
    assert r.json()["current_region"] == "korea"


def test_a_region_change_given_up_in_line_never_happens_nor_holds_up_the_next(client, monkeypatch):
    # The change waits on the event loop behind a reading; its request ends
    # meanwhile (as when the server stops), and the next change goes at once.
    reading, go_on = threading.Event(), threading.Event()
    read = kestrova_anpr.kestrova_anpr_from_cv2

    def slow_read(*args):
        reading.set()
        go_on.wait(10)
        return read(*args)

    monkeypatch.setattr(kestrova_anpr, "kestrova_anpr_from_cv2", slow_read)

    async def scene():
        loop = asyncio.get_running_loop()
        first = loop.run_in_executor(None, m.process_image, image_bytes())
        assert await loop.run_in_executor(None, reading.wait, 10)
        transport = httpx.ASGITransport(app=client.app)
        async with httpx.AsyncClient(transport=transport, base_url=LOOPBACK) as http:
            given_up = asyncio.create_task(http.put("/api/region", json={"region": "korea"}))
            await asyncio.sleep(0.2)
            given_up.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await given_up
            go_on.set()
            await first
            return await asyncio.wait_for(http.put("/api/region", json={"region": "eu"}), 5)

    try:
        answer = asyncio.run(scene())
    finally:
        go_on.set()
    assert answer.json() == {"success": True, "previous_region": "univ", "current_region": "eu"}


def test_set_region_failure_of_the_recogniser(client, monkeypatch):
    class Broken:
        current_region = "univ"

        def set_region(self, region):
            raise RuntimeError("Not initialized")

    m.state.ocr = Broken()
    r = client.put("/api/region", json={"region": "korea"})
    assert r.status_code == 400
    assert r.json() == {"detail": "Failed to set region 'korea': Not initialized"}


@pytest.mark.parametrize("path", ["/api/region", "/api/mmc/backend", "/api/models"])
@pytest.mark.parametrize(
    "content, detail",
    [
        (b"region=korea", "Request body is not valid JSON"),
        (b"", "Request body is not valid JSON"),
        (b'{"region": "\xff"}', "Request body is not valid UTF-8"),
        (b"[" * 100000, "Request body is nested too deep (limit 64 levels)"),
        (b"[]", "Request body must be a JSON object"),
        (b'"korea"', "Request body must be a JSON object"),
        (b"null", "Request body must be a JSON object"),
    ],
)
def test_settings_body_that_is_no_json_object(client, path, content, detail):
    before = (m.state.default_region, m.state.mmc_backend, dict(m.state.config["models"]))
    r = client.put(path, content=content, headers={"content-type": "application/json"})
    assert (r.status_code, r.json()) == (400, {"detail": detail})
    assert (m.state.default_region, m.state.mmc_backend, m.state.config["models"]) == before


# -- models -------------------------------------------------------------------


def test_model_change_succeeds_and_resets_the_region(client):
    client.put("/api/region", json={"region": "korea"})
    r = client.put("/api/models", json={"ocr_model": "int8"})
    assert r.json() == {"success": True, "detector_model": "640p_fp32", "ocr_model": "int8"}
    assert m.state.config["models"]["ocr_model"] == "int8"
    assert "Reloading models: det=640p_fp32, ocr=int8..." in messages()
    assert m.state.default_region == "univ" and m.state.model_reload_in_progress is False
    assert client.put("/api/models", json={"detector_model": None, "ocr_model": ""}).json() == {
        "detail": "Provide 'detector_model' and/or 'ocr_model'"
    }


def test_model_change_failure_reverts(client, monkeypatch):
    # A model the package knows whose file cannot be had.
    from kestrova_anpr import kestrova_anpr_d_v17 as dv

    real_getter = dv.download_anpr_detector_v17_model
    monkeypatch.setattr(
        dv,
        "download_anpr_detector_v17_model",
        lambda name: "/nonexistent.dat" if name == "320p_fp32" else real_getter(name),
    )
    old_detector = m.state.detector
    r = client.put("/api/models", json={"detector_model": "320p_fp32"})
    assert (r.status_code, r.json()) == (
        500,
        {"detail": "Model reload failed -- reverted to previous models"},
    )
    assert m.state.config["models"]["detector_model"] == "640p_fp32"
    assert m.state.detector is not None and m.state.detector is not old_detector
    assert m.state.ocr is not None and m.state.model_reload_in_progress is False
    assert m.state.model_reload_lock.acquire(blocking=False)
    m.state.model_reload_lock.release()


@pytest.mark.parametrize(
    "body, detail",
    [
        ({"detector_model": "nonexistent"}, "detector_model must be one of: 320p_fp32, 640p_fp32"),
        ({"detector_model": "../../x"}, "detector_model must be one of: 320p_fp32, 640p_fp32"),
        ({"detector_model": "x\nFAKE"}, "detector_model must be one of: 320p_fp32, 640p_fp32"),
        (
            {"detector_model": 5, "ocr_model": "int8"},
            "detector_model must be one of: 320p_fp32, 640p_fp32",
        ),
        ({"detector_model": ["640p_fp32"]}, "detector_model must be one of: 320p_fp32, 640p_fp32"),
        (
            {"detector_model": "640p_fp32", "ocr_model": "fp16"},
            "ocr_model must be one of: fp32, int8",
        ),
        ({"ocr_model": "FP32"}, "ocr_model must be one of: fp32, int8"),
    ],
)
def test_model_change_to_an_unknown_name_unloads_nothing(client, monkeypatch, body, detail):
    loads = []
    monkeypatch.setattr(m, "init_models", lambda cfg: loads.append(cfg) or True)
    detector, ocr = m.state.detector, m.state.ocr
    r = client.put("/api/models", json=body)
    assert (r.status_code, r.json()) == (400, {"detail": detail})
    assert loads == [] and (m.state.detector, m.state.ocr) == (detector, ocr)
    assert m.state.config["models"]["detector_model"] == "640p_fp32"
    assert m.state.config["models"]["ocr_model"] == "fp32"
    assert not [e for e in messages() if e.startswith("Reloading models")]


def test_reverted_change_drops_recognisers_built_from_the_new_model(client, monkeypatch):
    # A recognition for another region builds its recogniser under the cache
    # lock from the names configured at that moment: one is still being
    # built from the new names when the failed load reverts them.
    real, building, done = m.init_models, threading.Event(), []

    def build_from_new_names():
        with m._ocr_cache_lock:
            building.set()
            time.sleep(0.3)
            m.state.ocr_cache["korea"] = m.state.config["models"]["ocr_model"]

    def init_models(cfg):
        if done:
            return real(cfg)
        done.append(threading.Thread(target=build_from_new_names))
        done[0].start()
        assert building.wait(5)
        return False

    monkeypatch.setattr(m, "init_models", init_models)
    r = client.put("/api/models", json={"ocr_model": "int8"})
    done[0].join(5)
    assert r.status_code == 500
    assert list(m.state.ocr_cache.items()) == [("univ", m.state.ocr)]


def test_model_change_unexpected_error(client, monkeypatch):
    loads = []

    def init_models(cfg):
        loads.append(dict(cfg["models"]))
        if len(loads) == 1:
            raise OSError("disk gone")
        raise RuntimeError("again")

    monkeypatch.setattr(m, "init_models", init_models)
    r = client.put("/api/models", json={"ocr_model": "int8"})
    assert (r.status_code, r.json()) == (500, {"detail": "Model reload error: disk gone"})
    assert [load["ocr_model"] for load in loads] == ["int8", "fp32"]
    assert m.state.model_reload_in_progress is False


def test_slow_model_change_leaves_the_loop_free(client, monkeypatch):
    entered, release = threading.Event(), threading.Event()
    real = m.init_models

    def slow(cfg):
        entered.set()
        release.wait(10)
        return real(cfg)

    monkeypatch.setattr(m, "init_models", slow)
    result = {}
    t = threading.Thread(
        target=lambda: result.update(r=client.put("/api/models", json={"ocr_model": "fp32"}))
    )
    t.start()
    try:
        assert entered.wait(10)
        assert client.get("/api/logs?limit=1").status_code == 200
        with event_stream(client) as events:
            assert next(events) == "event: connected\ndata: {}\n\n"
        assert client.get("/api/health").json()["models_loaded"] is False
        assert m.state.model_reload_in_progress is True
    finally:
        release.set()
        t.join(30)
    assert result["r"].status_code == 200


# -- make/model/colour --------------------------------------------------------


def test_mmc_status_cloud(client, monkeypatch):
    queried = []

    def usage():
        queried.append(threading.current_thread() is threading.main_thread())
        m.state.mmc_calls_today, m.state.mmc_daily_limit = 3, 0
        return {}

    monkeypatch.setattr(m, "_query_mmc_usage", usage)
    body = client.get("/api/mmc/status").json()
    assert body == {
        "available": False,
        "backend": "cloud",
        "usage": "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for "
        "local-only detection.",
        "quota_exhausted": False,
        "mmc_calls_today": 3,
        "mmc_daily_limit": 0,
        "mmc_remaining": 0,
    }
    m.state.mmc_quota_exhausted = True
    assert client.get("/api/mmc/status").json()["message"] == (
        "MMC daily quota exhausted. Quota resets daily."
    )
    assert queried == [False, False]


def test_mmc_switch_and_status_local(client, monkeypatch, tmp_path):
    # No local back-end in the package: its set-up fails at once, offline.
    monkeypatch.setattr(kestrova_anpr, "kt_anpr_mmc_local", None, raising=False)
    saved = []
    monkeypatch.setattr(
        "kestrova_anpr.kestrova_anpr_server_config.save_config",
        lambda cfg, config_path=None: saved.append(cfg),
    )
    r = client.put("/api/mmc/backend", json={"backend": "LOCAL"})
    assert r.json() == {"success": False, "backend": "local", "available": False}
    assert m.state.config["mmc"]["backend"] == "local" and saved == []
    assert client.get("/api/mmc/status").json() == {
        "available": False,
        "backend": "local",
        "usage": "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only "
        "detection.",
        "local_server_url": "",
        "local_model": "qwen3-vl-2b",
    }

    class Local:
        server_url = "http://127.0.0.1:9"

    def init_mmc(cfg, creds):
        seen.append(creds)
        m.state.mmc_backend = cfg["mmc"]["backend"]
        m.state.mmc = Local()

    # The cloud credentials come from the environment, also when no model
    # load has recorded them yet.
    seen, m.state.mmc_user_id = [], ""
    monkeypatch.setenv("ANPR_MMC_USER_ID", "u")
    monkeypatch.setenv("ANPR_MMC_SIGNATURE", "s")
    monkeypatch.setattr(m, "_init_mmc", init_mmc)
    r = client.put("/api/mmc/backend", json={"backend": "local"})
    assert r.json() == {"success": True, "backend": "local", "available": True}
    assert seen == [{"username": "u", "signature": "s"}]
    assert saved == [m.state.config]
    assert client.get("/api/mmc/status").json()["local_server_url"] == "http://127.0.0.1:9"


@pytest.mark.parametrize("body", [{"backend": " local"}, {}, {"backend": 5}])
def test_mmc_switch_refusals(client, body):
    r = client.put("/api/mmc/backend", json=body)
    assert (r.status_code, r.json()) == (400, {"detail": "backend must be 'cloud' or 'local'"})
    assert m.state.config["mmc"]["backend"] == "cloud"


# -- logs and live events -----------------------------------------------------


@pytest.mark.parametrize(
    "limit, count", [(None, 100), (0, 1), (-5, 1), (1, 1), (500, 500), (100000, 500)]
)
def test_logs_limits(client, limit, count):
    for i in range(600):
        m.add_log(f"line {i}")
    url = "/api/logs" if limit is None else f"/api/logs?limit={limit}"
    body = client.get(url).json()
    assert [e["message"] for e in body] == [f"line {i}" for i in range(600 - count, 600)]


def test_logs_empty_and_invalid(client):
    m.state.log_queue.clear()
    assert client.get("/api/logs").json() == []
    assert client.get("/api/logs?limit=x").status_code == 422


@contextlib.contextmanager
def event_stream(client):
    """The live-event stream's chunks as an iterator of single events."""
    with client.stream("GET", "/api/events") as r:
        assert r.headers["content-type"].startswith("text/event-stream")
        assert r.headers["cache-control"] == "no-cache"
        assert r.headers["x-accel-buffering"] == "no"
        yield (event + "\n\n" for chunk in r.iter_text() for event in chunk.split("\n\n") if event)


def wait_until(test, seconds=5):
    deadline = time.time() + seconds
    while not test() and time.time() < deadline:
        time.sleep(0.05)
    return test()


def test_live_events(client):
    with event_stream(client) as events:
        assert next(events) == "event: connected\ndata: {}\n\n"
        assert len(m._sse_subscribers) == 1
        m.add_log("é", "warning")
        entry = m.state.log_queue[-1]
        assert next(events) == (
            f'data: {{"timestamp": "{entry["timestamp"]}", '
            f'"full_timestamp": "{entry["full_timestamp"]}", '
            '"message": "\\u00e9", "level": "warning"}\n\n'
        )
        # A stream that falls behind keeps the newest 100 entries, in order
        # (filled in one step, so no drain can come in between).
        m._sse_subscribers[0].extend([{"n": i} for i in range(150)])
        assert [next(events) for _ in range(100)] == [
            f'data: {{"n": {i}}}\n\n' for i in range(50, 150)
        ]
        m._sse_subscribers[0].append(
            {"level": "alert", "alert": {"plate": "AB"}, "detection_id": 7}
        )
        assert next(events) == (
            'data: {"level": "alert", "alert": {"plate": "AB"}, "detection_id": 7}\n\n'
        )
    assert wait_until(lambda: m._sse_subscribers == [])


def test_closing_one_stream_keeps_the_other(client):
    other = m.deque(maxlen=100)
    m._sse_subscribers.append(other)
    with event_stream(client) as events:
        next(events)
        assert len(m._sse_subscribers) == 2
    assert wait_until(lambda: len(m._sse_subscribers) == 1)
    assert m._sse_subscribers[0] is other


# -- threads and configuration ------------------------------------------------


def test_thread_resize(client):
    assert client.get("/api/threads").json() == {"threads": 4, "active": 0}
    for count, previous in ((8, 4), (16, 8), (1, 16), (32, 1)):
        assert client.put(f"/api/threads?count={count}").json() == {
            "threads": count,
            "previous": previous,
        }
        assert m.state.log_queue[-1]["message"] == f"Thread pool resized: {previous} -> {count}"
    assert m.executor._max_workers == 32 and m.state.config["server"]["threads"] == 32
    assert client.get("/api/health").json()["threads"] == 32
    for count in (0, 33):
        r = client.put(f"/api/threads?count={count}")
        assert (r.status_code, r.json()) == (
            400,
            {"detail": "Thread count must be between 1 and 32"},
        )
    assert client.put("/api/threads").status_code == 422


def test_thread_resize_waits_for_queued_work(client):
    m.executor.shutdown()
    m.executor = m.ThreadPoolExecutor(max_workers=1)
    done = [m.executor.submit(time.sleep, 0.3) for _ in range(3)]
    r = client.put("/api/threads?count=2")
    assert r.status_code == 200 and all(f.done() for f in done)


def test_config_masks_secrets_at_every_depth(client, tmp_path):
    cfg = m.state.config
    cfg["mmc"]["api_key"] = "k"
    cfg["mmc"]["local"]["Secret_Token"] = "t"
    cfg["server"]["api_password"] = "p"
    cfg["extra"] = {"items": [{"signature": "s", "name": "n"}]}
    body = client.get("/api/config").json()
    assert list(body) == list(cfg)
    assert body["mmc"]["api_secret"] == body["mmc"]["api_key"] == "***"
    assert body["mmc"]["local"]["Secret_Token"] == "***"
    assert body["mmc"]["local"]["model_path"] == cfg["mmc"]["local"]["model_path"]
    assert body["server"]["api_password"] == "***" and body["server"]["port"] == 8000
    assert body["extra"] == {"items": [{"signature": "***", "name": "n"}]}
    assert cfg["mmc"]["api_key"] == "k"  # the state keeps its values


@pytest.mark.parametrize(
    "file_text, env, shown",
    [
        (
            "models: {confidence: .nan}\nmmc: {local: {mmc_expand: .inf}}\nextra: [-.inf, 1.5]\n",
            None,
            {"confidence": "NaN", "mmc_expand": "Infinity", "extra": ["-Infinity", 1.5]},
        ),
        ("", "nan", {"confidence": "NaN", "mmc_expand": 12.0, "extra": None}),
        ("", "-inf", {"confidence": "-Infinity", "mmc_expand": 12.0, "extra": None}),
    ],
)
def test_config_with_numbers_json_cannot_carry(
    fresh_server, tmp_path, monkeypatch, file_text, env, shown
):
    path = tmp_path / "server_config.yaml"
    path.write_text(file_text)
    monkeypatch.delenv("ANPR_CONFIDENCE", raising=False)
    if env is not None:
        monkeypatch.setenv("ANPR_CONFIDENCE", env)
    cfg = m.load_config(path)
    cfg["health"]["enabled"] = False
    with serve(cfg) as c:
        r = c.get("/api/config")
    assert r.status_code == 200
    body = r.json()
    assert body["models"]["confidence"] == shown["confidence"]
    assert body["mmc"]["local"]["mmc_expand"] == shown["mmc_expand"]
    assert body.get("extra") == shown["extra"]
    assert str(m.state.config["models"]["confidence"]) in ("nan", "inf", "-inf")  # kept as read


def test_entry_that_is_not_json_ends_only_its_stream(client):
    other = m.deque(maxlen=100)
    m._sse_subscribers.append(other)
    with pytest.raises(TypeError):
        with event_stream(client) as events:
            next(events)
            m.add_log(object())
            next(events)
    assert m._sse_subscribers == [other] and len(other) == 1

"""A real server whose make/model/colour back-end (a loopback stand-in for
the local one) answers slowly, or whose reading of the plates is slowed: the
shared recogniser is held only while it reads, and region changes waiting
for it hold no thread that other routes need."""

import threading
import time
from pathlib import Path

import httpx
import pytest

from support import demo_store, server_child
from support.daemon_env import free_port
from support.mmc_fakes import SlowChat

SLOW = Path(__file__).resolve().parents[2] / "support" / "slow_recognition"
SCENE = (demo_store.SAMPLES / "eu.jpg").read_bytes()
DELAY = 12  # seconds the back-end, or the slowed reading, takes
BOUND = 3  # seconds any answer below may take; all used to wait for DELAY
WAITING_SWITCHES = 32  # more than the event loop's default thread pool ever has
READS = ("/api/history", "/api/stats", "/api/watchlist")


@pytest.fixture
def server(tmp_path, monkeypatch):
    """A server over the demo models with the stand-in as its local back-end;
    its library reading slowed while the file `slow` exists."""
    home = tmp_path / "anpr_home"
    demo_store.lay_demo_store(home)
    back_end = SlowChat(DELAY)
    config = home / "server" / "server_config.yaml"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(
        f"mmc:\n  enabled: true\n  backend: local\n  local:\n    server_url: {back_end.base}\n"
    )
    slow = tmp_path / "slow"
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(home))
    monkeypatch.setenv("KANPR_TEST_SLOW_FLAG", str(slow))
    monkeypatch.setenv("KANPR_TEST_SLOW_STEP", "reading")
    monkeypatch.setenv("KANPR_TEST_SLOW_SECONDS", str(DELAY))
    monkeypatch.delenv("KESTROVA_VERBOSE", raising=False)
    monkeypatch.syspath_prepend(str(SLOW))
    port = free_port()
    try:
        child = server_child.spawn(port)
    except BaseException:
        back_end.close()
        raise
    http = httpx.Client(base_url=f"http://127.0.0.1:{port}", trust_env=False, timeout=120)
    background = []
    try:
        # Both recognisers loaded and warm before anything is timed.
        for region in (None, "eup"):
            recognise(http, region=region)
        yield http, back_end, slow, background
    finally:
        back_end.released.set()
        for thread in background:
            thread.join(120)
        server_child.end(child)
        http.close()
        back_end.close()


def recognise(http, path="/api/anpr", region=None):
    data = {"region": region} if region else {}
    answer = http.post(path, files={"image": ("eu.jpg", SCENE, "image/jpeg")}, data=data)
    assert answer.status_code == 200, answer.text
    return answer.json()


def in_background(background, work):
    """Runs `work` on a thread of the test; its answer (or error) in the list returned."""
    out = []

    def run():
        try:
            out.append(work())
        except Exception as e:  # noqa: BLE001 - reported by the test
            out.append(e)

    thread = threading.Thread(target=run)
    background.append(thread)
    thread.start()
    return out


def timed(work):
    t0 = time.monotonic()
    work()
    return round(time.monotonic() - t0, 1)


def timings(background, works):
    """Runs the works side by side on threads of the test: name -> seconds each took."""
    started = {name: in_background(background, lambda w=w: timed(w)) for name, w in works.items()}
    for thread in background[-len(works) :]:
        thread.join(120)
    return {name: out[0] for name, out in started.items()}


def too_slow(took):
    """The answers of `took` (name -> seconds, or the error) that missed BOUND."""
    return {name: t for name, t in took.items() if not (isinstance(t, float) and t <= BOUND)}


def wait_until(condition):
    deadline = time.monotonic() + DELAY
    while not condition():
        assert time.monotonic() < deadline, "the slow step never began"
        time.sleep(0.05)


def put_region(http, region):
    answer = http.put("/api/region", json={"region": region})
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_enrichment_holds_no_region_change_nor_plain_recognition(server):
    http, back_end, _, background = server
    enriched = in_background(background, lambda: recognise(http, "/api/anpr/mmc"))
    assert back_end.asked.wait(DELAY), "the back-end was never asked"
    # The change first, then the recognitions while it may still be waiting.
    switch = in_background(background, lambda: timed(lambda: put_region(http, "korea")))
    time.sleep(0.5)
    took = timings(
        background,
        {
            "recognition naming eup": lambda: recognise(http, region="eup"),
            "recognition naming none": lambda: recognise(http),
        },
    )
    background[1].join(60)
    took["region change"] = switch[0]
    assert too_slow(took) == {}, took
    assert http.get("/api/region").json()["default_region"] == "korea"
    back_end.released.set()
    background[0].join(60)
    assert enriched[0]["results"][0]["mmc_make"] == "Volvo"


def test_region_changes_waiting_for_a_reading_hold_no_thread_of_other_routes(server):
    http, _, slow, background = server
    slow.touch()
    in_background(background, lambda: recognise(http))
    wait_until(Path(f"{slow}.slowed").exists)
    slow.unlink()  # only the one reading is slow
    switches = [
        in_background(background, lambda: put_region(http, "korea"))
        for _ in range(WAITING_SWITCHES)
    ]
    time.sleep(1.0)  # every switch is in line behind the reading
    works = {path: lambda p=path: http.get(p).raise_for_status() for path in READS}
    works["recognition naming eup"] = lambda: recognise(http, region="eup")
    took = timings(background, works)
    assert too_slow(took) == {}, took
    assert not any(switches), "the switches went before the reading they wait for"
    for thread in background:
        thread.join(60)
    assert [s[0]["current_region"] for s in switches] == ["korea"] * WAITING_SWITCHES

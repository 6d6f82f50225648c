"""Status, health, make/model/colour and region reports against a loopback
stand-in of the server: every line, defaults and failure lines."""

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon

HEALTH = {
    "status": "ok",
    "version": "4.0.0",
    "sdk_version": "4.0.0",
    "detector_version": "v17",
    "ocr_version": "v17",
    "region": "univ",
    "threads": 4,
    "requests_served": 12,
    "errors": 1,
    "uptime": 5400,
    "mmc_available": True,
    "health_check": {"healthy": True, "memory_mb": 812.46},
}
CLOUD = {
    "available": True,
    "backend": "cloud",
    "mmc_calls_today": 3,
    "mmc_daily_limit": 100,
    "mmc_remaining": 97,
}
DETAILED = "/api/health?detailed=true"


@pytest.fixture
def status_of(stand_in, run_main, monkeypatch):
    """Runs `server status` for a configured server at the stand-in."""
    monkeypatch.setattr(daemon, "get_installed_version", lambda: "4.0.0")

    def run(health=None, mmc=None, running=True):
        monkeypatch.setattr(
            daemon,
            "get_status",
            lambda: {
                "running": running,
                "pid": 42 if running else None,
                "host": "127.0.0.1",
                "port": stand_in.port,
                "url": stand_in.base,
            },
        )
        if health is not None:
            stand_in.routes[DETAILED] = health
        if mmc is not None:
            stand_in.routes["/api/mmc/status"] = mmc
        result = run_main("server", "status")
        assert result.code == 0
        return result.out.splitlines()

    return run


def test_status_of_a_running_server_line_by_line(status_of, stand_in):
    assert status_of(HEALTH, CLOUD) == [
        "Server running (PID: 42)",
        f"  URL: {stand_in.base}",
        "  Version:  4.0.0",
        "  Detector: v17 (4.0.0)",
        "  OCR:      v17",
        "  Region:   univ",
        "  Threads:  4",
        "  Requests: 12",
        "  Errors:   1",
        "  Uptime:   1.5h",
        "  Health:   OK",
        "  Memory:   812 MB",
        "  MMC:      Available (3/100 today, 97 remaining)",
    ]
    assert all(
        "X-KT-ANPR-Token" not in r.headers and "X-Kt-Anpr-Token" not in r.headers
        for r in stand_in.requests
    )


@pytest.mark.parametrize(
    "uptime, shown",
    [
        (0, "0s"),
        (59.7, "60s"),
        (60, "1m"),
        (89, "1m"),
        (90, "2m"),
        (150, "2m"),
        (3599, "60m"),
        (3600, "1.0h"),
        (5400, "1.5h"),
    ],
)
def test_uptime_forms(status_of, uptime, shown):
    assert status_of(dict(HEALTH, uptime=uptime), CLOUD)[9] == "  Uptime:   " + shown


def test_status_public_answer_local_backend_and_mismatch(status_of):
    public = {"server_id": "kestrova-anpr", "status": "ok", "version": "3.9.0", "uptime": 10.0}
    assert status_of(public)[2:] == [
        "  Version:  3.9.0",
        "  Detector: ? (?)",
        "  OCR:      ?",
        "  Region:   ?",
        "  Threads:  ?",
        "  Requests: 0",
        "  Errors:   0",
        "  Uptime:   10s",
        "  MMC:      Unavailable",
        "",
        "  WARNING: Version mismatch!",
        "    Running server:    3.9.0",
        "    Installed package: 4.0.0",
        "    Run: kt-anpr server upgrade",
    ]
    local = dict(HEALTH, health_check={"healthy": False, "memory_mb": 0})
    del local["mmc_available"]
    local["mmc_enabled"] = True
    assert status_of(local, {"available": True, "backend": "local"})[10:] == [
        "  Health:   UNHEALTHY",
        "  MMC:      Error - unknown",
    ]


def test_status_failures(status_of, stand_in):
    assert status_of(running=False) == [
        "Server is not running",
        "  Installed version: 4.0.0",
        "  Start with: kt-anpr server start --daemon",
    ]
    # No health answer: the two first lines only; a failing quota probe.
    assert status_of() == ["Server running (PID: 42)", f"  URL: {stand_in.base}"]
    assert status_of(HEALTH, (500, {"detail": "x"}))[-1] == "  MMC:      Available (quota unknown)"
    assert status_of(dict(HEALTH, uptime="soon"))[-1] == "  Errors:   1"


def run_client(run_main, stand_in, *argv, code=0):
    result = run_main("server", *argv, "--port", str(stand_in.port))
    assert result.code == code
    return result.out.splitlines()


def test_health_lines(run_main, stand_in):
    stand_in.routes[DETAILED] = HEALTH
    assert run_client(run_main, stand_in, "health") == [
        "Status:    ok",
        "Version:   4.0.0",
        "SDK:       4.0.0",
        "Detector:  v17",
        "OCR:       v17",
        "Region:    univ",
        "Threads:   4",
        "Requests:  12",
        "Errors:    1",
        "Uptime:    1.5h",
        "Healthy:   Yes",
        "Memory:    812 MB",
        "MMC:       Available",
    ]
    stand_in.routes[DETAILED] = {"uptime": 90, "health_check": {"healthy": False}}
    assert run_client(run_main, stand_in, "health")[-3:] == [
        "Uptime:    2m",
        "Healthy:   No",
        "MMC:       Unavailable",
    ]
    stand_in.routes[DETAILED] = {"uptime": None}
    base = f"http://127.0.0.1:{stand_in.port}"
    out = run_client(run_main, stand_in, "health", code=1)
    assert out[-2] == "Errors:    0"
    assert (
        out[-1].startswith(f"Error: Could not reach server at {base} (") and "NoneType" in out[-1]
    )


@pytest.mark.parametrize(
    "answer, lines",
    [
        (
            CLOUD,
            [
                "MMC:       Available",
                "Usage:     3/100 today (97 remaining)",
                "Detect:    kt-anpr server detect car.jpg --mmc",
            ],
        ),
        (
            {"available": False, "backend": "cloud"},
            [
                "MMC:       Unavailable",
                "Usage:     0/0 today (0 remaining)",
                "Note:      MMC requires internet. Restart server when online.",
            ],
        ),
        (
            {"available": True, "backend": "local"},
            ["MMC:       Available", "Detect:    kt-anpr server detect car.jpg --mmc"],
        ),
    ],
)
def test_mmc_lines(run_main, stand_in, answer, lines):
    stand_in.routes["/api/mmc/status"] = answer
    assert run_client(run_main, stand_in, "mmc") == lines


def test_mmc_refused_and_nothing_listening(run_main, stand_in):
    """A failed query exits 1, as `server detect` does: scripts can tell."""
    stand_in.routes["/api/mmc/status"] = (401, {"detail": "token"})
    assert run_client(run_main, stand_in, "mmc", code=1) == [
        f"Error: Could not reach server at http://127.0.0.1:{stand_in.port} "
        "(HTTP Error 401: Unauthorized)"
    ]
    stand_in.server.close()
    out = run_client(run_main, stand_in, "health", code=1)
    assert out == [
        f"Error: Could not reach server at http://127.0.0.1:{stand_in.port} "
        "(<urlopen error [Errno 111] Connection refused>)"
    ]


GROUPS = [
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


@pytest.mark.parametrize(
    "setting, catalog, lines",
    [
        (
            {"default_region": "univ", "active_region": "univ"},
            {"internal_groups": GROUPS},
            ["Region:    univ", "Available: " + ", ".join(GROUPS) + ", + 80 country codes"],
        ),
        (
            {"default_region": "kr", "active_region": "korea"},
            {"internal_groups": []},
            ["Region:    kr", "Active:    korea"],
        ),
        (
            {},
            (500, {"detail": "x"}),
            [
                "Region:    ?",
                "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, "
                "china, japan, + country codes",
            ],
        ),
        (
            {"default_region": "eu"},
            {"internal_groups": ["eu", 7]},
            [
                "Region:    eu",
                "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, "
                "china, japan, + country codes",
            ],
        ),
    ],
)
def test_region_show(run_main, stand_in, setting, catalog, lines):
    stand_in.routes["/api/region"] = setting
    stand_in.routes["/api/regions"] = catalog
    assert run_client(run_main, stand_in, "region") == lines
    assert run_client(run_main, stand_in, "region", "") == lines


def test_region_change_refusal_and_no_server(run_main, stand_in):
    stand_in.routes["/api/region"] = {
        "success": True,
        "previous_region": "univ",
        "current_region": "korea",
    }
    assert run_client(run_main, stand_in, "region", "kr") == ["Region changed: univ → korea"]
    request = stand_in.requests[-1]
    assert (request.method, request.body) == ("PUT", b'{"region": "kr"}')
    # A change that did not happen ends the program with status 1.
    stand_in.routes["/api/region"] = {"success": False}
    assert run_client(run_main, stand_in, "region", "kr", code=1) == ["Failed: {'success': False}"]
    stand_in.routes["/api/region"] = (503, {"detail": "no model"})
    assert run_client(run_main, stand_in, "region", "kr", code=1) == [
        "Error: HTTP Error 503: Service Unavailable"
    ]
    stand_in.routes["/api/region"] = (400, {"detail": "Unknown region 'eurpoe'"})
    assert run_client(run_main, stand_in, "region", "eurpoe", code=1) == [
        "Error: HTTP Error 400: Bad Request"
    ]
    stand_in.server.close()
    assert run_client(run_main, stand_in, "region", "kr", code=1) == [
        "Error: <urlopen error [Errno 111] Connection refused>"
    ]
    assert run_client(run_main, stand_in, "region") == [
        f"Error: Could not reach server at http://127.0.0.1:{stand_in.port} "
        "(<urlopen error [Errno 111] Connection refused>)"
    ]

"""`kt-anpr server` end to end against real servers of this system on a free
loopback port, with the test models in a temporary home."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

from kestrova_anpr import _version
from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import health

SAMPLES = Path(__file__).resolve().parents[3] / "samples"


def get(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return json.loads(answer.read())


def lines(run_main, *argv):
    result = run_main(*argv)
    assert result.code == 0, result.out
    return result.out.splitlines()


def test_background_server_through_the_console(real_home, run_main, model_store):
    port, pid_file = real_home
    out = lines(run_main, "server", "start", "--daemon")
    pid = int(pid_file.read_text())
    assert out[0] == f"Starting server (PID: {pid})..."

    h = get(port, "/api/health?detailed=true")
    assert lines(run_main, "server", "status")[:9] == [
        f"Server running (PID: {pid})",
        f"  URL: http://127.0.0.1:{port}",
        f"  Version:  {_version.__version__}",
        f"  Detector: {h['detector_version']} ({h['sdk_version']})",
        f"  OCR:      {h['ocr_version']}",
        f"  Region:   {h['region']}",
        f"  Threads:  {h['threads']}",
        f"  Requests: {h['requests_served']}",
        f"  Errors:   {h['errors']}",
    ]

    table = lines(run_main, "server", "list")
    assert any(
        re.match(
            rf"  1\s+{pid}\s+{port}\s+{re.escape(_version.__version__)}\s.*\* \(current\)$", row
        )
        for row in table
    )

    token = lines(run_main, "server", "token")
    stored = (model_store.home / "server" / "api_token").read_text().strip()
    assert token[1] == f"Dashboard sign-in: http://127.0.0.1:{port}/login#t={stored}"

    log = (model_store.home / "server" / "logs" / "server.log").read_text().splitlines()
    assert lines(run_main, "server", "logs", "-n", "2") == log[-2:]

    address = ["--port", str(port)]
    assert lines(run_main, "server", "health", *address)[0] == "Status:    ok"
    assert lines(run_main, "server", "mmc", *address)[0].startswith("MMC:       ")
    region = lines(run_main, "server", "region", *address)
    before = get(port, "/api/region")["default_region"]
    assert region[0] == f"Region:    {before}"
    assert region[-1].startswith("Available: univ, ") and region[-1].endswith(
        ", + 80 country codes"
    )
    changed = lines(run_main, "server", "region", "kr", *address)
    now = get(port, "/api/region")["default_region"]
    assert changed == [f"Region changed: {before} → {now}"]
    refused = run_main("server", "region", "eurpoe", *address)
    assert (refused.code, refused.out) == (1, "Error: HTTP Error 400: Bad Request\n")
    assert get(port, "/api/region")["default_region"] == now

    found = lines(run_main, "server", "detect", str(SAMPLES / "kr.jpg"), "--region", "kr", *address)
    assert re.fullmatch(r"  kr\.jpg: (\d+ plate\(s\)|\(no plates\))  \[\d+\.\d\ds\]", found[0])

    restarted = lines(run_main, "server", "restart")
    assert restarted[0] == f"Server stopped (PID: {pid}, port {port})"
    new = int(pid_file.read_text())
    assert new != pid and daemon.get_status()["pid"] == new
    assert lines(run_main, "server", "stop") == [f"Server stopped (PID: {new}, port {port})"]
    assert lines(run_main, "server", "status") == [
        "Server is not running",
        f"  Installed version: {_version.__version__}",
        "  Start with: kt-anpr server start --daemon",
    ]


def test_foreground_server_in_a_child_console(real_home):
    port, _ = real_home
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "from kestrova_anpr.kestrova_anpr_cli import main; main()",
            "server",
            "start",
            "--port",
            str(port),
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        deadline = time.time() + 60
        while health(port) is None:
            assert child.poll() is None, "the foreground server ended early"
            assert time.time() < deadline, "the foreground server did not answer"
            time.sleep(0.1)
        assert health(port)["server_id"] == "kestrova-anpr"
        os.killpg(child.pid, signal.SIGINT)
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()

"""The health route of a real server child keeps answering while large
history exports and a batch deletion run on a history of many rows."""

import json
import sqlite3
import threading
import time

import httpx
from kestrova_anpr.kestrova_anpr_server_db import ANPRDatabase

from kestrova_anpr import kestrova_anpr_server_daemon as daemon

ROWS = 60000


def fill_history(path, rows):
    db = ANPRDatabase(path)
    db.add_watchlist("AB12", "watched")
    with sqlite3.connect(path) as conn:
        conn.executemany(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, "
            "processing_time, detector_time, ocr_time, success) VALUES (?, 1, ?, '[97.5]', "
            "'[[10, 20, 110, 60]]', 0.1, 0.05, 0.05, 1)",
            [(f"2026-01-01T00:00:00.{i:06d}", json.dumps([f"AB{i}"])) for i in range(rows)],
        )


def test_health_answers_while_exports_and_a_batch_deletion_run(real_home, model_store, capsys):
    port, pid_file = real_home
    fill_history(model_store.home / "server" / "server_history.db", ROWS)
    assert daemon.start_server(daemon=True) is True
    base = f"http://127.0.0.1:{port}"
    answers = {}

    def load(name, method, path, **kwargs):
        with httpx.Client(base_url=base, timeout=300) as client:
            answers[name] = client.request(method, path, **kwargs)

    jobs = [
        threading.Thread(target=load, args=args, kwargs=kwargs)
        for args, kwargs in [
            (("csv", "GET", "/api/history/export/csv"), {}),
            (("json", "GET", "/api/history/export/json"), {}),
            (
                ("delete", "POST", "/api/history/batch-delete"),
                {"json": {"ids": list(range(1, 10001))}},
            ),
        ]
    ]
    waits = []
    with httpx.Client(base_url=base, timeout=60) as health:
        for job in jobs:
            job.start()
        while any(job.is_alive() for job in jobs):
            started = time.monotonic()
            assert health.get("/api/health").status_code == 200
            waits.append(time.monotonic() - started)
            time.sleep(0.02)
    for job in jobs:
        job.join()
    assert answers["delete"].json() == {"deleted": 10000}
    # Each export saw the history before or after the deletion.
    assert answers["csv"].text.count("\r\n") - 1 in (ROWS, ROWS - 10000)
    assert len(answers["json"].json()) in (ROWS, ROWS - 10000)
    assert len(waits) > 5 and max(waits) < 1.0, sorted(waits)[-5:]

"""A server whose files cannot grow past a size limit (as on a full disk):
what it answers always agrees with what it stored, and the write routes that
cannot store answer a JSON 503 naming the problem."""

import errno
import io
import json
import os
import resource
import sqlite3
import threading
import types
import urllib.request

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_server_app as m
from kestrova_anpr import kestrova_anpr_server_db as db_module
from support import server_child
from support.daemon_env import free_port
from support.pictures import image_bytes
from support.server_app import serve

# Startup and a dozen detections fit; the history's journal then cannot grow,
# and neither can the full picture of NOISY.
FILE_LIMIT = 256 * 1024
DISK_IO = "Storage error: disk I/O error"
NOISY_AT = 3  # the recognition sent with the noisy picture


def noisy_picture():
    pixels = np.random.default_rng(1).integers(0, 255, (1200, 1600, 3), np.uint8)
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, "PNG")
    return buf.getvalue()


def call(port, method, path, body=None, content_type="application/json"):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}",
        data=body,
        method=method,
        headers={"Content-Type": content_type},
    )
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=60) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


class Child:
    """A server child whose output is collected through a pipe (a pipe, unlike
    a file, is not held to the size limit)."""

    def __init__(self, limit=None):
        self.port = free_port()
        read_end, write_end = os.pipe()
        self.output = []
        self.reader = threading.Thread(
            target=lambda: self.output.append(os.fdopen(read_end, "rb").read())
        )
        self.reader.start()
        limited = None
        if limit:

            def limited():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        try:
            self.process = server_child.spawn(self.port, output=write_end, preexec_fn=limited)
        finally:
            os.close(write_end)

    def end(self):
        server_child.end(self.process)
        self.reader.join(30)
        return b"".join(self.output).decode(errors="replace")


@pytest.fixture
def child(model_store):
    started = []

    def start(limit=None):
        started.append(Child(limit))
        return started[-1]

    yield start
    for c in started:
        if c.process.poll() is None:
            c.end()


def test_answers_agree_with_what_is_stored_when_the_disk_fills(child, model_store):
    limited = child(FILE_LIMIT)
    answered, failed = [], 0
    for i in range(60):
        body = noisy_picture() if i == NOISY_AT else image_bytes()
        status, answer = call(
            limited.port, "POST", "/api/anpr/binary", body, "application/octet-stream"
        )
        assert status == 200
        if answer["success"]:
            answered.append(answer["detection_id"])
            continue
        assert answer.get("detection_id") is None
        failed += 1
        if i > NOISY_AT:
            break
    # the noisy picture's file, then the journal, could not grow
    assert failed == 2 and len(answered) > NOISY_AT

    writes = [
        ("POST", "/api/watchlist", b'{"plate": "AB123", "label": "x"}'),
        ("DELETE", f"/api/history/{answered[0]}", None),
        ("POST", "/api/history/batch-delete", json.dumps({"ids": answered[:2]}).encode()),
    ]
    for method, path, body in writes:
        assert call(limited.port, method, path, body) == (503, {"detail": DISK_IO}), path
    status, rows = call(limited.port, "GET", "/api/history?limit=1000")
    assert status == 200 and sorted(r["id"] for r in rows) == sorted(answered)
    assert call(limited.port, "GET", "/api/health")[0] == 200
    output = limited.end()
    assert "Traceback" not in output

    again = child()
    status, rows = call(again.port, "GET", "/api/history?limit=1000")
    assert status == 200 and sorted(r["id"] for r in rows) == sorted(answered)
    for row in rows:
        assert (row["image_path"], row["thumbnail_path"]) == (
            f"{row['id']}_full.jpg",
            f"{row['id']}_thumb.jpg",
        )
    images = model_store.home / "server" / "results" / "images"
    expected = {f"{i}_{kind}.jpg" for i in answered for kind in ("full", "thumb", "crop_0")}
    assert {p.name for p in images.iterdir()} == expected
    # the history works on once there is room again
    assert call(again.port, "POST", "/api/watchlist", b'{"plate": "AB123"}')[0] == 200
    assert "Traceback" not in again.end()


def upload(field, content):
    body = (
        f'--b0undary\r\nContent-Disposition: form-data; name="{field}"; filename="a.jpg"\r\n'
        "Content-Type: image/jpeg\r\n\r\n"
    ).encode()
    return body + content + b"\r\n--b0undary--\r\n", "multipart/form-data; boundary=b0undary"


def test_an_upload_that_cannot_be_spooled_is_a_storage_error(child):
    # An upload over 1 MiB is spooled to a temporary file, which the limit
    # stops growing: the server's storage fails, not the client's body.
    limited = child(FILE_LIMIT)
    picture = os.urandom(1200 * 1024)
    for path, field in [("/api/anpr", "image"), ("/api/anpr/mmc/batch", "images")]:
        status, answer = call(limited.port, "POST", path, *upload(field, picture))
        assert (status, answer) == (503, {"detail": "Storage error: File too large"}), path
    status, answer = call(limited.port, "POST", "/api/anpr", *upload("image", image_bytes()))
    assert status == 200 and answer["success"]  # a small upload stays in memory
    status, health = call(limited.port, "GET", "/api/health")
    assert status == 200 and health["errors"] == 0
    assert "Traceback" not in limited.end()


def test_write_routes_answer_a_history_that_cannot_be_written(fresh_server, monkeypatch):
    with serve() as client:
        detection = m.state.db.add_detection(["AB123"], [90], [[0, 0, 1, 1]], 0.1, 0.1, 0.1)
        real = sqlite3.connect

        def read_only(*args, **kwargs):
            conn = real(*args, **kwargs)
            conn.execute("PRAGMA query_only=1")
            return conn

        shim = types.SimpleNamespace(**{k: getattr(sqlite3, k) for k in dir(sqlite3)})
        shim.connect = read_only
        monkeypatch.setattr(db_module, "sqlite3", shim)
        refused = {"detail": "Storage error: attempt to write a readonly database"}
        for method, path, body in [
            ("POST", "/api/watchlist", {"plate": "AB123"}),
            ("DELETE", f"/api/history/{detection}", None),
            ("POST", "/api/history/batch-delete", {"ids": [detection]}),
        ]:
            answer = client.request(method, path, json=body)
            assert (answer.status_code, answer.json()) == (503, refused), path
        assert [r["id"] for r in client.get("/api/history").json()] == [detection]


@pytest.mark.parametrize(
    "error,detail",
    [
        (
            OSError(errno.ENOSPC, "No space left on device", "/x/1_full.jpg"),
            "No space left on device",
        ),
        (OSError(errno.EFBIG, "File too large"), "File too large"),
        (OSError(errno.EIO, "Input/output error"), "Input/output error"),
        (FileNotFoundError(errno.ENOENT, "No such file or directory"), None),
        (PermissionError(errno.EACCES, "Permission denied"), None),
        (sqlite3.IntegrityError("UNIQUE constraint failed"), None),
    ],
)
def test_only_storage_failures_become_a_503(fresh_server, error, detail):
    app = m.create_app(None)
    handler = app.exception_handlers[OSError if isinstance(error, OSError) else sqlite3.Error]
    if detail is None:
        with pytest.raises(type(error)):
            handler(None, error)
        return
    answer = handler(None, error)
    assert (answer.status_code, json.loads(answer.body)) == (
        503,
        {"detail": f"Storage error: {detail}"},
    )

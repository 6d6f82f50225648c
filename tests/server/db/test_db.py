import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import types
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from kestrova_anpr import kestrova_anpr_server_db as dbmod

ANPRDatabase = dbmod.ANPRDatabase

DETECTION_KEYS = [
    "id",
    "timestamp",
    "num_plates",
    "plates",
    "confidences",
    "bboxes",
    "processing_time",
    "detector_time",
    "ocr_time",
    "image_path",
    "thumbnail_path",
    "success",
    "mmc_data",
    "detection_confidences",
    "source",
]
ALERT_KEYS = [
    "id",
    "timestamp",
    "plate",
    "watchlist_label",
    "note",
    "detection_id",
    "confidence",
    "is_read",
]


@pytest.fixture
def db(tmp_path):
    return ANPRDatabase(tmp_path / "history.db")


def raw(db, sql, params=()):
    """Direct access to the file, past the class under test."""
    conn = sqlite3.connect(db.db_path)
    try:
        rows = conn.execute(sql, params).fetchall()
        conn.commit()
        return rows
    finally:
        conn.close()


def columns(db, table):
    return [r[1] for r in raw(db, f"PRAGMA table_info({table})")]


def add(db, plates=("AB12",), confidences=None, when=None, **kwargs):
    plates = list(plates)
    confidences = [0.9] * len(plates) if confidences is None else confidences
    det_id = db.add_detection(
        plates, confidences, [[1, 2, 3, 4]] * len(plates), 0.5, 0.2, 0.3, **kwargs
    )
    if when is not None:
        raw(db, "UPDATE detections SET timestamp = ? WHERE id = ?", (when, det_id))
    return det_id


# --- schema and migration -------------------------------------------------------------------


def test_fresh_path_gets_the_schema_once(tmp_path):
    path = tmp_path / "missing" / "folders" / "h.db"
    db = ANPRDatabase(db_path=str(path))
    assert db.db_path == path and isinstance(db.db_path, Path)
    assert columns(db, "detections") == DETECTION_KEYS
    assert columns(db, "watchlist") == ["id", "plate", "label", "note", "created_at"]
    assert columns(db, "alerts") == ALERT_KEYS
    schema = raw(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name")
    assert {"idx_timestamp", "idx_alerts_ts"} <= {name for _, name, _ in schema}
    ANPRDatabase(path)._init_schema()
    assert raw(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name") == schema


OLD_SCHEMA = """
CREATE TABLE detections (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
  num_plates INTEGER DEFAULT 0, plates TEXT, confidences TEXT, bboxes TEXT, processing_time REAL,
  detector_time REAL, ocr_time REAL, image_path TEXT, thumbnail_path TEXT, success INTEGER DEFAULT 1);
CREATE TABLE watchlist (id INTEGER PRIMARY KEY AUTOINCREMENT, plate TEXT NOT NULL,
  label TEXT DEFAULT '', created_at TEXT NOT NULL);
CREATE TABLE alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
  plate TEXT NOT NULL, watchlist_label TEXT DEFAULT '', detection_id INTEGER, confidence REAL);
INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time)
  VALUES ('2024-01-01T10:00:00', 1, '["OLD1"]', '[0.8]', '[[1, 2, 3, 4]]', 0.1);
INSERT INTO watchlist (plate, label, created_at) VALUES ('OLD1', 'old', '2024-01-01T09:00:00');
INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)
  VALUES ('2024-01-01T10:00:01', 'OLD1', 'old', 1, 0.8);
"""


def make_old_file(path):
    conn = sqlite3.connect(path)
    conn.executescript(OLD_SCHEMA)
    conn.close()


def test_old_schema_is_migrated_and_old_rows_read(tmp_path):
    path = tmp_path / "old.db"
    make_old_file(path)
    db = ANPRDatabase(path)
    assert columns(db, "detections") == DETECTION_KEYS
    assert columns(db, "watchlist") == ["id", "plate", "label", "created_at", "note"]
    assert columns(db, "alerts") == [
        "id",
        "timestamp",
        "plate",
        "watchlist_label",
        "detection_id",
        "confidence",
        "note",
        "is_read",
    ]
    record = db.get_detection(1)
    assert list(record) == DETECTION_KEYS
    assert record["plates"] == ["OLD1"] and record["mmc_data"] is None and record["source"] is None
    assert db.get_watchlist()[0]["note"] == ""
    assert db.get_alerts()[0]["note"] == "" and db.get_alerts()[0]["is_read"] == 0
    assert db.get_alert_count() == 1
    assert db.add_detection(["NEW"], [0.9], [[0, 0, 1, 1]], 0.1, 0.1, 0.1, source="cam") == 2


def test_migration_failure_other_than_existing_column_fails(tmp_path, monkeypatch):
    path = tmp_path / "old.db"
    make_old_file(path)
    # No lock wait, and another connection holds the write lock: the set-up cannot run.
    fake = types.SimpleNamespace(
        connect=lambda p, **_: sqlite3.connect(p, timeout=0),
        Row=sqlite3.Row,
        OperationalError=sqlite3.OperationalError,
    )
    monkeypatch.setattr(dbmod, "sqlite3", fake)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            ANPRDatabase(path)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert "mmc_data" not in [
        r[1] for r in sqlite3.connect(path).execute("PRAGMA table_info(detections)")
    ]


@pytest.mark.parametrize("left_open", [False, True])
def test_history_files_are_the_owners_alone(tmp_path, usual_umask, left_open):
    path = tmp_path / "h.db"
    if left_open:  # files an earlier run left readable by everyone
        make_old_file(path)
        for suffix in ("", "-wal", "-shm"):
            Path(f"{path}{suffix}").touch()
            os.chmod(f"{path}{suffix}", 0o644)
    db = ANPRDatabase(path)
    # An open reader keeps the journal files while the entry is written.
    reader = sqlite3.connect(path)
    try:
        reader.execute("SELECT count(*) FROM watchlist").fetchall()
        db.add_watchlist("AB1", "x")
        files = sorted(p.name for p in tmp_path.iterdir())
        assert files == ["h.db", "h.db-shm", "h.db-wal"]
        assert {usual_umask(tmp_path / name) for name in files} == {0o600}
    finally:
        reader.close()


def test_construction_errors_propagate(tmp_path):
    not_db = tmp_path / "not.db"
    not_db.write_bytes(b"this is not a database file at all" * 100)
    with pytest.raises(sqlite3.DatabaseError):
        ANPRDatabase(not_db)
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        ANPRDatabase(tmp_path / "file" / "h.db")


@pytest.mark.parametrize(
    "stored,expected",
    [
        ("[]", []),
        (None, None),
        ("", ""),
        ("not json", "not json"),
        ('["\\uc11c\\uc6b8"]', ["서울"]),
        (b'["AB"]', ["AB"]),
        (7, 7),
    ],
)
def test_row_to_dict_decodes_json_columns(db, stored, expected):
    raw(
        db,
        "INSERT INTO detections (timestamp, plates, confidences) VALUES ('t', ?, ?)",
        (stored, stored),
    )
    record = db.get_detection(1)
    assert record["plates"] == expected and record["confidences"] == expected
    conn = sqlite3.connect(db.db_path)
    conn.row_factory = sqlite3.Row
    row = conn.execute("SELECT * FROM detections").fetchone()
    assert ANPRDatabase._row_to_dict(row) == db._row_to_dict(row) == record
    conn.close()


# --- detection records ----------------------------------------------------------------------


def test_add_detection_stores_every_column(db):
    before = datetime.now().isoformat()
    det_id = db.add_detection(
        ["서울12가3456", "ÉTÉ"],
        [0.91, 0.5],
        [[1, 2, 3, 4], [5.5, 6, 7, 8]],
        0.25,
        0.1,
        0.15,
        image_path="a.jpg",
        thumbnail_path="t.jpg",
        success=True,
        detection_confidences=[0.8, 0.7],
        source="cam-1",
    )
    record = db.get_detection(det_id)
    assert list(record) == DETECTION_KEYS
    assert before <= record["timestamp"] <= datetime.now().isoformat()
    assert record == {
        "id": det_id,
        "timestamp": record["timestamp"],
        "num_plates": 2,
        "plates": ["서울12가3456", "ÉTÉ"],
        "confidences": [0.91, 0.5],
        "bboxes": [[1, 2, 3, 4], [5.5, 6, 7, 8]],
        "processing_time": 0.25,
        "detector_time": 0.1,
        "ocr_time": 0.15,
        "image_path": "a.jpg",
        "thumbnail_path": "t.jpg",
        "success": 1,
        "mmc_data": None,
        "detection_confidences": [0.8, 0.7],
        "source": "cam-1",
    }
    (plates_text,) = raw(db, "SELECT plates FROM detections")[0]
    assert plates_text.isascii() and "\\uc11c" in plates_text and "\\u00c9" in plates_text


def test_add_detection_empty_values_and_failures(db):
    det_id = db.add_detection(
        [], [], [], 0.1, 0.0, 0.0, success=False, detection_confidences=[], source=""
    )
    record = db.get_detection(det_id)
    assert (record["num_plates"], record["plates"], record["success"]) == (0, [], 0)
    assert record["detection_confidences"] is None and record["source"] is None
    assert type(record["success"]) is int
    assert raw(db, "SELECT plates FROM detections")[0][0] == "[]"
    with pytest.raises(TypeError):
        db.add_detection(["A"], [object()], [], 0.1, 0.1, 0.1)
    assert raw(db, "SELECT COUNT(*) FROM detections")[0][0] == 1


def test_history_order_paging_and_dates(db):
    assert db.get_history() == []
    a = add(db, ["A"], when="2025-01-30T10:00:00")
    b = add(db, ["B"], when="2025-01-31T08:00:00.5")
    c = add(db, ["C"], when="2025-02-01T00:00:00")

    def ids(records):
        return [r["id"] for r in records]

    assert ids(db.get_history()) == [c, b, a]
    assert ids(db.get_history(2, 1)) == [b, a]
    assert ids(db.get_history(limit=-1, offset=2)) == [a]
    # A bare date as the upper bound takes in that whole day.
    assert ids(db.get_history(date_to="2025-01-31")) == [b, a]
    assert ids(db.get_history(date_to="2025-01-31T23:59:59.999999")) == [b, a]
    assert ids(db.get_history(date_to="2025-01-31T08:00:00")) == [a]
    assert ids(db.get_history(date_from="2025-01-31")) == [c, b]
    assert ids(db.get_history(date_from="", date_to="")) == [c, b, a]
    with pytest.raises(ValueError, match="date_to must be an ISO 8601 date or date-time"):
        db.get_history(date_to="31/01/2025")


def test_delete_and_ids_never_reused(db):
    first, second = add(db), add(db)
    alert = db.add_alert("AB12", "x", second, 0.9)
    assert db.delete_detection(second) is True
    assert db.delete_detection(second) is False
    assert db.get_detection(second) is None
    assert add(db) == second + 1
    assert db.delete_detections([first, first, 999]) == 1
    assert db.get_alerts_for_detections([second])[second][0]["id"] == alert
    db.db_path = db.db_path.parent  # a folder: opening it would fail
    assert db.delete_detections([]) == 0 and db.delete_detections(None) == 0


# --- annotations and retention --------------------------------------------------------------


def test_image_paths_and_mmc_data(db):
    det_id = add(db)
    db.update_image_paths(det_id, image_path="f.jpg", thumbnail_path="t.jpg")
    db.update_mmc_data(det_id, {"meta": {"n": 1}, "per_plate": [{"mmc_make": "Citroën"}]})
    record = db.get_detection(det_id)
    assert (record["image_path"], record["thumbnail_path"]) == ("f.jpg", "t.jpg")
    assert record["mmc_data"] == {"meta": {"n": 1}, "per_plate": [{"mmc_make": "Citroën"}]}
    assert "Citro\\u00ebn" in raw(db, "SELECT mmc_data FROM detections")[0][0]
    db.update_image_paths(det_id, None, None)
    db.update_mmc_data(det_id, None)
    record = db.get_detection(det_id)
    assert record["image_path"] is record["thumbnail_path"] is record["mmc_data"] is None
    assert raw(db, "SELECT mmc_data FROM detections")[0][0] == "null"
    with pytest.raises(TypeError):
        db.update_mmc_data(det_id, {"x": object()})
    db.update_image_paths(12345, "x", "y")  # no such row: no error


@pytest.mark.parametrize("keep,expected_left", [(None, 5), (3, 3), (0, 0), (-1, 5)])
def test_cleanup_old_keeps_newest(db, keep, expected_left):
    ids = [add(db, when=f"2025-01-0{i + 1}T00:00:00") for i in range(5)]
    db.add_alert("AB12", "x", ids[0], 0.5)
    db.cleanup_old() if keep is None else db.cleanup_old(keep)
    left = [r["id"] for r in db.get_history()]
    assert left == ids[::-1][:expected_left]
    assert len(db.get_alerts()) == 1


# --- search ---------------------------------------------------------------------------------


SEARCHABLE_TIMES = {
    "ab": "2025-03-01T10:00:00",
    "kr": "2025-03-02T10:00:00",
    "pct": "2025-03-03T10:00:00",
    "none": "2025-03-04T10:00:00",
    "mmc": "2025-03-05T10:00:00",
    "mmc2": "2025-03-06T10:00:00",
}


@pytest.fixture
def searchable(db):
    when = SEARCHABLE_TIMES
    rows = {
        "ab": add(db, ["AB12", "ZZ9"], [0.9, 0.4], when=when["ab"], source="camera-1"),
        "kr": add(db, ["서울12가3456"], [0.95], when=when["kr"], source="Camera-1"),
        "pct": add(db, ["A%1", "B_2"], [0.5, 0.6], when=when["pct"]),
        "none": add(db, [], [], when=when["none"]),
        "mmc": add(db, ["CD34"], [0.7], when=when["mmc"]),
        "mmc2": add(db, ["EF56"], [0.99], when=when["mmc2"]),
    }
    db.update_mmc_data(
        rows["mmc"],
        {
            "per_plate": [
                {
                    "mmc_make": "Ford",
                    "mmc_model": "Toyota Look",
                    "mmc_color": "회색",
                    "mmc_plate_nation": "KR",
                }
            ]
        },
    )
    db.update_mmc_data(
        rows["mmc2"],
        {
            "per_plate": [
                {
                    "mmc_make": "Toyota",
                    "mmc_color": "white",
                    "mmc_vehicle_side": "rear",
                    "mmc_type": "SUV",
                }
            ]
        },
    )
    return rows


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        ({}, ["mmc2", "mmc", "none", "pct", "kr", "ab"]),
        ({"query": "ab"}, ["ab"]),
        ({"query": "서울"}, ["kr"]),
        ({"query": "12가"}, ["kr"]),
        ({"query": "%"}, ["pct"]),
        ({"query": "_"}, ["pct"]),
        ({"query": "A_1"}, []),
        ({"query": '"'}, []),  # JSON quotes are not plate text
        ({"date_from": "2025-03-02", "date_to": "2025-03-04"}, ["none", "pct", "kr"]),
        ({"date_to": "2025-03-02 10:00:00"}, ["kr", "ab"]),
        ({"date_from": "2025-03-02T10:00:00", "date_to": "2025-03-04T09:59:59"}, ["pct", "kr"]),
        ({"source": "camera-1"}, ["ab"]),
        ({"mmc_make": "toyota"}, ["mmc2", "mmc"]),  # the value anywhere after the key
        ({"mmc_make": "Ford", "mmc_color": "회색"}, ["mmc"]),
        ({"mmc_color": "회"}, ["mmc"]),
        ({"mmc_nation": "KR"}, ["mmc"]),
        ({"mmc_side": "rear", "mmc_type": "suv"}, ["mmc2"]),
        ({"mmc_model": "Ford"}, []),
        ({"min_confidence": 0.9}, ["mmc2", "kr", "ab"]),
        # The filter is part of the query: each page holds up to `limit` matches.
        ({"min_confidence": 0.95, "limit": 2}, ["mmc2", "kr"]),
        ({"min_confidence": 0.9, "limit": 2, "offset": 2}, ["ab"]),
        ({"min_confidence": -1}, ["mmc2", "mmc", "none", "pct", "kr", "ab"]),
        ({"limit": 2, "offset": 1}, ["mmc", "none"]),
    ],
)
def test_search(db, searchable, kwargs, expected):
    found = db.search_plates(**kwargs)
    assert [r["id"] for r in found] == [searchable[k] for k in expected]
    assert all(list(r) == DETECTION_KEYS for r in found)


def test_confidence_filter_pages_hold_every_match_once(db):
    # The newest five are under the threshold; the matches lie beyond them.
    matches = [add(db, ["HI"], [95.0], when=f"2025-04-01T10:00:{s:02d}") for s in range(7)]
    for s in range(5):
        add(db, ["LO"], [50.0, 89.9], when=f"2025-04-02T10:00:{s:02d}")
    # Rows whose confidences are no JSON list of numbers are not matches, nor failures.
    for text in ["not json", '{"a": 99}', '["99"]', "null"]:
        raw(db, "UPDATE detections SET confidences = ? WHERE id = ?", (text, add(db, ["X"])))
    pages = [db.search_plates(min_confidence=90, limit=5, offset=o) for o in (0, 5, 10)]
    assert [[r["id"] for r in page] for page in pages] == [matches[::-1][:5], matches[1::-1], []]


@pytest.fixture
def local_zone():
    """A local zone of its own, three and a half hours behind UTC."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = "XYZ+03:30"
    time.tzset()
    yield
    if before is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = before
    time.tzset()


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        # Converted from the offset to the stored times' zone, never ignored.
        ({"date_from": "2025-03-02T10:00:00+05:00"}, "2025-03-02T10:00:00+05:00"),
        ({"date_to": "2025-03-04T10:00:00Z"}, "2025-03-04T10:00:00+00:00"),
        ({"date_to": "2025-03-04 10:00-0130"}, "2025-03-04T10:00:00-01:30"),
    ],
)
def test_search_converts_offsets_to_local_time(db, searchable, kwargs, expected, local_zone):
    local = datetime.fromisoformat(expected).astimezone().replace(tzinfo=None).isoformat()
    (name,) = kwargs
    want = [
        k
        for k, when in SEARCHABLE_TIMES.items()
        if (when >= local if name == "date_from" else when <= local)
    ]
    found = [r["id"] for r in db.search_plates(**kwargs)]
    assert found == [searchable[k] for k in sorted(want, key=SEARCHABLE_TIMES.get, reverse=True)]


@pytest.mark.parametrize(
    "value",
    [
        "not-a-date",
        "9",
        "14/12/2026",
        "2026-12-14T",
        "2026-12-14x10:00",
        "2026-13-01",
        "2026-12-14T25:00",
        "2026-12-14T10:00+5",
        "2026-12-14T10:00:00.1234567",
        " 2026-12-14",
        "0001-01-01T00:00+05:00",
    ],
)
def test_search_refuses_what_is_no_iso_date(db, value):
    for name in ("date_from", "date_to"):
        with pytest.raises(ValueError) as refused:
            db.search_plates(**{name: value})
        assert str(refused.value) == (
            f"{name} must be an ISO 8601 date or date-time: YYYY-MM-DD or "
            "YYYY-MM-DDTHH:MM[:SS[.ffffff]] (a space may stand for the T), optionally "
            "followed by Z or an offset such as +05:00"
        )


def test_search_refuses_negative_paging(db):
    for kwargs in ({"limit": -1}, {"offset": -5}):
        with pytest.raises(ValueError, match="must not be negative"):
            db.search_plates(**kwargs)
    assert db.search_plates() == []


# --- statistics -----------------------------------------------------------------------------


def test_statistics_empty_and_filled(db):
    empty = db.get_statistics()
    assert list(empty.items()) == [
        ("total_detections", 0),
        ("successful_detections", 0),
        ("failed_detections", 0),
        ("total_plates_found", 0),
        ("avg_processing_sec", 0),
    ]
    assert all(type(v) is int for v in empty.values())
    for plates, time_, ok in [(["A", "B"], 0.1, True), ([], 0.2, True), (["C"], 0.30004, False)]:
        db.add_detection(plates, [0.9] * len(plates), [], time_, 0, 0, success=ok)
    assert db.get_statistics() == {
        "total_detections": 3,
        "successful_detections": 1,
        "failed_detections": 2,
        "total_plates_found": 3,
        "avg_processing_sec": round((0.1 + 0.2 + 0.30004) / 3, 4),
    }


def test_hourly_counts(db):
    now = datetime.now()
    for delta, n in [
        (timedelta(minutes=1), 2),
        (timedelta(minutes=1), 1),
        (timedelta(hours=3), 1),
        (timedelta(hours=30), 5),
    ]:
        add(db, ["P"] * n, when=(now - delta).isoformat())
    hours = db.get_hourly_stats(hours=24)

    def hour(t):
        return t.strftime("%Y-%m-%dT%H:00:00")

    assert hours == [
        {"hour": hour(now - timedelta(hours=3)), "count": 1, "plates": 1},
        {"hour": hour(now - timedelta(minutes=1)), "count": 2, "plates": 3},
    ]
    assert len(db.get_hourly_stats(48)) == 3 and db.get_hourly_stats(0.0001) == []
    for hours in (10**12, 10**30):
        with pytest.raises(ValueError, match="hours"):
            db.get_hourly_stats(hours)


def test_top_plates(db):
    assert db.get_top_plates() == []
    add(db, ["OLD"] * 9, when="2000-01-01T00:00:00")  # only ever the 501st newest
    raw(
        db,
        "INSERT INTO detections (timestamp, num_plates, plates) VALUES (?, 1, ?)",
        ("2020-01-01T00:00:00", "not json"),
    )
    many = [(f"2021-01-01T00:00:{i % 60:02d}", 1, '["FILL"]') for i in range(499)]
    conn = sqlite3.connect(db.db_path)
    conn.executemany(
        "INSERT INTO detections (timestamp, num_plates, plates) VALUES (?, ?, ?)", many
    )
    conn.commit()
    conn.close()
    add(db, ["AB 123", "X", "AB123"], when="2024-01-01T00:00:00")
    add(db, ["Y", "AB123"], when="2024-01-02T00:00:00")
    top = db.get_top_plates(limit=4)
    assert top == [
        {"plate": "FILL", "count": 498},
        {"plate": "AB123", "count": 2},
        {"plate": "Y", "count": 1},
        {"plate": "AB 123", "count": 1},
    ]
    assert db.get_top_plates(0) == []
    assert len(db.get_top_plates(100)) == 5
    with pytest.raises(ValueError, match="must not be negative"):
        db.get_top_plates(-1)


# --- watchlist ------------------------------------------------------------------------------


def test_watchlist_add_list_remove(db):
    assert db.get_watchlist() == []
    first = db.add_watchlist("  ab-12 cd\t", "  stolen  ")
    second = db.add_watchlist("ab-12 cd")
    raw(db, "UPDATE watchlist SET created_at = '2000-01-01T00:00:00' WHERE id = ?", (first,))
    entries = db.get_watchlist()
    assert [e["id"] for e in entries] == [second, first]
    assert list(entries[1]) == ["id", "plate", "label", "note", "created_at"]
    assert (entries[1]["plate"], entries[1]["label"], entries[1]["note"]) == (
        "AB-12 CD",
        "stolen",
        "",
    )
    assert entries[0]["label"] == ""
    assert db.remove_watchlist(second) is True and db.remove_watchlist(second) is False
    second = db.add_watchlist("ab-12 cd")
    assert second == first + 2  # ids are not given out again
    assert db.remove_watchlist(first) is True
    assert [m["watchlist_id"] for m in db.check_watchlist(["AB12CD"])] == [second]
    for plate in ["", "   ", " - -", "\t"]:
        with pytest.raises(ValueError, match="watchlist plate"):
            db.add_watchlist(plate)
    assert len(db.get_watchlist()) == 1


@pytest.mark.parametrize(
    "entries,detected,expected",
    [
        (["AB-12"], ["ab 12"], [("ab 12", "AB-12")]),
        (["AB12"], ["XAB123"], [("XAB123", "AB12")]),
        (["AB12CDE"], ["B12C"], [("B12C", "AB12CDE")]),
        (["AB12"], ["AB.12"], []),
        (["AB12"], ["ZZ99"], []),
        (["AB12", "AB12"], ["AB12"], [("AB12", "AB12"), ("AB12", "AB12")]),
        (
            ["AB12", "B1"],
            ["AB12", "xab12"],
            [("AB12", "AB12"), ("AB12", "B1"), ("xab12", "AB12"), ("xab12", "B1")],
        ),
        (["STRASSE1"], ["straße1"], [("straße1", "STRASSE1")]),  # full Unicode upper-casing
        (["AB12"], ["", " ", "-", "AB12"], [("AB12", "AB12")]),  # empty readings never match
    ],
)
def test_check_watchlist(db, entries, detected, expected):
    ids = [db.add_watchlist(p, f"label{i}") for i, p in enumerate(entries)]
    matches = db.check_watchlist(detected)
    assert [(m["detected_plate"], m["watchlist_plate"]) for m in matches] == expected
    for m in matches:
        assert list(m) == ["detected_plate", "watchlist_plate", "label", "watchlist_id"]
        assert m["label"] == f"label{ids.index(m['watchlist_id'])}"


def test_check_watchlist_ignores_stored_empty_plate_and_skips_file_for_no_plates(db):
    raw(db, "INSERT INTO watchlist (plate, label, created_at) VALUES (' - ', '', 't')")
    assert db.check_watchlist(["AB12", ""]) == []
    # A row written without a label gives its hits the empty label, never None.
    raw(db, "INSERT INTO watchlist (plate, label, created_at) VALUES ('AB12', NULL, 't')")
    assert [m["label"] for m in db.check_watchlist(["AB12"])] == [""]
    db.db_path = db.db_path.parent
    assert db.check_watchlist([]) == [] and db.check_watchlist(None) == []


# --- alerts ---------------------------------------------------------------------------------


def test_alerts_lifecycle(db):
    det = add(db)
    before = datetime.now().isoformat()
    first = db.add_alert(plate="AB12", label="stolen", detection_id=det, confidence=95)
    second = db.add_alert("AB12", "stolen", 999, 0.5)
    raw(db, "UPDATE alerts SET timestamp = '2000-01-01T00:00:00' WHERE id = ?", (first,))
    alerts = db.get_alerts()
    assert [a["id"] for a in alerts] == [second, first]
    assert list(alerts[1]) == ALERT_KEYS
    assert alerts[1]["confidence"] == 95.0 and type(alerts[1]["confidence"]) is float
    assert (alerts[1]["note"], alerts[1]["is_read"], alerts[1]["watchlist_label"]) == (
        "",
        0,
        "stolen",
    )
    assert alerts[0]["timestamp"] >= before
    assert [a["id"] for a in db.get_alerts(limit=1)] == [second]
    assert db.get_alerts(0) == [] and len(db.get_alerts(-1)) == 2
    assert db.get_alert_count() == 2
    assert db.mark_alerts_read() == 2 and db.mark_alerts_read() == 0
    third = db.add_alert("CD", "l", det, 0.7)
    assert third > second
    assert db.get_alert_count() == 1 and db.get_alert_count(unread_only=False) == 3
    assert [a["is_read"] for a in db.get_alerts()] == [0, 1, 1]
    by_det = db.get_alerts_for_detections([det, det, 12345])
    assert list(by_det) == [det] and [a["id"] for a in by_det[det]] == [first, third]
    with pytest.raises(sqlite3.IntegrityError):
        db.add_alert(None, "l", det, 0.1)
    db.db_path = db.db_path.parent
    assert db.get_alerts_for_detections([]) == {}


# --- concurrency ----------------------------------------------------------------------------


@pytest.fixture
def memory_dir(tmp_path):
    """A folder in memory where there is one: commits then cost no disk flush, so the
    test measures lost writes rather than how long a busy disk holds the lock."""
    if not os.access("/dev/shm", os.W_OK):
        yield tmp_path
        return
    folder = tempfile.mkdtemp(dir="/dev/shm")
    yield Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


def test_journal_stays_bounded_over_many_writes(memory_dir):
    # Every operation opens and closes its own connection; the journal must
    # still start over after its checkpoints instead of growing with each write.
    db = ANPRDatabase(memory_dir / "h.db")
    wal = Path(f"{db.db_path}-wal")
    for _ in range(1000):
        add(db)
        db.check_watchlist(["AB12"])
        db.get_alert_count()
    for _ in range(300):
        db.remove_watchlist(db.add_watchlist("XY1"))
    # About one automatic checkpoint's worth (1000 pages), not every write's.
    assert wal.stat().st_size < 6_000_000
    assert db.get_statistics()["total_detections"] == 1000 and db.get_watchlist() == []


KILLED_WRITER = """
import os, signal, sys
from kestrova_anpr.kestrova_anpr_server_db import ANPRDatabase
db = ANPRDatabase(sys.argv[1])
for i in range(600):
    print(db.add_detection([f"K{i}"], [0.9], [[0, 0, 1, 1]], 0.1, 0.0, 0.0), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_nothing_acknowledged_is_lost_when_the_process_is_killed(tmp_path):
    path = tmp_path / "h.db"
    done = subprocess.run(
        [sys.executable, "-c", KILLED_WRITER, str(path)], capture_output=True, text=True
    )
    assert done.returncode == -signal.SIGKILL, done.stderr
    acknowledged = [int(line) for line in done.stdout.split()]
    assert len(acknowledged) == 600
    stored = sqlite3.connect(path).execute("SELECT id, plates FROM detections").fetchall()
    assert stored == [(n, f'["K{i}"]') for i, n in enumerate(acknowledged)]


def test_threads_adding_to_one_file_lose_nothing(memory_dir):
    # Every call stores its row the first time: writers wait for the lock
    # long enough, and readers never hold it up.
    path = memory_dir / "shared.db"
    workers = [ANPRDatabase(path) for _ in range(8)]
    start = threading.Barrier(len(workers))
    stored = {}  # plate text -> id returned for it
    errors = []

    def worker(n, db):
        start.wait()
        try:
            for i in range(200):
                plate = f"T{n}-{i}"
                stored[plate] = db.add_detection([plate], [0.9], [[0, 0, 1, 1]], 0.01, 0.0, 0.0)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n, db)) for n, db in enumerate(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(stored) == 1600
    # Every returned id holds its own plate, once; no failed call left a row behind.
    rows = raw(workers[0], "SELECT id, plates FROM detections")
    assert sorted(rows) == sorted((det_id, f'["{plate}"]') for plate, det_id in stored.items())
    assert workers[0].get_statistics()["total_detections"] == 1600
    assert raw(workers[0], "PRAGMA journal_mode") == [("wal",)]
    conn = workers[0]._get_conn()
    assert conn.execute("PRAGMA busy_timeout").fetchone()[0] == 30000  # milliseconds
    # Commits flush nothing to disk in write-ahead mode; the journal is synced at checkpoints.
    assert conn.execute("PRAGMA synchronous").fetchone()[0] == 1  # NORMAL
    if hasattr(conn, "getconfig"):
        # Closing a connection leaves the journal to the automatic checkpoints.
        assert conn.getconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE)
    conn.close()

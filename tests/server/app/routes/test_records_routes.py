import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.detection_app import make_client

NO_DB = {"detail": "Database not initialized"}


@pytest.fixture
def api(monkeypatch, tmp_path):
    client, _ = make_client(monkeypatch, tmp_path)
    return client, m.state.db, tmp_path / "results" / "images"


def add(db, plates=("AB123",), confs=(97.0,), success=True, source=None, timing=0.12345):
    boxes = [[10, 20, 110, 60]] * len(plates)
    return db.add_detection(
        list(plates), list(confs), boxes, timing, 0.0405, 1.2345, success=success, source=source
    )


def test_without_database(monkeypatch, tmp_path):
    client, _ = make_client(monkeypatch, tmp_path, with_db=False)
    expected = [
        ("get", "/api/stats", 503),
        ("get", "/api/stats/chart", 503),
        ("get", "/api/history", 503),
        ("get", "/api/history/search", 503),
        ("get", "/api/history/1", 404),
        ("delete", "/api/history/1", 404),
        ("get", "/api/history/export/csv", 404),
        ("post", "/api/watchlist", 503),
        ("delete", "/api/watchlist/1", 503),
    ]
    for method, path, status in expected:
        kw = {"json": {"plate": ""}} if method == "post" else {}
        a = getattr(client, method)(path, **kw)
        assert (a.status_code, a.json()) == (status, NO_DB), path
    a = client.post("/api/history/batch-delete", json={"ids": [1]})
    assert (a.status_code, a.json()) == (404, NO_DB)
    assert client.get("/api/watchlist").json() == [] and client.get("/api/alerts").json() == []
    assert client.get("/api/alerts/count").json() == {"count": 0}
    assert client.post("/api/alerts/read").json() == {"marked": 0}


def test_stats(api, monkeypatch):
    client, db, _ = api
    empty = client.get("/api/stats").json()
    assert list(empty) == [
        "total_detections",
        "successful_detections",
        "failed_detections",
        "total_plates_found",
        "avg_processing_sec",
        "uptime",
        "requests_served",
    ]
    assert client.get("/api/stats/chart").json() == {
        "hourly": [],
        "top_plates": [],
        "success_rate": 0,
    }
    for i in range(16):
        add(db, plates=("AB123",) if i == 0 else (), confs=(97.0,) if i == 0 else ())
    monkeypatch.setattr(m.state, "request_count", 7)
    stats = client.get("/api/stats").json()
    assert stats["total_detections"] == 16 and stats["requests_served"] == 7
    chart = client.get("/api/stats/chart").json()
    assert chart["success_rate"] == 6.2  # 6.25 rounds half to even on its binary value
    assert chart["top_plates"] == [{"plate": "AB123", "count": 1}]
    assert [h["count"] for h in chart["hourly"]] == [16]
    assert client.get("/api/stats/chart?period=0").json()["hourly"] == []
    for period in ["99999999999", "-99999999999"]:
        a = client.get("/api/stats/chart", params={"period": period})
        assert a.status_code == 400 and "period" in a.json()["detail"]
    assert client.get("/api/stats/chart?period=x").status_code == 422


def test_history_list_search_and_enrichment(api):
    client, db, images = api
    ids = [
        add(db, plates=("AB-12 3", "ZZ9"), confs=(97.0, 50.0), source="gate one"),
        add(db, plates=("CD456",), confs=(40.0,)),
    ]
    db.update_image_paths(ids[0], f"{ids[0]}_thumb.jpg", f"{ids[0]}_thumb.jpg")
    for name in [
        f"{ids[0]}_full.jpg",
        f"{ids[0]}_crop_0.jpg",
        f"{ids[0]}_crop_1.jpg",
        f"{ids[0]}_crop_3.jpg",
    ]:
        (images / name).write_bytes(b"x")
    db.add_watchlist("AB123", "stolen")
    db.add_watchlist("B12", "partial")
    rows = client.get("/api/history").json()
    assert [r["id"] for r in rows] == ids[::-1]
    first = rows[1]
    assert first["thumbnail_url"] == f"/api/images/{ids[0]}_thumb.jpg"
    assert first["full_image_url"] == f"/api/images/{ids[0]}_full.jpg"
    assert first["crop_urls"] == [
        f"/api/images/{ids[0]}_crop_0.jpg",
        f"/api/images/{ids[0]}_crop_1.jpg",
    ]
    assert (first["processing_sec"], first["ocr_sec"]) == (0.123, 1.234)
    assert first["watchlist_alerts"] == [
        {"plate": "AB-12 3", "label": "stolen"},
        {"plate": "AB-12 3", "label": "partial"},
    ]
    assert rows[0]["thumbnail_url"] is None and rows[0]["crop_urls"] == []
    assert rows[0]["watchlist_alerts"] == []
    assert len(client.get("/api/history?limit=0").json()) == 1
    assert len(client.get("/api/history?limit=5000&offset=-3").json()) == 2
    for path in ["/api/history", "/api/history/search"]:
        assert client.get(path, params={"offset": 2**64}).json() == []
    found = client.get("/api/history/search", params={"q": "cd4", "limit": 0}).json()
    assert [r["id"] for r in found] == [ids[1]]
    found = client.get("/api/history/search", params={"source": "  gate   one "}).json()
    assert [r["id"] for r in found] == [ids[0]]
    assert len(client.get("/api/history/search", params={"source": "   "}).json()) == 2
    detail = client.get(f"/api/history/{ids[0]}").json()
    assert detail["id"] == ids[0] and len(detail["watchlist_alerts"]) == 2
    for path in ["/api/history/999", f"/api/history/{2**64}"]:
        assert client.get(path).json() == {"detail": "Detection not found"}
    assert client.get("/api/history/abc").status_code == 422


BAD_DATE = (
    "{} must be an ISO 8601 date or date-time: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS[.ffffff]] "
    "(a space may stand for the T), optionally followed by Z or an offset such as +05:00"
)
TOO_LONG = {"detail": "Search text is too long (at most 200 characters)"}
NOT_FINITE = {"detail": "min_confidence must be a finite number"}


@pytest.mark.parametrize(
    "params,detail",
    [
        ({"date_from": "not-a-date"}, {"detail": BAD_DATE.format("date_from")}),
        ({"date_to": "9"}, {"detail": BAD_DATE.format("date_to")}),
        ({"date_from": "14/12/2026"}, {"detail": BAD_DATE.format("date_from")}),
        ({"q": "A" * 201}, TOO_LONG),
        ({"q": "%_" * 5000}, TOO_LONG),
        ({"mmc_make": "x" * 60000}, TOO_LONG),
        ({"mmc_side": "é" * 201}, TOO_LONG),
        ({"min_confidence": "nan"}, NOT_FINITE),
        ({"min_confidence": "inf"}, NOT_FINITE),
        ({"min_confidence": "-Infinity"}, NOT_FINITE),
        ({"min_confidence": "1e999"}, NOT_FINITE),
    ],
)
def test_search_refuses_bad_dates_and_overlong_texts(api, params, detail, caplog):
    client, db, _ = api
    add(db)
    r = client.get("/api/history/search", params=params)
    assert (r.status_code, r.json()) == (400, detail)
    assert "Traceback" not in caplog.text


def test_search_takes_a_day_and_a_spaced_date_time(api):
    client, db, _ = api
    ids = [add(db), add(db)]
    day = db.get_detection(ids[0])["timestamp"][:10]
    for params in [
        {"date_from": day, "date_to": day},
        {"date_to": f"{day} 23:59:59.999999"},
        {"q": "A" * 200},
    ]:
        found = client.get("/api/history/search", params=params)
        assert found.status_code == 200
        assert [r["id"] for r in found.json()] == ([] if "q" in params else ids[::-1])


def test_delete_removes_files(api):
    client, db, images = api
    ids = [add(db) for _ in range(4)]
    names = [
        f"{ids[0]}_full.jpg",
        f"{ids[0]}_thumb.jpg",
        f"{ids[0]}_crop_0.jpg",
        f"{ids[0]}_crop_12.jpg",
    ]
    for name in names + [f"{ids[0]}0_full.jpg", f"{ids[0]}_crop_x.jpg"]:
        (images / name).write_bytes(b"x")
    assert client.delete(f"/api/history/{ids[0]}").json() == {"deleted": True}
    assert sorted(p.name for p in images.iterdir()) == sorted(
        [f"{ids[0]}0_full.jpg", f"{ids[0]}_crop_x.jpg"]
    )
    for path in [f"/api/history/{ids[0]}", f"/api/history/{2**64}"]:
        a = client.delete(path)
        assert (a.status_code, a.json()) == (404, {"detail": "Detection not found"})
    (images / f"{ids[1]}_thumb.jpg").write_bytes(b"x")
    a = client.post("/api/history/batch-delete", json={"ids": [ids[1], ids[2], 999]})
    assert a.json() == {"deleted": 2} and not (images / f"{ids[1]}_thumb.jpg").exists()


@pytest.mark.parametrize(
    "body",
    [
        {},
        {"ids": []},
        {"ids": 7},
        {"ids": [True]},
        {"ids": [5.9]},
        {"ids": ["4"]},
        [1, 2],
        "x",
        {"ids": None},
        {"ids": [1, 2**63]},
    ],
)
def test_batch_delete_refusals(api, body):
    client, db, _ = api
    add(db)
    a = client.post("/api/history/batch-delete", json=body)
    assert (a.status_code, a.json()) == (400, {"detail": "ids must be a non-empty list"})
    assert len(db.get_history()) == 1
    a = client.post("/api/history/batch-delete", content=b"{not json")
    assert a.status_code == 400


def test_batch_delete_lists_the_images_folder_once(api, monkeypatch):
    import os

    client, db, images = api
    ids = [add(db) for _ in range(4)]
    for i in ids:
        for suffix in ["_full.jpg", "_thumb.jpg", "_crop_0.jpg", "_crop_12.jpg", "_crop_x.jpg"]:
            (images / f"{i}{suffix}").write_bytes(b"x")
    listings = []
    for name in ["listdir", "scandir"]:
        real = getattr(os, name)
        monkeypatch.setattr(
            os, name, lambda *a, real=real, name=name: listings.append(name) or real(*a)
        )
    a = client.post("/api/history/batch-delete", json={"ids": ids[:3]})
    assert a.json() == {"deleted": 3} and len(listings) == 1
    left = sorted(p.name for p in images.iterdir())
    assert left == sorted(
        [f"{i}_crop_x.jpg" for i in ids[:3]]
        + [
            f"{ids[3]}{s}"
            for s in ["_full.jpg", "_thumb.jpg", "_crop_0.jpg", "_crop_12.jpg", "_crop_x.jpg"]
        ]
    )


def test_batch_delete_takes_at_most_10000_ids(api):
    client, db, _ = api
    ids = [add(db) for _ in range(2)]
    absent = list(range(10**6, 10**6 + 9999))
    a = client.post("/api/history/batch-delete", json={"ids": ids + absent})
    assert (a.status_code, a.json()) == (413, {"detail": "Too many ids (limit 10000 per request)"})
    assert len(db.get_history()) == 2
    a = client.post("/api/history/batch-delete", json={"ids": ids + absent[1:]})
    assert a.json() == {"deleted": 2}


def test_watchlist_hits_of_many_records_come_from_one_look_up(api, monkeypatch):
    client, db, _ = api
    for plates in [("AB123", "ZZ9"), ("AB123",), (), ("XAB1234",)]:
        add(db, plates=plates, confs=(90.0,) * len(plates))
    db.add_watchlist("AB123", "stolen")
    looked_up = []

    class Counting:
        def __getattr__(self, name):
            return getattr(db, name)

        def check_watchlist(self, plates):
            looked_up.append(list(plates))
            return db.check_watchlist(plates)

    monkeypatch.setattr(m.state, "db", Counting())
    rows = client.get("/api/history/export/json").json()
    assert [(r["plate"], r["watchlist_label"]) for r in rows] == [
        ("XAB1234", "stolen"),
        ("", ""),
        ("AB123", "stolen"),
        ("AB123", "stolen"),
        ("ZZ9", ""),
    ]
    assert len(looked_up) == 1
    hits = [r["watchlist_alerts"] for r in client.get("/api/history").json()]
    assert hits == [
        [{"plate": "XAB1234", "label": "stolen"}],
        [],
        [{"plate": "AB123", "label": "stolen"}],
        [{"plate": "AB123", "label": "stolen"}],
    ]
    assert len(looked_up) == 2


def test_export(api):
    client, db, _ = api
    empty = client.get("/api/history/export/csv")
    header = (
        "detection_id,timestamp,plate,confidence,bbox,processing_sec,detector_sec,ocr_sec,"
        "mmc_make,mmc_model,mmc_color,mmc_type,mmc_plate_nation,mmc_vehicle_side,"
        "watchlist_label\r\n"
    )
    assert empty.text == header and empty.headers["content-type"].startswith("text/csv")
    assert empty.headers["content-disposition"] == "attachment; filename=anpr_history.csv"
    assert client.get("/api/history/export/json").json() == []
    first = db.add_detection(
        ["AB123", "=HYPERLINK(1)"],
        [97, 88.5],
        [[10, 20, 110, 60], [200, 40, 300, 80]],
        0.12345,
        None,
        2,
    )
    db.update_mmc_data(
        first, {"meta": {}, "per_plate": [{"mmc_make": "Audi, AG", "mmc_color": "@red"}]}
    )
    add(db, plates=(), confs=())
    db.add_watchlist("AB123", "stolen")
    lines = client.get("/api/history/export/csv").text.split("\r\n")
    assert lines[0] + "\r\n" == header and lines[-1] == "" and len(lines) == 5
    ts = db.get_detection(first)["timestamp"]
    assert lines[2] == f'{first},{ts},AB123,97,10|20|110|60,0.123,,2.0,"Audi, AG",,\'@red,,,,stolen'
    assert lines[3] == f"{first},{ts},'=HYPERLINK(1),88.5,200|40|300|80,0.123,,2.0,,,,,,,"
    assert lines[1].split(",")[2:5] == ["", "0", ""]
    rows = client.get("/api/history/export/CSV?limit=1").json()
    assert len(rows) == 1 and rows[0]["plate"] == "" and rows[0]["bbox"] == []
    assert len(client.get("/api/history/export/json", params={"limit": 2**64}).json()) == 3
    rows = client.get("/api/history/export/json?limit=-1").json()
    assert (
        len(rows) == 3
        and rows[1]["detector_sec"] is None
        and rows[1]["watchlist_label"] == "stolen"
    )


@pytest.mark.parametrize(
    "body, detail",
    [
        ({"plate": "A" * 33}, "Plate text is too long (at most 32 characters)"),
        (
            {"plate": "A" * 1_000_000, "label": "huge"},
            "Plate text is too long (at most 32 characters)",
        ),
        ({"plate": "AB123", "label": "x" * 501}, "Label is too long (at most 500 characters)"),
    ],
)
def test_watchlist_entry_over_the_length_limits_is_refused(api, body, detail):
    client, db, _ = api
    logged = len(client.logs)
    a = client.post("/api/watchlist", json=body)
    assert (a.status_code, a.json()) == (400, {"detail": detail})
    assert db.get_watchlist() == [] and len(client.logs) == logged
    # The limits themselves are allowed.
    a = client.post("/api/watchlist", json={"plate": "A" * 32, "label": "x" * 500})
    assert a.status_code == 200 and len(db.get_watchlist()) == 1


def test_watchlist_log_line_escapes_reordering_and_control_characters(api):
    client, db, _ = api
    a = client.post(
        "/api/watchlist", json={"plate": "AB\u202e321", "label": "\u2066lab\u2069el\x00\x85\u202a"}
    )
    assert a.status_code == 200 and a.json()["label"] == "\u2066lab\u2069el\x00\x85\u202a"
    assert client.logs[-1] == (
        "Watchlist: added 'AB\\u202e321' [\\u2066lab\\u2069el\\x00\\x85\\u202a]",
        "info",
    )


def test_watchlist_and_alerts(api):
    client, db, _ = api
    a = client.post("/api/watchlist", json={"plate": " ab-123 ", "label": " Stolen car "})
    entry = a.json()
    assert entry == {"id": entry["id"], "plate": "AB-123", "label": " Stolen car "}
    assert client.logs[-1] == ("Watchlist: added ' ab-123 ' [ Stolen car ]", "info")
    assert client.get("/api/watchlist").json()[0]["label"] == "Stolen car"
    a = client.post("/api/watchlist", json={"plate": "   "})
    assert (a.status_code, a.json()) == (400, {"detail": "Plate text is required"})
    # A plate the database refuses (nothing left to compare) is a 400; so is
    # one no database could store (no Unicode text), refused with the body.
    for body, detail in [
        (
            b'{"plate": "- -"}',
            "A watchlist plate needs at least one character besides blanks and hyphens",
        ),
        (
            b'{"plate": "AB\\ud800"}',
            "Request body holds a lone surrogate escape (\\ud800): JSON text must be Unicode",
        ),
    ]:
        a = client.post(
            "/api/watchlist", content=body, headers={"Content-Type": "application/json"}
        )
        assert (a.status_code, a.json()) == (400, {"detail": detail})
    assert len(client.get("/api/watchlist").json()) == 1 and client.logs[-1][0].startswith(
        "Watchlist: added"
    )
    assert client.post("/api/watchlist", json={}).status_code == 422
    assert client.delete(f"/api/watchlist/{entry['id']}").json() == {"deleted": True}
    assert client.logs[-1] == (f"Watchlist: removed entry #{entry['id']}", "info")
    for gone in [entry["id"], 2**64]:
        a = client.delete(f"/api/watchlist/{gone}")
        assert (a.status_code, a.json()) == (404, {"detail": "Watchlist entry not found"})

    det = db.add_detection(["AA1", "BB2"], [90, 80], [[0, 0, 1, 1]] * 2, 0.1, 0.1, 0.1)
    db.update_mmc_data(
        det,
        {
            "meta": {},
            "per_plate": [
                {"mmc_make": "Audi", "mmc_model": "A4", "mmc_color": "red"},
                {"mmc_make": "BMW", "mmc_model": "X1", "mmc_color": "blue"},
            ],
        },
    )
    plain = db.add_detection(["CC3"], [70], [[0, 0, 1, 1]], 0.1, 0.1, 0.1)
    db.add_alert("BB2", "second", det, 80)
    db.add_alert("ZZ9", "not in the detection", det, 80)
    db.add_alert("CC3", "no vehicle data", plain, 70)
    db.add_alert("DD4", "deleted", 9999, 70)
    alerts = {a["watchlist_label"]: a for a in client.get("/api/alerts").json()}
    second = alerts["second"]
    assert list(second)[-3:] == ["mmc_color", "mmc_make", "mmc_model"]
    assert (second["mmc_make"], second["mmc_model"], second["mmc_color"]) == ("BMW", "X1", "blue")
    for label in ["not in the detection", "no vehicle data", "deleted"]:
        assert "mmc_make" not in alerts[label]
    assert len(client.get("/api/alerts?limit=0").json()) == 1
    assert len(client.get("/api/alerts?limit=-5").json()) == 1
    assert client.get("/api/alerts/count").json() == {"count": 4}
    assert client.post("/api/alerts/read").json() == {"marked": 4}
    assert client.get("/api/alerts/count").json() == {"count": 0}
    assert client.post("/api/alerts/read").json() == {"marked": 0}

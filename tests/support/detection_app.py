"""An application holding the recognition and records routes, with a history
database in a temporary folder and a stand-in for the per-image processing."""

import io
import re

from fastapi import FastAPI
from fastapi.testclient import TestClient
from kestrova_anpr.kestrova_anpr_server_db import ANPRDatabase
from PIL import Image

from kestrova_anpr import kestrova_anpr_server_app as m


def jpeg(color=(200, 30, 30), size=(64, 48)):
    out = io.BytesIO()
    Image.new("RGB", size, color).save(out, "JPEG")
    return out.getvalue()


def plate(text="AB123", conf=97.0, box=(10, 20, 110, 60), det=88.0, **extra):
    return {"ocr": text, "ocr_conf": conf, "ltrb": list(box), "ltrb_conf": det, **extra}


class FakeProcessing:
    """Stands in for process_image: records each call, stores a detection
    when asked to, and fails for bytes that are no image."""

    def __init__(self, plates=None):
        self.calls = []
        self.plates = [plate()] if plates is None else plates
        self.refuse = None

    def __call__(
        self, image_bytes, client_ip="unknown", region=None, use_mmc=0, store=True, source=None
    ):
        self.calls.append(
            dict(
                image=image_bytes,
                client_ip=client_ip,
                region=region,
                use_mmc=use_mmc,
                store=store,
                source=source,
            )
        )
        if self.refuse is not None:
            raise self.refuse
        Image.open(io.BytesIO(image_bytes)).load()
        detection_id = None
        db = m.state.db
        if store and db is not None:
            detection_id = db.add_detection(
                [p["ocr"] for p in self.plates],
                [p["ocr_conf"] for p in self.plates],
                [p["ltrb"] for p in self.plates],
                0.5,
                0.2,
                0.1,
                source=source,
            )
        return {
            "detection_id": detection_id,
            "results": [dict(p) for p in self.plates],
            "processing_sec": 0.12345,
            "detector_sec": 0.0405,
            "ocr_sec": 2,
            "watchlist_hits": [],
            "image_paths": {},
        }


def clean_source(source):
    if source is None:
        return None
    text = re.sub(r"\s+", " ", source).strip()[:64]
    return text or None


def make_client(monkeypatch, tmp_path, with_db=True):
    """A test client over a fresh application; returns (client, fake processing)."""
    fake = FakeProcessing()
    monkeypatch.setattr(m, "process_image", fake, raising=False)
    if not hasattr(m, "_clean_source"):
        monkeypatch.setattr(m, "_clean_source", clean_source, raising=False)
    results = tmp_path / "results"
    (results / "images").mkdir(parents=True, exist_ok=True)
    monkeypatch.setattr(m.state, "db", ANPRDatabase(tmp_path / "history.db") if with_db else None)
    monkeypatch.setattr(m.state, "results_dir", results)
    monkeypatch.setattr(m.state, "error_count", 0)
    logs = []
    monkeypatch.setattr(m, "add_log", lambda message, level="info": logs.append((message, level)))
    app = FastAPI()
    m._add_detection_routes(app)
    client = TestClient(app)
    client.logs = logs
    return client, fake

"""The recognition and records routes inside the real application, on the
test models: create_app, its start-up hook, the access guard and the
pretty-printer in front, process_image behind."""

import asyncio
import base64
import json
import time

import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from kestrova_anpr import kestrova_anpr_server_app as m
from support.detection_app import jpeg
from support.pictures import blank_png
from support.server_app import on_uvicorn, serve

PLATE_KEYS = ["plate_text", "confidence", "bbox", "detection_confidence"]


def test_recognition_and_records(fresh_server):
    with serve() as client:
        a = client.post(
            "/api/anpr",
            files={"image": ("car.jpg", jpeg(size=(320, 240)))},
            params={"source": "gate"},
        )
        body = a.json()
        assert a.status_code == 200 and body["success"] is True, body
        assert list(body) == [
            "success",
            "detection_id",
            "timestamp",
            "results",
            "processing_sec",
            "detector_sec",
            "ocr_sec",
        ]
        assert body["results"] and all(list(p) == PLATE_KEYS for p in body["results"])
        assert a.text.startswith('{\n  "success": true')  # pretty-printed by the middleware

        twin = client.post("/api/anpr/mmc/binary", content=jpeg(), params={"store": "false"}).json()
        assert twin["success"] is True and "detection_id" not in twin and twin["mmc_error"]

        batch = client.post(
            "/api/anpr/batch", files=[("images", ("a.jpg", jpeg())), ("images", ("b.jpg", b"x"))]
        ).json()
        assert batch["total_images"] == 2 and batch["results"][1]["success"] is False
        assert batch["total_plates"] == len(batch["results"][0]["results"])

        entry = client.get(f"/api/history/{body['detection_id']}").json()
        assert entry["source"] == "gate" and entry["full_image_url"].endswith("_full.jpg")
        assert client.get(entry["thumbnail_url"]).headers["content-type"] == "image/jpeg"
        stats = client.get("/api/stats").json()
        assert stats["total_detections"] == 2 and stats["requests_served"] == 3
        assert m.state.error_count == 1

        assert client.delete(f"/api/history/{body['detection_id']}").json() == {"deleted": True}
        images = m.state.results_dir / "images"
        assert not list(images.glob(f"{body['detection_id']}_*"))


@pytest.fixture
def running(fresh_server, monkeypatch):
    """The application on a real uvicorn on a loopback port."""
    with on_uvicorn() as url:
        yield url


def test_tool_endpoint_of_the_application(running, monkeypatch):
    real = m.process_image

    def slow(*args, **kwargs):
        time.sleep(1.0)
        return real(*args, **kwargs)

    monkeypatch.setattr(m, "process_image", slow)

    async def scenario():
        import httpx

        async with streamablehttp_client(running + "/mcp/") as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                call = asyncio.create_task(
                    session.call_tool(
                        "detect_plate", {"image_base64": base64.b64encode(jpeg()).decode()}
                    )
                )
                await asyncio.sleep(0.3)
                async with httpx.AsyncClient() as client:
                    started = time.monotonic()
                    health = await client.get(running + "/api/health")
                    waited = time.monotonic() - started
                assert not call.done()
                result = await call
                history = await session.call_tool("get_history", {"limit": 1})
                return health, waited, result, history

    health, waited, result, history = asyncio.run(scenario())
    assert health.status_code == 200 and waited < 0.5
    summary = json.loads(result.content[0].text)
    assert summary["count"] >= 1 and summary["processing_time_ms"] > 0
    assert len(json.loads(history.content[0].text)) == 1


def test_too_many_pixels_refused_in_every_form(running):
    import httpx

    png = blank_png(12000, 12000, rows=1)  # only the header is whole
    text = "Image too large: 12000 x 12000 pixels (limit 40 megapixels)"

    async def scenario():
        async with httpx.AsyncClient(base_url=running) as client:
            single = await client.post("/api/anpr/binary", content=png)
            batch = await client.post(
                "/api/anpr/batch",
                files=[("images", ("big.png", png)), ("images", ("a.jpg", jpeg()))],
            )
        async with streamablehttp_client(running + "/mcp/") as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                tool = await session.call_tool(
                    "detect_plate", {"image_base64": base64.b64encode(png).decode()}
                )
        return single, batch, tool

    single, batch, tool = asyncio.run(scenario())
    assert (single.status_code, single.json()) == (413, {"detail": text})
    big, small = batch.json()["results"]
    assert (big["success"], big["error"]) == (False, "413: " + text) and small["success"] is True
    assert json.loads(tool.content[0].text) == {"error": "413: " + text}

"""Pictures of more than 8 bits a channel, sent to the server over an upload
route and as a tool call: each reads the plate of its 8-bit picture, and the
history keeps that picture."""

import asyncio
import base64

import pytest

from kestrova_anpr import kestrova_anpr_server_mcp as mcp_module
from support import deep_pictures, demo_store
from support.server_app import config, serve

NAMES = [deep_pictures.GREY, "i16.png", "i16.tiff", "i16b.tiff"]


def multipart(client, data):
    return client.post("/api/anpr", files={"image": ("car", data)}).json()["results"]


def binary(client, data):
    return client.post("/api/anpr/binary", content=data).json()["results"]


def tool(client, data):
    text = base64.b64encode(data).decode()
    return asyncio.run(mcp_module._dispatch_tool("detect_plate", {"image_base64": text}))["plates"]


@pytest.mark.parametrize("send", [multipart, binary, tool])
def test_sixteen_bit_pictures_read_and_are_kept_as_the_eight_bit_one(
    fresh_server, tmp_path, monkeypatch, send
):
    home = tmp_path / "demo_home"
    demo_store.lay_demo_store(home)
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(home))
    deep_pictures.write(tmp_path)
    with serve(config(models={"region": "eup"})) as client:
        answers, kept = [], []
        for name in NAMES:
            plates = send(client, (tmp_path / name).read_bytes())
            answers.append([(p["plate_text"], p["bbox"]) for p in plates])
            newest = client.get("/api/history", params={"limit": 1}).json()[0]
            kept.append(client.get(newest["full_image_url"]).content)
    assert answers == [answers[0]] * len(NAMES)
    assert [p for p, _ in answers[0]] == [deep_pictures.PLATE]
    # The stored pictures are the same 8-bit JPEG files, byte for byte.
    assert kept == [kept[0]] * len(NAMES)

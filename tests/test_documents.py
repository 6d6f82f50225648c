"""What the README, docs/server.md and docs/api.md say about the server's
answers holds for the running application: fixed texts are quoted as it
gives them, and deleting a detection does what they say."""

from pathlib import Path

from kestrova_anpr import kestrova_anpr_server_app as m
from support.detection_app import jpeg
from support.server_app import serve

ROOT = Path(__file__).resolve().parents[1]
DOCUMENTS = ("README.md", "docs/server.md", "docs/api.md")


def read(name):
    """The document's text with every run of white space made one blank."""
    return " ".join((ROOT / name).read_text(encoding="utf-8").split())


def test_documents_tell_what_the_server_answers_and_deletes(fresh_server):
    with serve() as client:
        twin = client.post("/api/anpr/mmc/binary", content=jpeg(), params={"store": "false"})
        stored = client.post("/api/anpr", files={"image": ("car.jpg", jpeg())}).json()
        images = m.state.results_dir / "images"
        assert list(images.glob(f"{stored['detection_id']}_*"))
        client.delete(f"/api/history/{stored['detection_id']}")
        assert not list(images.glob(f"{stored['detection_id']}_*"))
    docs = {name: read(name) for name in DOCUMENTS}

    # No back-end could be started (the cloud one has no credentials here): the
    # answer's fixed text is quoted where the README and the route list explain it.
    reason = twin.json()["mmc_error"]
    assert reason == "MMC client not initialized. Results returned without MMC."
    assert f'"{reason}"' in docs["README.md"] and f'"{reason}"' in docs["docs/api.md"]

    # A deleted detection's pictures go with it, and every document says so.
    for name, text in docs.items():
        assert "kept when their history rows are deleted" not in text, name
        assert "leaves its files" not in text, name
    assert "removed with it when its history row is deleted" in docs["README.md"]
    assert "batch-delete) removes its files" in docs["docs/server.md"]
    assert "deletes one, with its picture files" in docs["docs/api.md"]


def test_documents_tell_how_long_a_region_change_lasts(fresh_server):
    # Loading the models again (a model change, the health monitor's reload,
    # a restart) brings back the configured region.
    with serve() as client:
        client.put("/api/region", json={"region": "korea"})
        assert client.get("/api/region").json()["default_region"] == "korea"
        assert client.put("/api/models", json={"ocr_model": "int8"}).status_code == 200
        assert client.get("/api/region").json()["default_region"] == "univ"
    stale = (
        "changes it until the server stops",
        "the region, models and threads routes last until the server stops",
    )
    for name in ("docs/server.md", "docs/api.md"):
        text = read(name)
        assert not any(claim in text for claim in stale), name
        assert "until the models are next loaded" in text, name

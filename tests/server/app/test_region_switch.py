"""A real server over the demo models, its default region flipped over and
over while clients recognise a scene with two plates: every answer, batch
item and stored detection reads both plates under one region."""

import http.client
import itertools
import json
import threading
import time

import pytest

from support import demo_store, server_child
from support.daemon_env import free_port

SCENE = (demo_store.SAMPLES / "cn.jpg").read_bytes()
# Two regions whose characters differ on both of the scene's plates (Hangul
# against Latin), so each reading tells the region it was read under.
REGIONS = ("korea", "euplus")
FLOOD_SECONDS = 6
READERS = 6
BATCH_IMAGES = 6


@pytest.fixture
def server(tmp_path, monkeypatch):
    home = tmp_path / "anpr_home"
    demo_store.lay_demo_store(home)
    monkeypatch.setenv("KESTROVA_ANPR_HOME", str(home))
    monkeypatch.delenv("KESTROVA_VERBOSE", raising=False)
    port = free_port()
    child = server_child.spawn(port)
    yield port
    server_child.end(child)


class Client:
    """One keep-alive connection to the server."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=None, content_type=None):
        headers = {"Content-Type": content_type} if content_type else {}
        self.connection.request(method, path, body=body, headers=headers)
        answer = self.connection.getresponse()
        data = answer.read()
        assert answer.status == 200, (path, answer.status, data[:300])
        return json.loads(data)

    def set_region(self, region):
        return self.call("PUT", "/api/region", json.dumps({"region": region}), "application/json")

    def recognise(self):
        return self.call("POST", "/api/anpr/binary?pretty=false", SCENE, "image/jpeg")

    def recognise_batch(self):
        boundary = "b0undary"
        part = (
            f'--{boundary}\r\nContent-Disposition: form-data; name="images"; '
            'filename="cn.jpg"\r\nContent-Type: image/jpeg\r\n\r\n'
        ).encode()
        body = b"".join(part + SCENE + b"\r\n" for _ in range(BATCH_IMAGES))
        body += f"--{boundary}--\r\n".encode()
        answer = self.call(
            "POST", "/api/anpr/batch", body, f"multipart/form-data; boundary={boundary}"
        )
        assert [item["success"] for item in answer["results"]] == [True] * BATCH_IMAGES
        return [[p["plate_text"] for p in item["results"]] for item in answer["results"]]

    def close(self):
        self.connection.close()


def readings_by_region(port):
    """Plate text -> the region it reads as, learnt from the server itself."""
    client = Client(port)
    try:
        by_region = {}
        for region in REGIONS:
            assert client.set_region(region)["current_region"] == region
            by_region[region] = {p["plate_text"] for p in client.recognise()["results"]}
    finally:
        client.close()
    assert [len(texts) for texts in by_region.values()] == [2, 2]
    assert not by_region["korea"] & by_region["euplus"]
    return {text: region for region, texts in by_region.items() for text in texts}


def flood(port, seconds):
    """Flips the region from two threads while single and batch recognitions
    run; answers the plate lists of every single answer, the plate lists of
    each batch's items, and the number of switches."""
    stop = time.monotonic() + seconds
    answers, batches, flips, failures = [], [], [], []
    turns = itertools.count()

    def run(work):
        client = Client(port)
        try:
            while time.monotonic() < stop:
                work(client)
        except Exception as e:  # noqa: BLE001 - reported by the test
            failures.append(repr(e))
        finally:
            client.close()

    def flip(client):
        flips.append(client.set_region(REGIONS[next(turns) % 2]))

    def single(client):
        answers.append([p["plate_text"] for p in client.recognise()["results"]])

    def batch(client):
        batches.append(client.recognise_batch())

    workers = [flip, flip] + [single] * READERS + [batch]
    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    return answers, batches, len(flips)


def mixed(plate_lists, region_of):
    """The plate lists that are not the scene's two plates (once or more) read
    under one region."""
    return [
        plates
        for plates in plate_lists
        if not plates
        or len(plates) % 2
        or {region_of.get(text) for text in plates} not in [{region} for region in REGIONS]
    ]


def test_each_recognition_reads_every_plate_under_one_region(server):
    port = server
    region_of = readings_by_region(port)
    answers, batches, flips = flood(port, FLOOD_SECONDS)
    assert flips >= 20 and len(answers) >= 20 and batches
    batch_items = [plates for batch in batches for plates in batch]
    whole_batches = [[text for plates in batch for text in plates] for batch in batches]

    client = Client(port)
    try:
        stored = [row["plates"] for row in client.call("GET", "/api/history?limit=1000")]
        assert len(stored) == min(1000, 2 + len(answers) + len(batch_items))
        found = {
            name: f"{len(mixed(lists, region_of))} of {len(lists)}"
            for name, lists in [
                ("answers", answers),
                ("batch items", batch_items),
                ("batches", whole_batches),  # one region for all the items of a batch
                ("stored", stored),
            ]
        }
        assert found == {
            "answers": f"0 of {len(answers)}",
            "batch items": f"0 of {len(batch_items)}",
            "batches": f"0 of {len(batches)}",
            "stored": f"0 of {len(stored)}",
        }, f"mixed readings after {flips} switches"
        # A switch is in force for every request begun after its answer.
        for region in REGIONS * 3:
            client.set_region(region)
            texts = [p["plate_text"] for p in client.recognise()["results"]]
            assert {region_of[text] for text in texts} == {region}
    finally:
        client.close()

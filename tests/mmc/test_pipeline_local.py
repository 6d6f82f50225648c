"""The recognition pipeline with a real local back-end on the fake llama-server:
each plate gets the make/model/colour keys of its own answer."""

import base64
import io
import json

import numpy as np
from PIL import Image

from kestrova_anpr import kestrova_anpr_mmc_local as local
from kestrova_anpr import kestrova_anpr_sdk as sdk


class Detector:
    def detector(self, img):
        return [
            {"bbox": [100, 200, 160, 220], "score": 0.91, "class": "license_plate"},
            {"bbox": [300, 50, 380, 80], "score": 0.8, "class": "license_plate"},
        ]


class Ocr:
    def __init__(self):
        self.readings = iter([("AB123", 97), ("", 0)])

    def predict(self, pic):
        return next(self.readings)


def test_pipeline_merges_local_answers_into_each_plate(fake_llama):
    first = {"make": "Skoda", "make_conf": 0.9, "color": "blue", "color_conf": 0.8}
    second = {"make": "Fiat", "plate": "ZZ999", "plate_conf": 0.734}
    fake_llama.configure(answers=[json.dumps(first), "prose " + json.dumps(second) + " done"])
    img = np.zeros((400, 640, 3), np.uint8)
    with local.kt_anpr_mmc_local(
        server_bin=str(fake_llama.path), startup_timeout=20, mmc_expand=1.0
    ) as mmc:
        out = sdk.kestrova_anpr_from_cv2(Detector(), Ocr(), img, mmc)
    assert "mmc_error" not in out
    one, two = out["results"]
    assert (
        one["ocr"],
        one["ocr_conf"],
        one["mmc_make"],
        one["mmc_color_conf"],
        one["mmc_plate"],
    ) == ("AB123", 97, "Skoda", 0.8, "")
    # An empty reading is replaced by the back-end's plate: its confidence (0.734, kept as 0.73) in percent.
    assert (two["ocr"], two["ocr_conf"], two["mmc_make"], two["mmc_model"]) == (
        "ZZ999",
        73.0,
        "Fiat",
        "unknown",
    )
    assert out["mmc_request_sec"] >= out["mmc_model_sec"] > 0
    # Each plate's own crop, from the box the pipeline gave as fractions of the frame: the
    # first is cut at (39, 179, 220, 240), 0.55 * 400 being a hair above 220 in binary.
    sent = [
        chat["messages"][0]["content"][0]["image_url"]["url"].split(",")[1]
        for chat in fake_llama.chats()
    ]
    assert [Image.open(io.BytesIO(base64.b64decode(s))).size for s in sent] == [
        (1280, 431),
        (1280, 480),
    ]


def test_pipeline_reports_a_stopped_server_as_mmc_error(fake_llama):
    mmc = local.kt_anpr_mmc_local(server_bin=str(fake_llama.path), startup_timeout=20)
    mmc.close()
    out = sdk.kestrova_anpr_from_cv2(Detector(), Ocr(), np.zeros((400, 640, 3), np.uint8), mmc)
    assert out["mmc_error"].startswith("URLError: ") and "mmc_make" not in out["results"][0]

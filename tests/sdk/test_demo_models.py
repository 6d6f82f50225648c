"""The shipped demo models read the committed sample scenes through the real pipeline."""

import numpy as np
import pytest

from support import demo_store
from support.demo_store import MODELS, SAMPLES
from support.plate_pictures import PLATES, plate_rgb

try:
    from kestrova_anpr import kestrova_anpr_from_image_file, kt_anpr_detector_v17, kt_anpr_ocr_v17
except ImportError as exc:  # the engines or the pipeline are not built yet
    pytestmark = pytest.mark.skip(reason=f"the recognition pipeline is not importable: {exc}")

# Sample scene -> {"region": region given to the recogniser, "plates": plate texts}.
SAMPLE_PLATES = demo_store.sample_plates()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A model store holding the demo models, checked against the package's records."""
    with demo_store.demo_home(tmp_path_factory.mktemp("anpr_home")) as home:
        yield home


# Every detector file with every recogniser file: a sample can pass with one
# recogniser and fall under the filter with the other on the same box.
@pytest.mark.parametrize("ocr_model", ["fp32", "int8"])
@pytest.mark.parametrize("detector_model", ["640p_fp32", "320p_fp32"])
@pytest.mark.parametrize("with_region", [True, False], ids=["region", "univ"])
def test_samples_read_their_plates(store, detector_model, ocr_model, with_region):
    """Each sample is read with its region and with none (the console's default),
    confidently enough to pass the console's default filter of 50."""
    detector = kt_anpr_detector_v17(detector_model, "cpu")
    assert len(SAMPLE_PLATES) == 5
    for name, sample in SAMPLE_PLATES.items():
        ocr = kt_anpr_ocr_v17(ocr_model, sample["region"] if with_region else "univ", "cpu")
        result = kestrova_anpr_from_image_file(detector, ocr, str(SAMPLES / name))
        assert sorted(p["ocr"] for p in result["results"]) == sample["plates"], name
        assert all(p["ocr_conf"] >= 50 for p in result["results"]), (name, result["results"])


def test_model_files_fit_the_size_budget():
    """The demo pair ships inside the repository: all its files stay within 40 MB."""
    records = demo_store.records()
    assert sum(rec["size"] for rec in records.values()) <= 40_000_000
    assert all((MODELS / name).stat().st_size == rec["size"] for name, rec in records.items())


@pytest.mark.parametrize("ocr_model", ["fp32", "int8"])
def test_recognisers_read_crops_in_the_pipelines_channel_order(store, ocr_model):
    """The pipeline hands the recogniser crops of the image in its own channel order
    (blue-green-red, as `kestrova_anpr_from_image` takes it) and the engine reverses
    them, so the network gets red-green-blue, the order it was trained on. Blurred
    small plates show a file trained on the other order: it reads them worse in
    this order than reversed. (The general recogniser, which leads the Latin
    readings, tells colours little apart, so the two orders may tie.)"""
    ocr = kt_anpr_ocr_v17(ocr_model, "univ", "cpu")
    clean = [np.ascontiguousarray(plate_rgb(*p)[:, :, ::-1]) for p in PLATES]
    assert [text for text, _ in ocr.predict(clean)] == [p[0] for p in PLATES]
    exact = {"documented": 0, "reversed": 0}
    for height in (32, 44):
        for blur in (1.2, 2.0, 2.6):
            rgb = [plate_rgb(*p, height=height, blur=blur) for p in PLATES]
            for order, crops in (
                ("documented", [np.ascontiguousarray(c[:, :, ::-1]) for c in rgb]),
                ("reversed", rgb),
            ):
                exact[order] += sum(
                    text == p[0] for (text, _), p in zip(ocr.predict(crops), PLATES)
                )
    assert exact["documented"] >= exact["reversed"], exact
    assert exact["documented"] >= len(PLATES) * 3, exact


# Drawn text -> reading: a seven-character reading is fitted to the plate form it
# matches with the fewest character-for-twin substitutions (0/O, 1/I, 8/B, 5/S,
# 2/Z, 6/G); one that matches a form as read, or fits none, stays as read.
FORM_READINGS = [
    ("0PQ4172", "OPQ4172"),  # a leading letter O drawn as a zero (ABC1234)
    ("0TX3J91", "OTX3J91"),  # the same on a Mercosur plate (ABC1D23)
    ("BL123A0", "BL123AO"),  # letters in the last places (AB123CD)
    ("0V12ABC", "OV12ABC"),  # a leading O on a British plate (AB12CDE)
    ("LPM80S7", "LPM8057"),  # a letter in a digit place becomes its digit
    ("1AB2345", "1AB2345"),  # a form of its own as read: a 1 before letters stays
    ("0PQ417", "0PQ417"),  # six characters: no form
]


@pytest.mark.parametrize("ocr_model", ["fp32", "int8"])
def test_plate_forms_fit_letters_and_digits_to_their_places(store, ocr_model):
    ocr = kt_anpr_ocr_v17(ocr_model, "univ", "cpu")
    crops = [
        np.ascontiguousarray(plate_rgb(text, (245, 245, 245), (20, 20, 20), None)[:, :, ::-1])
        for text, _ in FORM_READINGS
    ]
    assert [text for text, _ in ocr.predict(crops)] == [want for _, want in FORM_READINGS]

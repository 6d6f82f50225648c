"""The library reads pictures of more than 8 bits a channel as it reads their
8-bit picture: files through the file entry point, Pillow pictures through
the picture entry point."""

import pytest
from PIL import Image

from kestrova_anpr import (
    kestrova_anpr_from_image_file,
    kestrova_anpr_from_pil,
    kt_anpr_detector_v17,
    kt_anpr_ocr_v17,
)
from support import deep_pictures, demo_store


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    with demo_store.demo_home(tmp_path_factory.mktemp("anpr_home")):
        yield kt_anpr_detector_v17("640p_fp32", "cpu"), kt_anpr_ocr_v17("fp32", "eup", "cpu")


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    return deep_pictures.write(tmp_path_factory.mktemp("deep"))


def readings(result):
    return [{k: p[k] for k in ("ocr", "ocr_conf", "ltrb", "ltrb_conf")} for p in result["results"]]


@pytest.fixture(scope="module")
def grey_reading(engines, pictures):
    result = readings(kestrova_anpr_from_image_file(*engines, str(pictures / deep_pictures.GREY)))
    assert [p["ocr"] for p in result] == [deep_pictures.PLATE]
    return result


@pytest.mark.parametrize("name", deep_pictures.SIXTEEN_BITS)
def test_sixteen_bit_files_and_pictures_read_as_the_eight_bit_one(
    engines, pictures, grey_reading, name
):
    path = str(pictures / name)
    assert readings(kestrova_anpr_from_image_file(*engines, path)) == grey_reading
    with Image.open(path) as opened:
        assert readings(kestrova_anpr_from_pil(*engines, opened)) == grey_reading


@pytest.mark.parametrize("name", deep_pictures.OWN_RANGE)
def test_integer_and_float_files_are_read_over_their_own_range(engines, pictures, name):
    result = kestrova_anpr_from_image_file(*engines, str(pictures / name))
    assert [p["ocr"] for p in result["results"]] == [deep_pictures.PLATE]

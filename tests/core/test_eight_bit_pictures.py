"""Pictures of more than 8 bits a channel become 8-bit RGB spread over their
range, where the imaging library's conversion clips them at 255."""

import math

import numpy as np
import pytest
from PIL import Image

from kestrova_anpr import _kanpr_testing as testing
from support import deep_pictures

# 16-bit samples and their nearest of the 256 levels (v * 255 / 65535, halves
# up): either side of each rounding edge, and both ends.
SIXTEEN = [0, 128, 129, 257, 32767, 32768, 65406, 65407, 65535]
SIXTEEN_LEVELS = [0, 0, 1, 1, 127, 128, 254, 255, 255]


def picture(mode, values, dtype):
    """One row of samples of `dtype` in `mode`."""
    return Image.frombytes(mode, (len(values), 1), np.array(values, dtype).tobytes())


def from_file(tmp_path, name, pic):
    pic.save(tmp_path / name)
    return Image.open(tmp_path / name)


@pytest.mark.parametrize(
    "make,levels",
    [
        (lambda _: picture("I;16", SIXTEEN, "<u2"), SIXTEEN_LEVELS),
        (lambda _: picture("I;16B", SIXTEEN, ">u2"), SIXTEEN_LEVELS),
        # Opened as 32-bit integers, read from a file of 16-bit samples.
        (lambda t: from_file(t, "a.pgm", picture("I;16", SIXTEEN, "<u2")), SIXTEEN_LEVELS),
        # 32-bit integers from a file of 32-bit samples, or made in memory:
        # over their own range.
        (lambda t: from_file(t, "a.tiff", picture("I", [-10, 0, 245], "i4")), [0, 10, 255]),
        (lambda _: picture("I", [-10, 0, 245], "i4"), [0, 10, 255]),
        # Floats over their own finite range; NaN dark, infinities at the ends.
        (
            lambda _: picture("F", [0.25, 0.5, 1.25, math.nan, math.inf, -math.inf], "f4"),
            [0, 64, 255, 0, 255, 0],
        ),
        (lambda _: picture("F", [7.5] * 3, "f4"), [0, 0, 0]),
        (lambda _: picture("L", [0, 7, 255], "u1"), [0, 7, 255]),
    ],
    ids=["I;16", "I;16B", "I from 16 bits", "I from 32 bits", "I", "F", "flat F", "L"],
)
def test_samples_are_spread_over_their_range(tmp_path, make, levels):
    out = testing.rgb_picture(Image, make(tmp_path))
    assert out.mode == "RGB"
    assert np.asarray(out).tolist() == [[[v] * 3 for v in levels]]


def test_sixteen_bit_files_decode_to_the_eight_bit_picture(tmp_path):
    """The widened levels of the sample scene come back exactly, and an RGB
    picture is handed back as it is."""
    deep_pictures.write(tmp_path)
    levels = deep_pictures.grey()
    for name in deep_pictures.SIXTEEN_BITS:
        with Image.open(tmp_path / name) as opened:
            out = np.asarray(testing.rgb_picture(Image, opened))
        assert (out == levels[:, :, None]).all(), name
    rgb = Image.new("RGB", (2, 2))
    assert testing.rgb_picture(Image, rgb) is rgb

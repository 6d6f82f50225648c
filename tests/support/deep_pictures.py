"""The eu sample scene as greyscale pictures of more than 8 bits a channel,
in the files the imaging library writes, beside its 8-bit greyscale picture
(which the demo models read as AUSRB86)."""

import numpy as np
from PIL import Image

from support.demo_store import SAMPLES

PLATE = "AUSRB86"
GREY = "grey8.png"
# Files of 16-bit samples, in the modes they open in: their 0..65535 range
# holds the 8-bit picture's levels widened (v * 257), so they must decode to
# exactly its pixels.
SIXTEEN_BITS = {
    "i16.png": "I;16",
    "i16.tiff": "I;16",
    "i16b.tiff": "I;16B",
    "i16.pgm": "I",  # 16-bit samples widened to 32-bit integers while read
}
# Files of no range of their format: 32-bit integers and floats, read over
# their own lowest..highest values.
OWN_RANGE = {"i32.tiff": "I", "f32.tiff": "F"}


def grey():
    """The 8-bit greyscale picture's levels, height x width."""
    with Image.open(SAMPLES / "eu.jpg") as picture:
        return np.asarray(picture.convert("L"))


def write(folder):
    """Writes the 8-bit picture and every deeper one into `folder`; returns
    the folder."""
    levels = grey()
    size = levels.shape[::-1]
    wide = levels.astype(np.uint32) * 257
    Image.fromarray(levels).save(folder / GREY)
    Image.frombytes("I;16", size, wide.astype("<u2").tobytes()).save(folder / "i16.png")
    Image.frombytes("I;16", size, wide.astype("<u2").tobytes()).save(folder / "i16.tiff")
    Image.frombytes("I;16B", size, wide.astype(">u2").tobytes()).save(folder / "i16b.tiff")
    Image.frombytes("I;16", size, wide.astype("<u2").tobytes()).save(folder / "i16.pgm")
    # Below zero and beyond 16 bits, so that no fixed range would fit it.
    shifted = levels.astype(np.int32) * 1000 - 50000
    Image.frombytes("I", size, shifted.astype(np.int32).tobytes()).save(folder / "i32.tiff")
    Image.frombytes("F", size, (levels / 255).astype(np.float32).tobytes()).save(
        folder / "f32.tiff"
    )
    for name, mode in {**SIXTEEN_BITS, **OWN_RANGE}.items():
        with Image.open(folder / name) as opened:
            assert opened.mode == mode, (name, opened.mode)
    return folder

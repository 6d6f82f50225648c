"""Encoded test pictures."""

import io

import numpy as np
from PIL import Image


def image_bytes(width=640, height=480, fmt="PNG", value=120):
    """A plain grey picture encoded as `fmt`."""
    pixels = np.full((height, width, 3), value, np.uint8)
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, fmt)
    return buf.getvalue()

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


def blank_png(width, height, rows=None):
    """A black RGB PNG of any size, written row by row: a file of a few hundred
    kilobytes whose pixels would fill width x height x 3 bytes once decoded.
    With `rows`, only that many rows are written: the header tells the size,
    decoding fails."""
    import struct
    import zlib

    def chunk(kind, data):
        return (
            struct.pack(">I", len(data))
            + kind
            + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        )

    packer = zlib.compressobj(9)
    row = bytes(1 + 3 * width)  # filter byte 0, then the pixels
    rows_per_step = max(1, (1 << 22) // len(row))
    body = []
    written = height if rows is None else rows
    for start in range(0, written, rows_per_step):
        body.append(packer.compress(row * min(rows_per_step, written - start)))
    body.append(packer.flush())
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", b"".join(body))
        + chunk(b"IEND", b"")
    )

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


# Pictures the imaging library would hand to Ghostscript to draw: encapsulated
# PostScript as plain text (with and without the EPSF mark), in the DOS binary
# wrapper, and wrapped in an IPTC/NAA stream whose picture is that program.
_POSTSCRIPT = b"%%BoundingBox: 0 0 64 64\n0 0 moveto 64 64 lineto stroke\nshowpage\n%%EOF\n"
_EPSF = b"%!PS-Adobe-3.0 EPSF-3.0\n" + _POSTSCRIPT


def _dos_eps(program):
    import struct

    # Magic, offset and length of the PostScript section, no WMF or TIFF preview.
    header = struct.pack("<IIIIIIIH", 0xC6D3D0C5, 30, len(program), 0, 0, 0, 0, 0xFFFF)
    return header + program


def _iptc_wrapping(picture):
    import struct

    def field(record, dataset, data):
        return bytes([0x1C, record, dataset]) + struct.pack(">H", len(data)) + data

    # One grey layer of 64 x 64, compressed as a picture of its own (5).
    return (
        field(3, 60, bytes([1, 0]))
        + field(3, 20, bytes([64]))
        + field(3, 30, bytes([64]))
        + field(3, 120, bytes([5]))
        + field(8, 10, picture)
    )


GHOSTSCRIPT_PICTURES = {
    "plain EPS": b"%!PS-Adobe-3.0\n" + _POSTSCRIPT,
    "EPSF": _EPSF,
    "DOS binary EPS": _dos_eps(_EPSF),
    "IPTC wrapping EPS": _iptc_wrapping(_EPSF),
}


def ghostscript_stand_in(folder):
    """A stand-in `gs` in `folder`/bin that notes each start in `folder`/gs-started.
    Returns (the bin folder to put first on PATH, the notes file)."""
    bin_folder = folder / "bin"
    bin_folder.mkdir()
    started = folder / "gs-started"
    gs = bin_folder / "gs"
    gs.write_text(f'#!/bin/sh\necho "$@" >> "{started}"\nexit 1\n')
    gs.chmod(0o755)
    return bin_folder, started

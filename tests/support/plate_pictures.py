"""Plate pictures drawn with Pillow's own scalable font (no system font needed),
for tests that feed the demo recognisers plates they can read."""

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

# (text, background, characters, band at the left or None), red-green-blue. The
# colours are those of common plates: white, yellow, blue, green and grey ones.
PLATES = [
    ("AB123CD", (245, 245, 245), (20, 20, 20), (20, 50, 160)),
    ("KT4821", (250, 215, 40), (20, 20, 20), (20, 50, 160)),
    ("7XRV254", (235, 240, 250), (20, 30, 110), None),
    ("LPM8057", (245, 245, 245), (130, 20, 20), None),
    ("A12345", (20, 60, 180), (245, 245, 245), None),
    ("D52871", (30, 150, 80), (245, 245, 245), None),
    ("RTX3J91", (246, 246, 246), (20, 20, 20), (25, 60, 170)),
    ("HNZ6043", (185, 188, 190), (20, 20, 20), None),
]


def plate_rgb(text, background, ink, band, height=60, blur=0.0):
    """The plate as an H x W x 3 red-green-blue array, with a margin of road
    around it as a detector's box leaves, optionally blurred."""
    font = ImageFont.load_default(size=int(height * 0.8))
    left, top, right, bottom = font.getbbox(text)
    x0 = int(height * 0.45) if band else int(height * 0.15)
    w = x0 + (right - left) + int(height * 0.2)
    img = Image.new("RGB", (w, height), background)
    d = ImageDraw.Draw(img)
    if band:
        d.rectangle([0, 0, int(height * 0.3), height], fill=band)
    d.text((x0 - left, (height - (bottom - top)) // 2 - top), text, fill=ink, font=font)
    d.rectangle([0, 0, w - 1, height - 1], outline=ink, width=2)
    out = Image.new("RGB", (w + 12, height + 10), (90, 90, 95))
    out.paste(img, (6, 5))
    if blur:
        out = out.filter(ImageFilter.GaussianBlur(blur))
    return np.asarray(out)

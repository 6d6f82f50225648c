"""Synthetic scenes: plates placed in perspective on generated backgrounds.

`make_scene` gives whole images with plate boxes (detector data); `make_crop`
gives a plate cut out of a small scene the way the pipeline cuts it out of a
detector box, already stretched to the recogniser's input (recogniser data).
"""

from __future__ import annotations

import io

import numpy as np
from PIL import Image, ImageDraw, ImageEnhance, ImageFilter, ImageFont

from common import DIGITS, GEN_REVISION, GROUPS, LATIN, REC_H, REC_W, resize_rgb
from plates import DECOR_FONTS, FONT_DIR, LATIN_FONTS, render_plate

WORDS = [
    "PARKING",
    "EXIT",
    "STOP",
    "Open 24h",
    "Pharmacy",
    "SALE -50%",
    "Bakery",
    "Hotel",
    "Taxi",
    "BUS",
    "No entry",
    "Welcome",
    "Cafe",
    "Garage",
    "Tel. 555 0199",
    "Zone B",
    "Service",
    "Police",
    "Wash",
    "Diesel 1.79",
    "Max 3.5t",
    "Lane 2",
    "www.example.org",
    "Entrance",
    "Keep clear",
    "Loading bay",
    "City Centre",
    "Airport 12km",
]


def _font(path, size):
    return ImageFont.truetype(f"{FONT_DIR}/{path}", size)


def _colour(rng, lo=0, hi=256):
    return tuple(int(v) for v in rng.integers(lo, hi, 3))


# ---------------------------------------------------------------- backgrounds


def background(rng, w: int, h: int) -> Image.Image:
    """Smooth gradient, a texture of shapes, and (often) sign-like text."""
    a = np.linspace(0, 1, h, dtype=np.float32)[:, None, None]
    top, bot = np.array(_colour(rng), np.float32), np.array(_colour(rng), np.float32)
    base = top * (1 - a) + bot * a
    img = np.broadcast_to(base, (h, w, 3)).copy()
    # Low-frequency texture.
    small = rng.normal(0, rng.uniform(5, 40), (max(h // 16, 2), max(w // 16, 2), 3)).astype(
        np.float32
    )
    tex = (
        np.asarray(
            Image.fromarray(np.uint8(np.clip(small + 128, 0, 255))).resize((w, h), Image.BILINEAR),
            np.float32,
        )
        - 128
    )
    img = Image.fromarray(np.uint8(np.clip(img + tex, 0, 255)))
    d = ImageDraw.Draw(img)
    for _ in range(int(rng.integers(8, 40))):
        k = rng.integers(5)
        x0, y0 = rng.integers(-w // 4, w), rng.integers(-h // 4, h)
        x1, y1 = x0 + rng.integers(4, w // 2 + 5), y0 + rng.integers(4, h // 2 + 5)
        c = _colour(rng)
        if k == 0:
            d.rectangle([x0, y0, x1, y1], fill=c)
        elif k == 1:
            d.ellipse([x0, y0, x1, y1], fill=c)
        elif k == 2:
            d.line([x0, y0, x1, y1], fill=c, width=int(rng.integers(1, 8)))
        elif k == 3:
            pts = [
                (int(rng.integers(0, w)), int(rng.integers(0, h)))
                for _ in range(int(rng.integers(3, 6)))
            ]
            d.polygon(pts, fill=c)
        else:  # a vehicle-like body with lights
            bw, bh = int(rng.integers(w // 8, w // 2 + 2)), 0
            bh = int(bw * rng.uniform(0.4, 0.8))
            d.rounded_rectangle([x0, y0, x0 + bw, y0 + bh], radius=max(bw // 10, 1), fill=c)
            lc = _colour(rng, 150)
            d.ellipse([x0 + bw * 0.05, y0 + bh * 0.3, x0 + bw * 0.2, y0 + bh * 0.45], fill=lc)
            d.ellipse([x0 + bw * 0.8, y0 + bh * 0.3, x0 + bw * 0.95, y0 + bh * 0.45], fill=lc)
    for _ in range(int(rng.integers(0, 6))):
        _sign(rng, img, d, w, h)
    return img


def _sign(rng, img, d, w, h):
    """Text that is not a plate: words, signs, long strings, several lines."""
    size = int(rng.integers(10, max(12, h // 8)))
    fonts = DECOR_FONTS + LATIN_FONTS
    font = _font(fonts[rng.integers(len(fonts))], size)
    k = rng.integers(4)
    if k == 0:
        text = WORDS[rng.integers(len(WORDS))]
    elif k == 1:
        text = WORDS[rng.integers(len(WORDS))] + "\n" + WORDS[rng.integers(len(WORDS))]
    elif k == 2:  # long alphanumeric strings (serial numbers, phone numbers)
        text = "".join(rng.choice(list(LATIN + DIGITS + " ."), int(rng.integers(12, 22))))
    else:
        text = WORDS[rng.integers(len(WORDS))].lower()
    x, y = int(rng.integers(0, w)), int(rng.integers(0, h))
    bb = d.multiline_textbbox((x, y), text, font=font)
    if rng.random() < 0.6:
        pad = int(size * rng.uniform(0.2, 0.8))
        d.rectangle([bb[0] - pad, bb[1] - pad, bb[2] + pad, bb[3] + pad], fill=_colour(rng))
    d.multiline_text((x, y), text, fill=_colour(rng), font=font)


# ---------------------------------------------------------------- placement


def _perspective_coeffs(dst, src):
    """PIL PERSPECTIVE data mapping output points `dst` onto input points `src`."""
    m, b = [], []
    for (x, y), (u, v) in zip(dst, src):
        m.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        m.append([0, 0, 0, x, y, 1, -v * x, -v * y])
        b += [u, v]
    return np.linalg.solve(np.array(m, np.float64), np.array(b, np.float64)).tolist()


def plate_quad(rng, pw, ph, tw, cx, cy, strength=1.0):
    """Corners (tl, tr, br, bl) of a plate of width `tw` centred at (cx, cy)."""
    th = tw * ph / pw * rng.uniform(0.9, 1.1)
    yaw = rng.uniform(-0.25, 0.25) * strength  # one side shorter than the other
    pitch = rng.uniform(-0.12, 0.12) * strength
    ang = np.deg2rad(rng.normal(0, 4) * strength)
    shear = rng.uniform(-0.1, 0.1) * strength
    hw, hh = tw / 2, th / 2
    pts = np.array(
        [
            [-hw * (1 - pitch), -hh * (1 - yaw)],
            [hw * (1 - pitch), -hh * (1 + yaw)],
            [hw * (1 + pitch), hh * (1 + yaw)],
            [-hw * (1 + pitch), hh * (1 - yaw)],
        ]
    )
    pts[:, 0] += shear * pts[:, 1]
    rot = np.array([[np.cos(ang), -np.sin(ang)], [np.sin(ang), np.cos(ang)]])
    return pts @ rot.T + np.array([cx, cy])


def paste_plate(img: Image.Image, plate: Image.Image, quad) -> tuple[float, float, float, float]:
    """Warp `plate` onto `quad` of `img` in place; returns the clipped axis-aligned box."""
    return paste_quad(img, plate, quad)


def paste_quad(img: Image.Image, pic: Image.Image, quad, inner=None):
    """Warp `pic` onto `quad`; with `inner` (a rectangle of `pic`) the quad is that
    rectangle's and the picture around it is warped along. Returns the box of the
    inner rectangle (or of the whole picture) in `img`, clipped."""
    x0r, y0r, x1r, y1r = inner if inner else (0, 0, pic.width, pic.height)
    h_src = _homography([(x0r, y0r), (x1r, y0r), (x1r, y1r), (x0r, y1r)], quad)
    corners = np.array(
        [[0, 0, 1], [pic.width, 0, 1], [pic.width, pic.height, 1], [0, pic.height, 1]], np.float64
    )
    outer = corners @ h_src.T
    outer = outer[:, :2] / outer[:, 2:3]
    ox0, oy0 = np.floor(outer.min(0)).astype(int)
    ox1, oy1 = np.ceil(outer.max(0)).astype(int)
    local = outer - np.array([ox0, oy0])
    src = [(0, 0), (pic.width, 0), (pic.width, pic.height), (0, pic.height)]
    coeffs = _perspective_coeffs(local.tolist(), src)
    size = (int(ox1 - ox0), int(oy1 - oy0))
    warped = pic.transform(size, Image.PERSPECTIVE, coeffs, Image.BILINEAR)
    mask = Image.new("L", pic.size, 255).transform(size, Image.PERSPECTIVE, coeffs, Image.BILINEAR)
    img.paste(warped, (int(ox0), int(oy0)), mask)
    q = np.asarray(quad)
    bx0, by0 = q.min(0)
    bx1, by1 = q.max(0)
    return (max(bx0, 0.0), max(by0, 0.0), min(bx1, img.width), min(by1, img.height))


def _homography(src, dst):
    """3x3 matrix mapping the points `src` onto `dst`."""
    return np.append(_perspective_coeffs(src, dst), 1.0).reshape(3, 3)


def occlude(rng, plate: Image.Image) -> Image.Image:
    """Small occluders at the plate's edges: bars, blobs, a tow hook or a frame."""
    d = ImageDraw.Draw(plate)
    w, h = plate.size
    k = rng.integers(3)
    c = _colour(rng, 0, 90)
    if k == 0:  # a bar over the top or bottom border
        y = int(rng.choice([rng.uniform(0, 0.12), rng.uniform(0.88, 1.0)]) * h)
        d.rectangle([0, y - h * 0.06, w, y + h * 0.06], fill=c)
    elif k == 1:  # a blob on a corner
        cx, cy = rng.choice([0, w]), rng.choice([0, h])
        r = rng.uniform(0.12, 0.3) * h
        d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=c)
    else:  # a thick frame
        d.rectangle([0, 0, w - 1, h - 1], outline=c, width=int(h * rng.uniform(0.04, 0.09)))
    return plate


def photometric(rng, img: Image.Image, strength=1.0) -> Image.Image:
    """Lighting, colour cast, blur, noise and JPEG compression."""
    img = ImageEnhance.Brightness(img).enhance(
        rng.uniform(1 - 0.45 * strength, 1 + 0.35 * strength)
    )
    img = ImageEnhance.Contrast(img).enhance(rng.uniform(1 - 0.4 * strength, 1 + 0.3 * strength))
    a = np.asarray(img, np.float32)
    a = a * rng.uniform(1 - 0.12 * strength, 1 + 0.12 * strength, 3)
    if rng.random() < 0.4:  # uneven light: a shadow or glare gradient
        h, w = a.shape[:2]
        g = np.linspace(
            rng.uniform(0.55, 1.0),
            rng.uniform(1.0, 1.3),
            w if rng.random() < 0.5 else h,
            dtype=np.float32,
        )
        a = a * (g[None, :, None] if g.size == w else g[:, None, None])
    img = Image.fromarray(np.uint8(np.clip(a, 0, 255)))
    if rng.random() < 0.6:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.2, 1.3) * strength))
    a = np.asarray(img, np.float32)
    a = a + rng.normal(0, rng.uniform(0, 9) * strength, a.shape).astype(np.float32)
    img = Image.fromarray(np.uint8(np.clip(a, 0, 255)))
    if rng.random() < 0.5:
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=int(rng.integers(35, 95)))
        img = Image.open(io.BytesIO(buf.getvalue())).convert("RGB")
    return img


def _plate(rng, group):
    plate, label = render_plate(rng, group)
    if rng.random() < 0.15:
        plate = occlude(rng, plate)
    return plate, label


# ---------------------------------------------------------------- scenes and crops


def scene_size(rng):
    w = int(rng.integers(480, 1281))
    ratio = rng.choice([0.5625, 0.75, 1.0, 1.33], p=[0.45, 0.35, 0.1, 0.1])
    return w, int(w * ratio)


def make_scene(rng, w, h, rel_width=(0.07, 0.35), max_plates=4, groups=GROUPS):
    """A scene with 0..max_plates plates: (image, [(box, label, group), ...])."""
    img = background(rng, w, h)
    n = int(rng.choice(np.arange(max_plates + 1), p=[0.06] + [0.94 / max_plates] * max_plates))
    placed = []
    tries = 0
    while len(placed) < n and tries < 30:
        tries += 1
        group = groups[rng.integers(len(groups))]
        plate, label = _plate(rng, group)
        tw = w * np.exp(rng.uniform(np.log(rel_width[0]), np.log(rel_width[1])))
        th = tw * plate.height / plate.width
        if th > 0.8 * h:
            continue
        cx = rng.uniform(tw * 0.45, w - tw * 0.45)
        cy = rng.uniform(th * 0.45, h - th * 0.45)
        quad = plate_quad(rng, plate.width, plate.height, tw, cx, cy)
        x0, y0 = quad.min(0)
        x1, y1 = quad.max(0)
        if any(
            x0 < b[2] + 4 and b[0] - 4 < x1 and y0 < b[3] + 4 and b[1] - 4 < y1
            for b, _, _ in placed
        ):
            continue
        if rng.random() < 0.5:  # a vehicle body around the plate
            d = ImageDraw.Draw(img)
            bw = tw * rng.uniform(2.5, 5)
            bh = bw * rng.uniform(0.35, 0.6)
            bx0, by0 = cx - bw / 2, cy - bh * rng.uniform(0.55, 0.85)
            if not any(
                bx0 < b[2] and b[0] < bx0 + bw and by0 < b[3] and b[1] < by0 + bh
                for b, _, _ in placed
            ):
                d.rounded_rectangle(
                    [bx0, by0, bx0 + bw, by0 + bh], radius=bw * 0.08, fill=_colour(rng)
                )
        box = paste_plate(img, plate, quad)
        placed.append((box, label, group))
    img = photometric(rng, img)
    return img, placed


def make_crop(rng, group: str, strength=1.0, raw=False):
    """A plate as the pipeline hands it to the recogniser, stretched to REC_W x REC_H
    (RGB uint8), with its label; `raw` gives the cut-out picture before stretching."""
    plate, label = _plate(rng, group)
    lo, hi = {
        "euplus": (90, 400),
        "euplus_stickers": (90, 400),
        "na": (70, 300),
        "korea": (90, 400),
        "china": (80, 360),
        "japan": (75, 300) if GEN_REVISION < 2 else (100, 320),
        "brazil": (80, 360),
    }[group]
    tw = float(np.exp(rng.uniform(np.log(lo), np.log(hi))))
    th = tw * plate.height / plate.width
    pw, ph = int(tw * 1.8) + 8, int(th * 2.2) + 8
    img = background(rng, pw, ph)
    quad = plate_quad(rng, plate.width, plate.height, tw, pw / 2, ph / 2, strength=0.7 * strength)
    x0, y0, x1, y1 = paste_plate(img, plate, quad)
    img = photometric(rng, img, strength)
    bw, bh = x1 - x0, y1 - y0
    # Detector boxes are never exact: grow or shrink each edge a little.
    x0 -= bw * rng.uniform(-0.03, 0.08)
    x1 += bw * rng.uniform(-0.03, 0.08)
    y0 -= bh * rng.uniform(-0.05, 0.15)
    y1 += bh * rng.uniform(-0.05, 0.15)
    # The pipeline truncates box coordinates to integers before cutting.
    box = (max(int(x0), 0), max(int(y0), 0), min(int(x1), pw), min(int(y1), ph))
    crop = img.crop(box)
    return (crop if raw else resize_rgb(crop, REC_W, REC_H)), label

"""Photograph-like synthetic data: plates on drawn cars, decorations, camera effects.

`make_photo_scene` gives detector scenes: plates from 2 % to 35 % of the image
width on the bumpers of drawn car fronts and backs, some in dealer frames with
a city line (the frame is not part of the box: boxes lie on the plate's outer
border), among hard negatives shaped like car parts and signs (grilles,
headlights, badges, speed-limit discs, number-like text). `make_photo_crop`
gives recogniser crops of such plates cut along a detector-like box.

`hard=True` selects the settings of the held-out "hard" set: stronger
perspective, smaller and more blurred plates, more night and infrared pictures
and heavier compression than the training settings, so that the set measures
what training did not see.
"""

from __future__ import annotations

import io

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

from common import DIGITS, LATIN, REC_H, REC_W, resize_rgb
from plates import DECOR_FONTS, REAL_LATIN_FONTS, _font, render_plate
from scenes import _colour, _sign, background, occlude, paste_quad, plate_quad

CITIES = [
    "SPRINGFIELD",
    "Riverside Motors",
    "AUTO CENTER",
    "Fairview",
    "Georgetown",
    "Lakewood Ford",
    "Madison",
    "Clinton Auto",
    "Salem",
    "Franklin Toyota",
    "Greenville",
    "Bristol Cars",
]
CONDITIONS = ("day", "blur", "low-res", "night", "infrared", "glare")


# ---------------------------------------------------------------- plates in frames


def framed_plate(rng, plate: Image.Image):
    """The plate inside a dealer or chrome frame with a city line: (picture, plate
    rectangle inside it as x0, y0, x1, y1)."""
    w, h = plate.size
    side, top, bottom = (
        int(w * rng.uniform(0.03, 0.06)),
        int(h * rng.uniform(0.08, 0.2)),
        int(h * rng.uniform(0.15, 0.35)),
    )
    out = Image.new(
        "RGB",
        (w + 2 * side, h + top + bottom),
        _colour(rng, 0, 80) if rng.random() < 0.6 else _colour(rng, 150, 230),
    )
    out.paste(plate, (side, top))
    d = ImageDraw.Draw(out)
    text = CITIES[rng.integers(len(CITIES))]
    font = _font(
        DECOR_FONTS[rng.integers(len(DECOR_FONTS))]
        if rng.random() < 0.5
        else REAL_LATIN_FONTS[rng.integers(len(REAL_LATIN_FONTS))],
        max(8, int(bottom * 0.6)),
    )
    tw = d.textlength(text, font=font)
    d.text(
        ((out.width - tw) / 2, h + top + bottom * 0.12),
        text,
        fill=_colour(rng, 170, 256),
        font=font,
    )
    return out, (side, top, side + w, top + h)


# ---------------------------------------------------------------- cars and car-like negatives


def _shaded(d, box, colour, radius):
    """A body panel: a rounded box lit from above."""
    x0, y0, x1, y1 = box
    steps = 6
    for i in range(steps):
        f = 1.15 - 0.3 * i / steps
        c = tuple(int(min(255, v * f)) for v in colour)
        yy0 = y0 + (y1 - y0) * i / steps
        d.rounded_rectangle([x0, yy0, x1, y1], radius=radius, fill=c)


def draw_car(rng, img: Image.Image, cx: float, cy: float, plate_w: float):
    """A car front or back around a plate centred at (cx, cy) of width `plate_w`
    (none: a car without plate, a hard negative). Grille, lights, badge, bumper."""
    d = ImageDraw.Draw(img)
    cw = plate_w * rng.uniform(3.5, 5.5)
    ch = cw * rng.uniform(0.45, 0.7)
    x0, y0 = cx - cw / 2, cy - ch * rng.uniform(0.6, 0.8)
    body = _colour(rng, 20, 240)
    _shaded(d, [x0, y0, x0 + cw, y0 + ch], body, int(cw * 0.08))
    # Windscreen or rear window.
    d.polygon(
        [
            (x0 + cw * 0.15, y0),
            (x0 + cw * 0.85, y0),
            (x0 + cw * 0.78, y0 - ch * 0.45),
            (x0 + cw * 0.22, y0 - ch * 0.45),
        ],
        fill=_colour(rng, 20, 90),
    )
    front = rng.random() < 0.6
    gy0, gy1 = y0 + ch * 0.18, y0 + ch * 0.5
    if front:  # grille: bars or a mesh
        gx0, gx1 = x0 + cw * 0.3, x0 + cw * 0.7
        d.rounded_rectangle([gx0, gy0, gx1, gy1], radius=int(cw * 0.03), fill=_colour(rng, 10, 60))
        bar = _colour(rng, 120, 230)
        if rng.random() < 0.5:
            for y in np.linspace(gy0 + 3, gy1 - 3, int(rng.integers(3, 8))):
                d.line([gx0 + 3, y, gx1 - 3, y], fill=bar, width=max(1, int(ch * 0.015)))
        else:
            step = max(3, int(cw * 0.02))
            for x in np.arange(gx0, gx1, step):
                d.line([x, gy0, x + step, gy1], fill=bar, width=1)
                d.line([x + step, gy0, x, gy1], fill=bar, width=1)
    # Lights: headlights (white-yellow) or tail lights (red), with a bright core.
    light = _colour(rng, 200, 256) if front else (int(rng.integers(150, 240)), 20, 20)
    for lx in (x0 + cw * 0.06, x0 + cw * 0.76):
        box = [lx, y0 + ch * 0.2, lx + cw * 0.18, y0 + ch * 0.42]
        if rng.random() < 0.5:
            d.ellipse(box, fill=light, outline=_colour(rng, 40, 120))
        else:
            d.rounded_rectangle(
                box, radius=int(cw * 0.02), fill=light, outline=_colour(rng, 40, 120)
            )
        cxl, cyl = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
        r = cw * 0.03
        d.ellipse([cxl - r, cyl - r, cxl + r, cyl + r], fill=(255, 255, 245))
    # Badge with a letter or two.
    bx, by, br = x0 + cw / 2, y0 + ch * (0.12 if front else 0.3), cw * 0.035
    d.ellipse([bx - br * 1.4, by - br, bx + br * 1.4, by + br], fill=_colour(rng, 150, 240))
    if br > 4:
        font = _font(REAL_LATIN_FONTS[rng.integers(len(REAL_LATIN_FONTS))], max(6, int(br * 1.3)))
        text = "".join(rng.choice(list(LATIN), int(rng.integers(1, 3))))
        d.text((bx - br * 0.7, by - br * 0.8), text, fill=_colour(rng, 0, 80), font=font)
    if not front and rng.random() < 0.5:  # model name on the boot lid
        size = max(6, int(ch * 0.07))
        font = _font(REAL_LATIN_FONTS[rng.integers(len(REAL_LATIN_FONTS))], size)
        text = "".join(rng.choice(list(LATIN), int(rng.integers(3, 7)))) + (
            ""
            if rng.random() < 0.5
            else " " + "".join(rng.choice(list(DIGITS), int(rng.integers(1, 4))))
        )
        d.text(
            (x0 + cw * rng.uniform(0.6, 0.75), y0 + ch * 0.46),
            text,
            fill=_colour(rng, 150, 250),
            font=font,
        )
    # Bumper below the plate.
    d.rectangle(
        [x0 - cw * 0.02, cy + plate_w * 0.2, x0 + cw * 1.02, cy + plate_w * 0.35],
        fill=_colour(rng, 10, 80),
    )
    # Wheels.
    for wx in (x0 + cw * 0.05, x0 + cw * 0.8):
        d.rectangle([wx, y0 + ch, wx + cw * 0.15, y0 + ch * 1.15], fill=(15, 15, 15))


def speed_sign(rng, img, w, h):
    """Round speed-limit and number signs: digits that are not plates."""
    d = ImageDraw.Draw(img)
    r = float(rng.uniform(0.02, 0.08) * w)
    x, y = float(rng.uniform(r, w - r)), float(rng.uniform(r, h - r))
    d.ellipse(
        [x - r, y - r, x + r, y + r],
        fill=(240, 240, 240),
        outline=(200, 20, 20),
        width=max(2, int(r * 0.18)),
    )
    font = _font(REAL_LATIN_FONTS[rng.integers(len(REAL_LATIN_FONTS))], max(8, int(r * 0.9)))
    text = str(int(rng.choice([20, 30, 40, 50, 60, 70, 80, 90, 100, 120])))
    tw = d.textlength(text, font=font)
    d.text((x - tw / 2, y - r * 0.55), text, fill=(15, 15, 15), font=font)


# ---------------------------------------------------------------- camera effects


def _motion_blur(a: np.ndarray, length: int, vertical: bool) -> np.ndarray:
    axis = 0 if vertical else 1
    out = np.zeros_like(a)
    for k in range(length):
        out += np.roll(a, k - length // 2, axis=axis)
    return out / length


def camera(rng, img: Image.Image, hard=False, condition=None):
    """Imaging of a road camera or a phone: one condition (day, blur, low-res, night,
    infrared, glare) on top of light, shadow, noise and JPEG compression.
    Returns (picture, condition)."""
    if condition is None:
        p = [0.3, 0.2, 0.15, 0.15, 0.1, 0.1] if not hard else [0.1, 0.2, 0.2, 0.2, 0.15, 0.15]
        condition = CONDITIONS[rng.choice(len(CONDITIONS), p=p)]
    w, h = img.size
    a = np.asarray(img, np.float32)
    a = a * rng.uniform(0.75, 1.2) * rng.uniform(0.9, 1.1, 3)
    if rng.random() < 0.4:  # a shadow across the picture
        mask = Image.new("L", (w, h), 0)
        pts = [
            (float(rng.uniform(-w * 0.2, w * 1.2)), float(rng.uniform(-h * 0.2, h * 1.2)))
            for _ in range(4)
        ]
        ImageDraw.Draw(mask).polygon(pts, fill=255)
        m = (
            np.asarray(mask.filter(ImageFilter.GaussianBlur(max(1, w // 60))), np.float32)[
                ..., None
            ]
            / 255
        )
        a = a * (1 - m * rng.uniform(0.3, 0.6))
    if condition == "night":
        a = 255 * (np.clip(a, 0, 255) / 255) ** rng.uniform(1.6, 2.6) * rng.uniform(0.35, 0.7)
        a = a + rng.normal(0, rng.uniform(3, 10), a.shape)
    elif condition == "infrared":
        g = a @ np.array([0.5, 0.3, 0.2], np.float32)
        g = np.clip((g - g.mean()) * rng.uniform(1.2, 1.8) + rng.uniform(90, 140), 0, 255)
        a = np.repeat(g[..., None], 3, axis=2)
    elif condition == "glare":
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        gx, gy = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(0.1, 0.4) * max(w, h)
        a = (
            a
            + rng.uniform(120, 250)
            * np.exp(-((xx - gx) ** 2 + (yy - gy) ** 2) / (2 * r * r))[..., None]
        )
    img = Image.fromarray(np.uint8(np.clip(a, 0, 255)))
    if condition == "blur" or rng.random() < 0.25:
        if rng.random() < 0.5:
            length = int(rng.integers(3, 9 if hard else 7))
            img = Image.fromarray(
                np.uint8(
                    np.clip(
                        _motion_blur(np.asarray(img, np.float32), length, rng.random() < 0.3),
                        0,
                        255,
                    )
                )
            )
        else:
            img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.8, 2.2 if hard else 1.8)))
    if condition == "low-res":
        f = rng.uniform(0.25, 0.5) if hard else rng.uniform(0.35, 0.6)
        small = img.resize((max(8, int(w * f)), max(8, int(h * f))), Image.BILINEAR)
        img = small.resize((w, h), Image.BILINEAR)
    a = np.asarray(img, np.float32)
    img = Image.fromarray(np.uint8(np.clip(a + rng.normal(0, rng.uniform(1, 8), a.shape), 0, 255)))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=int(rng.integers(20, 70) if hard else rng.integers(30, 92)))
    return Image.open(io.BytesIO(buf.getvalue())).convert("RGB"), condition


# ---------------------------------------------------------------- scenes and crops


def _photo_plate(rng, group, hard):
    plate, label = render_plate(rng, group, real=True)
    if rng.random() < (0.2 if hard else 0.12):
        plate = occlude(rng, plate)
    return plate, label


def make_photo_scene(
    rng,
    w,
    h,
    rel_width=(0.02, 0.35),
    max_plates=3,
    groups=("euplus", "na", "korea", "china", "japan"),
    hard=False,
    negatives=0,
):
    """(picture, [(box, label, group), ...], condition): plates on cars among negatives.
    `negatives` adds up to that many close-up car fronts and backs without a plate
    (headlights, grilles, badges as large as plates or larger) and as many signs."""
    img = background(rng, w, h)
    for _ in range(int(rng.integers(0, negatives + 1)) if negatives else 0):
        draw_car(rng, img, rng.uniform(0, w), rng.uniform(h * 0.2, h), w * rng.uniform(0.05, 0.3))
        if rng.random() < 0.5:
            speed_sign(rng, img, w, h)
        else:
            _sign(rng, img, ImageDraw.Draw(img), w, h)
    for _ in range(int(rng.integers(0, 3))):  # cars whose plate is out of sight or missing
        draw_car(rng, img, rng.uniform(0, w), rng.uniform(h * 0.3, h), w * rng.uniform(0.04, 0.2))
    for _ in range(int(rng.integers(0, 3))):
        speed_sign(rng, img, w, h)
    for _ in range(int(rng.integers(0, 3))):
        _sign(rng, img, ImageDraw.Draw(img), w, h)
    n = int(rng.choice(np.arange(max_plates + 1), p=[0.08] + [0.92 / max_plates] * max_plates))
    placed, tries = [], 0
    while len(placed) < n and tries < 30:
        tries += 1
        group = groups[rng.integers(len(groups))]
        plate, label = _photo_plate(rng, group, hard)
        tw = w * np.exp(rng.uniform(np.log(rel_width[0]), np.log(rel_width[1])))
        th = tw * plate.height / plate.width
        if th > 0.6 * h:
            continue
        cx, cy = rng.uniform(tw * 0.6, w - tw * 0.6), rng.uniform(th * 0.8, h - th * 0.8)
        quad = plate_quad(rng, plate.width, plate.height, tw, cx, cy, strength=1.4 if hard else 1.0)
        x0, y0 = quad.min(0)
        x1, y1 = quad.max(0)
        pad = 0.3 * (x1 - x0)
        if any(
            x0 - pad < b[2] and b[0] < x1 + pad and y0 - pad < b[3] and b[1] < y1 + pad
            for b, _, _ in placed
        ):
            continue
        if rng.random() < 0.75:
            draw_car(rng, img, cx, cy, tw)
        inner = None
        if rng.random() < (0.4 if hard else 0.3):
            plate, inner = framed_plate(rng, plate)
        box = paste_quad(img, plate, quad, inner)
        placed.append((box, label, group))
    img, condition = camera(rng, img, hard)
    return img, placed, condition


def make_photo_crop(rng, group: str, hard=False, raw=False, condition=None):
    """A photograph-like plate cut out along a detector-like box and stretched to the
    recogniser's input (or the cut-out itself with `raw`): (picture, label, condition)."""
    plate, label = _photo_plate(rng, group, hard)
    lo, hi = (45, 260) if hard else (60, 360)
    tw = float(np.exp(rng.uniform(np.log(lo), np.log(hi))))
    th = tw * plate.height / plate.width
    pw, ph = int(tw * 1.8) + 8, int(th * 2.6) + 8
    img = background(rng, pw, ph)
    quad = plate_quad(
        rng, plate.width, plate.height, tw, pw / 2, ph / 2, strength=1.0 if hard else 0.7
    )
    inner = None
    if rng.random() < (0.4 if hard else 0.3):
        plate, inner = framed_plate(rng, plate)
    x0, y0, x1, y1 = paste_quad(img, plate, quad, inner)
    img, condition = camera(rng, img, hard, condition)
    bw, bh = x1 - x0, y1 - y0
    grow = 0.1 if hard else 0.06
    x0 -= bw * rng.uniform(-0.04, grow)
    x1 += bw * rng.uniform(-0.04, grow)
    y0 -= bh * rng.uniform(-0.06, 2 * grow)
    y1 += bh * rng.uniform(-0.06, 2 * grow)
    box = (max(int(x0), 0), max(int(y0), 0), min(int(x1), pw), min(int(y1), ph))
    crop = img.crop(box)
    return (crop if raw else resize_rgb(crop, REC_W, REC_H)), label, condition


TEXT_CHARS = LATIN + LATIN.lower() + DIGITS + "  .,:-/()&'"
WORDS = [
    "Open",
    "Parking",
    "EXIT",
    "Station",
    "Road",
    "Taxi",
    "Hotel",
    "Pharmacy",
    "Bus stop",
    "Sale",
    "Street",
    "Service",
    "Bakery",
    "Information",
    "entrance",
    "Cafe",
    "Market",
    "Garage",
    "Police",
    "Welcome",
    "Tel.",
    "www",
    "km/h",
    "Total",
    "Price",
    "No entry",
    "Centre",
    "Airport",
]


def make_text_crop(rng):
    """A line of ordinary text (words, mixed case, numbers; now and then Chinese),
    not a plate, stretched to the recogniser's input. The general recogniser's own
    readings of such crops are what it must keep (the "don't forget" term of
    train_pp.py); it has no label."""
    k = rng.random()
    if k < 0.4:
        text = " ".join(WORDS[i] for i in rng.integers(len(WORDS), size=int(rng.integers(1, 4))))
    elif k < 0.8:
        text = "".join(
            TEXT_CHARS[i] for i in rng.integers(len(TEXT_CHARS), size=int(rng.integers(3, 14)))
        )
    else:
        text = "".join(chr(c) for c in rng.integers(0x4E00, 0x4FFF, size=int(rng.integers(2, 7))))
    font_path = (
        "truetype/wqy/wqy-microhei.ttc"
        if k >= 0.8
        else (REAL_LATIN_FONTS + DECOR_FONTS)[
            rng.integers(len(REAL_LATIN_FONTS) + len(DECOR_FONTS))
        ]
    )
    font = _font(font_path, int(rng.integers(28, 48)))
    bg, fg = _colour(rng), _colour(rng)
    while sum(abs(a - b) for a, b in zip(bg, fg)) < 180:
        fg = _colour(rng)
    x0, y0, x1, y1 = ImageDraw.Draw(Image.new("L", (1, 1))).textbbox((0, 0), text, font=font)
    pad = int(rng.integers(2, 14))
    img = Image.new("RGB", (x1 - x0 + 2 * pad, y1 - y0 + 2 * pad), bg)
    ImageDraw.Draw(img).text((pad - x0, pad - y0), text, fill=fg, font=font)
    img = img.rotate(float(rng.uniform(-3, 3)), Image.BILINEAR, expand=True, fillcolor=bg)
    img, _ = camera(rng, img)
    return resize_rgb(img, REC_W, REC_H)

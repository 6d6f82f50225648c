"""North American car rears as a traffic or parking camera films them.

`make_rear_scene` gives a 16:9 or 4:3 frame (1280 x 720 most often) with one car
rear seen from behind, its plate 5-10 % of the frame's width: the plate then
reaches the detector's square input at about half its width, nearly as tall as
wide. Around it are what drew boxes or hid the plate in such frames: a wide
bumper, a plate recess and plate lights, tail light bars, the maker's badge and
model letters on the boot lid or tailgate, dealer frames and dealer stickers,
bumper stickers, and the camera's burned-in date, time and camera name. Boxes
lie on the plate's outer border (a dealer frame is outside it).
"""

from __future__ import annotations

import numpy as np
from PIL import Image, ImageDraw

from common import DIGITS, LATIN
from photo import _shaded, camera, draw_car, framed_plate, speed_sign
from plates import DECOR_FONTS, REAL_LATIN_FONTS, _font, render_plate
from scenes import _colour, _sign, background, occlude, paste_quad, plate_quad

# (width, height, probability): the frames of the cameras seen.
FRAMES = ((1280, 720, 0.55), (1920, 1080, 0.1), (1024, 768, 0.15), (640, 480, 0.1), (800, 600, 0.1))
STICKER_WORDS = ("HONK", "STUDENT DRIVER", "4X4", "HYBRID", "BABY ON BOARD", "26.2", "OBX", "VOTE")


def frame_size(rng) -> tuple[int, int]:
    p = np.array([f[2] for f in FRAMES])
    w, h, _ = FRAMES[rng.choice(len(FRAMES), p=p / p.sum())]
    return w, h


def _word(rng, lo, hi, chars=LATIN):
    return "".join(rng.choice(list(chars), int(rng.integers(lo, hi + 1))))


def _text(d, xy, text, size, colour, font_path=None, rng=None, anchor="mm", stroke=0, sc=None):
    font = _font(font_path or REAL_LATIN_FONTS[rng.integers(len(REAL_LATIN_FONTS))], max(6, size))
    d.text(xy, text, fill=colour, font=font, anchor=anchor, stroke_width=stroke, stroke_fill=sc)


def body_colour(rng) -> tuple[int, int, int]:
    """Most cars are white, silver, grey or black: the plate then stands out little."""
    k = rng.random()
    if k < 0.3:
        v = rng.uniform(205, 250)
    elif k < 0.5:
        v = rng.uniform(140, 200)
    elif k < 0.7:
        v = rng.uniform(20, 90)
    else:
        return _colour(rng, 30, 200)
    return tuple(int(np.clip(v + rng.normal(0, 5), 0, 255)) for _ in range(3))


def draw_rear(rng, img: Image.Image, cx: float, cy: float, plate_w: float, plate_h: float):
    """A saloon, SUV or pickup seen from behind around a plate centred at (cx, cy)."""
    d = ImageDraw.Draw(img)
    kind = rng.choice(["saloon", "suv", "pickup"], p=[0.45, 0.35, 0.2])
    cw = plate_w * rng.uniform(4.8, 6.5)
    body = body_colour(rng)
    x0, x1 = cx - cw / 2, cx + cw / 2
    bumper_top = cy - plate_h * rng.uniform(0.7, 1.6)
    top = bumper_top - cw * (0.28 if kind == "saloon" else 0.42 if kind == "suv" else 0.3)
    bottom = cy + plate_h * rng.uniform(1.3, 2.2)
    _shaded(d, [x0, top, x1, bottom], body, int(cw * 0.06))
    # Rear window (an SUV's higher), with a reflection.
    wy1 = top + (bumper_top - top) * rng.uniform(0.05, 0.2)
    wy0 = wy1 - cw * rng.uniform(0.18, 0.3)
    inset = cw * rng.uniform(0.08, 0.16)
    d.polygon(
        [(x0 + inset, wy1), (x1 - inset, wy1), (x1 - inset * 1.6, wy0), (x0 + inset * 1.6, wy0)],
        fill=_colour(rng, 15, 80),
    )
    if rng.random() < 0.5:
        ry = wy0 + (wy1 - wy0) * 0.3
        d.line([x0 + inset * 2, wy1, x0 + inset * 3, ry], fill=_colour(rng, 90, 160), width=3)
    # Tail lights: corner clusters, sometimes joined by a bar across the lid.
    red = (int(rng.integers(140, 240)), int(rng.integers(10, 50)), int(rng.integers(10, 50)))
    ly0 = top + (bumper_top - top) * rng.uniform(0.25, 0.5)
    lh = plate_h * rng.uniform(0.5, 1.1)
    lw = cw * rng.uniform(0.12, 0.2)
    for lx in (x0 + cw * 0.01, x1 - cw * 0.01 - lw):
        d.rounded_rectangle([lx, ly0, lx + lw, ly0 + lh], radius=int(lh * 0.2), fill=red)
        d.rectangle(
            [lx + lw * 0.3, ly0 + lh * 0.3, lx + lw * 0.6, ly0 + lh * 0.6],
            fill=(250, 240, 235) if rng.random() < 0.5 else (250, 170, 60),
        )
    if rng.random() < 0.3:
        d.rectangle([x0 + lw, ly0 + lh * 0.35, x1 - lw, ly0 + lh * 0.6], fill=red)
    # Badge and model letters: as tall as the plate's characters or taller.
    by = ly0 + lh * rng.uniform(0.2, 1.2)
    br = plate_h * rng.uniform(0.18, 0.35)
    d.ellipse([cx - br * 1.5, by - br, cx + br * 1.5, by + br], fill=_colour(rng, 150, 240))
    letters = plate_h * rng.uniform(0.25, 0.6)
    chrome = _colour(rng, 170, 250)
    if kind == "pickup" and rng.random() < 0.7:  # the maker's name across the tailgate
        _text(d, (cx, by), _word(rng, 3, 9), int(letters * 1.6), chrome, rng=rng)
    n_words = int(rng.integers(0, 3))
    for k in range(n_words):
        side = -1 if k == 0 else 1
        text = (
            _word(rng, 3, 7)
            if rng.random() < 0.6
            else _word(rng, 2, 3) + " " + _word(rng, 2, 4, DIGITS)
        )
        _text(
            d,
            (cx + side * cw * rng.uniform(0.22, 0.34), by + lh * 0.4),
            text,
            int(letters),
            chrome,
            rng=rng,
        )
    # Bumper: a wide band, often black plastic, the plate in a recess above or in it.
    bumper = _colour(rng, 10, 60) if rng.random() < 0.6 else tuple(int(v * 0.85) for v in body)
    by0 = cy + plate_h * rng.uniform(0.65, 1.0)
    d.rounded_rectangle(
        [x0 - cw * 0.01, by0, x1 + cw * 0.01, bottom], radius=int(cw * 0.03), fill=bumper
    )
    if rng.random() < 0.5:
        d.rectangle(
            [x0 + cw * 0.2, by0 + plate_h * 0.3, x1 - cw * 0.2, by0 + plate_h * 0.45],
            fill=_colour(rng, 0, 40),
        )
    if rng.random() < 0.7:  # the recess, darker than the lid
        rw, rh = plate_w * rng.uniform(1.2, 1.5), plate_h * rng.uniform(1.25, 1.6)
        shade = tuple(int(v * rng.uniform(0.45, 0.8)) for v in body)
        d.rounded_rectangle(
            [cx - rw / 2, cy - rh / 2, cx + rw / 2, cy + rh / 2], radius=int(rh * 0.15), fill=shade
        )
    for _ in range(int(rng.integers(0, 3))):  # bumper stickers
        sw = plate_w * rng.uniform(0.5, 1.3)
        sh = plate_h * rng.uniform(0.3, 0.5)
        sx = rng.uniform(x0 + cw * 0.05, x1 - cw * 0.05 - sw)
        if abs(sx + sw / 2 - cx) < plate_w * 0.8 + sw / 2:
            continue
        sy = by0 + (bottom - by0) * rng.uniform(0.1, 0.5)
        bg = _colour(rng, 0, 256)
        d.rectangle([sx, sy, sx + sw, sy + sh], fill=bg)
        text = (
            STICKER_WORDS[rng.integers(len(STICKER_WORDS))]
            if rng.random() < 0.6
            else _word(rng, 3, 7, LATIN + DIGITS)
        )
        _text(
            d, (sx + sw / 2, sy + sh / 2), text, int(sh * 0.7), tuple(255 - v for v in bg), rng=rng
        )
    if rng.random() < 0.4:  # a dealer sticker on the lid
        sx = cx + rng.choice([-1, 1]) * cw * rng.uniform(0.15, 0.3)
        _text(
            d,
            (sx, bumper_top - plate_h * 0.3),
            _word(rng, 4, 9) + " " + _word(rng, 4, 6),
            int(plate_h * 0.15),
            _colour(rng, 150, 256),
            rng=rng,
        )
    # Wheels under the body.
    for wx in (x0 + cw * 0.03, x1 - cw * 0.2):
        d.rectangle([wx, bottom, wx + cw * 0.17, bottom + plate_h * 0.9], fill=(12, 12, 12))


def burned_in(rng, img: Image.Image):
    """The camera's date, time and name in a corner or along an edge."""
    w, h = img.size
    d = ImageDraw.Draw(img)
    y, mo, da = int(rng.integers(2015, 2027)), int(rng.integers(1, 13)), int(rng.integers(1, 29))
    hh, mi, ss = int(rng.integers(0, 24)), int(rng.integers(0, 60)), int(rng.integers(0, 60))
    forms = (
        f"{y}-{mo:02d}-{da:02d} {hh:02d}:{mi:02d}:{ss:02d}",
        f"{mo:02d}/{da:02d}/{y} {hh % 12 or 12:02d}:{mi:02d}:{ss:02d} {'AM' if hh < 12 else 'PM'}",
        f"{da:02d}.{mo:02d}.{y} {hh:02d}:{mi:02d}:{ss:02d}",
    )
    lines = [forms[rng.integers(len(forms))]]
    if rng.random() < 0.6:
        lines.append(
            rng.choice(["CAM ", "Camera ", "LANE ", "CH", "GATE "]) + str(int(rng.integers(1, 17)))
        )
    if rng.random() < 0.3:
        lines.append(f"{int(rng.integers(5, 80))} MPH")
    size = int(h * rng.uniform(0.025, 0.05))
    font_path = (REAL_LATIN_FONTS + DECOR_FONTS)[
        rng.integers(len(REAL_LATIN_FONTS) + len(DECOR_FONTS))
    ]
    colour = [(255, 255, 255), (255, 255, 0), (230, 230, 230)][rng.integers(3)]
    stroke = int(rng.integers(0, 3))
    corner = rng.integers(4)
    x = size * 0.6 if corner % 2 == 0 else w - size * 0.6
    anchor = "la" if corner % 2 == 0 else "ra"
    y0 = size * 0.5 if corner < 2 else h - size * 1.3 * len(lines) - size * 0.3
    if rng.random() < 0.3:  # all on one line
        lines = ["  ".join(lines)]
    for k, line in enumerate(lines):
        _text(
            d,
            (x, y0 + k * size * 1.3),
            line,
            size,
            colour,
            font_path,
            anchor=anchor,
            stroke=stroke,
            sc=(0, 0, 0),
        )


def make_rear_scene(rng, rel_width=(0.05, 0.1), hard=False, size=None):
    """(picture, [(box, label, "na")], condition): one North American car rear."""
    w, h = size or frame_size(rng)
    img = background(rng, w, h)
    for _ in range(int(rng.integers(0, 3))):  # cars further away, plates out of sight
        draw_car(
            rng, img, rng.uniform(0, w), rng.uniform(h * 0.2, h * 0.6), w * rng.uniform(0.02, 0.06)
        )
    if rng.random() < 0.3:
        speed_sign(rng, img, w, h)
    if rng.random() < 0.3:
        _sign(rng, img, ImageDraw.Draw(img), w, h)
    plate, label = render_plate(rng, "na", real=True)
    if rng.random() < 0.5:  # many plates show no dark border
        plate = plate.crop((4, 4, plate.width - 4, plate.height - 4))
    if rng.random() < 0.4:  # faded or sunlit: less contrast
        a = np.asarray(plate, np.float32)
        f = rng.uniform(0.5, 0.85)
        plate = Image.fromarray(np.uint8(a.mean((0, 1)) * (1 - f) + a * f + rng.uniform(0, 30)))
    if rng.random() < (0.15 if hard else 0.08):
        plate = occlude(rng, plate)
    tw = w * np.exp(rng.uniform(np.log(rel_width[0]), np.log(rel_width[1])))
    th = tw * plate.height / plate.width
    cx = rng.uniform(w * 0.2, w * 0.8)
    cy = rng.uniform(h * 0.45, h * 0.85)
    draw_rear(rng, img, cx, cy, tw, th)
    quad = plate_quad(rng, plate.width, plate.height, tw, cx, cy, strength=0.6 if hard else 0.5)
    inner = None
    if rng.random() < 0.5:
        plate, inner = framed_plate(rng, plate)
    box = paste_quad(img, plate, quad, inner)
    d = ImageDraw.Draw(img)
    for lx in (cx - tw * 0.3, cx + tw * 0.3):  # plate lights
        if rng.random() < 0.3:
            d.rectangle(
                [lx - tw * 0.05, box[1] - th * 0.12, lx + tw * 0.05, box[1] - th * 0.04],
                fill=(250, 250, 230),
            )
    if rng.random() < 0.85:
        burned_in(rng, img)
    # The plates were clear in the frames seen: day most often.
    p = [0.45, 0.15, 0.1, 0.15, 0.05, 0.1] if not hard else [0.3, 0.2, 0.15, 0.15, 0.1, 0.1]
    conditions = ("day", "blur", "low-res", "night", "infrared", "glare")
    img, condition = camera(rng, img, hard, conditions[rng.choice(6, p=p)])
    return img, [(box, label, "na")], condition

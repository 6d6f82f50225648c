"""Synthetic number plates: texts in each region group's layouts and their rendering.

A plate is drawn character by character: every glyph is cut to its ink box and
stretched into a cell, the way plate lettering is condensed. This lets one line
mix fonts (a province character beside Latin letters) and keeps layouts plate-like.
"""

from __future__ import annotations

from functools import cache

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

from common import DIGITS, GEN_REVISION, HANGUL, JP_AREAS, KANA, LATIN, PROVINCES

FONT_DIR = "/usr/share/fonts"
LATIN_FONTS = [
    "truetype/dejavu/DejaVuSans-Bold.ttf",
    "truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "truetype/dejavu/DejaVuSans.ttf",
    "truetype/liberation2/LiberationSans-Bold.ttf",
    "truetype/liberation2/LiberationSans-Regular.ttf",
    "truetype/liberation2/LiberationMono-Bold.ttf",
    "truetype/freefont/FreeSansBold.ttf",
    "truetype/freefont/FreeMonoBold.ttf",
    "truetype/nanum/NanumGothicBold.ttf",
    "truetype/nanum/NanumSquareB.ttf",
    "truetype/nanum/NanumBarunGothicBold.ttf",
]
HANGUL_FONTS = [
    "truetype/nanum/NanumGothicBold.ttf",
    "truetype/nanum/NanumBarunGothicBold.ttf",
    "truetype/nanum/NanumSquareB.ttf",
    "truetype/nanum/NanumSquareRoundB.ttf",
    "truetype/nanum/NanumGothic.ttf",
    "truetype/nanum/NanumMyeongjoBold.ttf",
]
HANZI_FONTS = ["truetype/wqy/wqy-microhei.ttc"]
JAPANESE_FONTS = ["opentype/ipafont-gothic/ipag.ttf", "truetype/wqy/wqy-microhei.ttc"]
# Narrow and condensed plate typefaces, drawn on the photograph-like plates.
NARROW_FONTS = [
    "truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "truetype/liberation/LiberationSansNarrow-Regular.ttf",
    "opentype/urw-base35/NimbusSansNarrow-Bold.otf",
    "opentype/urw-base35/NimbusSansNarrow-Regular.otf",
    "truetype/roboto/unhinted/RobotoCondensed-Bold.ttf",
    "truetype/roboto/unhinted/RobotoCondensed-Medium.ttf",
    "truetype/roboto/unhinted/RobotoCondensed-Regular.ttf",
    "truetype/dejavu/DejaVuSansCondensed.ttf",
    "opentype/urw-base35/NimbusSans-Bold.otf",
    "truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf",
    "opentype/urw-base35/NimbusMonoPS-Bold.otf",
]
REAL_LATIN_FONTS = LATIN_FONTS + NARROW_FONTS
# Small print on plates that is not part of the plate text.
DECOR_FONTS = [
    "truetype/dejavu/DejaVuSerif-Bold.ttf",
    "truetype/liberation2/LiberationSerif-Bold.ttf",
    "truetype/freefont/FreeSerifBoldItalic.ttf",
    "truetype/dejavu/DejaVuSans-Oblique.ttf",
]
STATES = [
    "CALIFORNIA",
    "TEXAS",
    "NEW YORK",
    "FLORIDA",
    "OHIO",
    "ONTARIO",
    "QUEBEC",
    "ARIZONA",
    "NEVADA",
    "OREGON",
    "GEORGIA",
    "ILLINOIS",
    "UTAH",
    "MAINE",
    "IOWA",
]
SLOGANS = [
    "Sunshine State",
    "Empire State",
    "Lone Star",
    "Je me souviens",
    "Yours to discover",
    "Grand Canyon State",
    "Land of Lincoln",
    "Vacationland",
]
EU_CODES = ["D", "F", "I", "NL", "E", "PL", "B", "A", "CZ", "S", "P", "GB", "UA", "RO", "H"]

LATIN_NO_IO = "".join(c for c in LATIN if c not in "IO")
# Beside digits, I and O cannot be told from 1 and 0 in many plate fonts; like
# many real schemes, generated Latin plates leave those two letters out.
MIXED = LATIN_NO_IO + DIGITS
PLATE_LETTERS = LATIN if GEN_REVISION < 2 else LATIN_NO_IO


def _font(path: str, size: int) -> ImageFont.FreeTypeFont:
    return _font_cached(f"{FONT_DIR}/{path}", size)


@cache
def _font_cached(path: str, size: int) -> ImageFont.FreeTypeFont:
    return ImageFont.truetype(path, size)


@cache
def _notdef(path: str) -> bytes:
    return bytes(_font(path, 64).getmask("\U0010fffd"))


@cache
def glyph(path: str, ch: str) -> Image.Image | None:
    """Ink-cropped 8-bit mask of one character, or None when the font lacks it."""
    font = _font(path, 64)
    if ch != " " and bytes(font.getmask(ch)) == _notdef(path):
        return None
    img = Image.new("L", (140, 140), 0)
    ImageDraw.Draw(img).text((20, 10), ch, fill=255, font=font)
    box = img.getbbox()
    return img.crop(box) if box else None


def pick_font(rng, fonts, text):
    order = list(rng.permutation(len(fonts)))
    for i in order:
        if all(glyph(fonts[i], c) is not None for c in text if c not in " -·・"):
            return fonts[i]
    raise RuntimeError(f"no font draws {text!r}")


def draw_line(rng, text: str, fonts_for, height: int, condense: float, gap: float, holes=None):
    """Render one line as an L mask. `fonts_for(ch)` names the font of each character.
    A "#" leaves an empty cell of the width given by `holes` (a list of widths, taken
    in turn), whose (x0, x1) in the mask replace those widths, for a coloured sticker
    drawn on the plate afterwards."""
    cells = []
    for ch in text:
        if ch == " ":
            cells.append(("space", int(height * 0.35)))
            continue
        if ch == "#":
            cells.append(("hole", holes.pop(0)))
            continue
        if ch == "*":  # a round sticker, not part of the text
            cells.append(("mark", _sticker(rng, int(height * rng.uniform(0.55, 0.85)))))
            continue
        g = glyph(fonts_for(ch), ch)
        if ch in "-·・":
            w = max(2, int(g.width * height / 64 * 0.9))
            h = max(2, int(g.height * height / 64 * 0.9))
            cells.append(("mark", g.resize((w, h), Image.BILINEAR)))
            continue
        wide = ch in HANGUL or ch in PROVINCES or ord(ch) > 0x3000
        aspect = g.width / g.height
        w = max(2, int(height * aspect * (1.0 if wide else condense)))
        if ch in "1I":
            w = max(w, int(height * 0.14))
        cells.append(("char", g.resize((w, height), Image.BILINEAR)))
    step = int(height * gap)
    total = sum((c[1] if c[0] in ("space", "hole") else c[1].width) for c in cells) + step * (
        len(cells) - 1
    )
    out = Image.new("L", (max(total, 1), height), 0)
    x = 0
    for kind, c in cells:
        if kind == "hole":
            holes.append((x, x + c))
        if kind in ("space", "hole"):
            x += c + step
            continue
        y = 0 if kind == "char" else (height - c.height) // 2
        out.paste(c, (x, y))
        x += c.width + step
    return out


def _sticker(rng, size: int) -> Image.Image:
    """Mask of a round inspection sticker: a disc with a ring and a few segments."""
    img = Image.new("L", (size, size), 0)
    d = ImageDraw.Draw(img)
    d.ellipse([0, 0, size - 1, size - 1], fill=int(rng.integers(120, 256)))
    d.ellipse([size * 0.2, size * 0.2, size * 0.8, size * 0.8], fill=int(rng.integers(0, 120)))
    for a in rng.uniform(0, 2 * np.pi, int(rng.integers(2, 6))):
        d.line(
            [
                size / 2,
                size / 2,
                size / 2 + size * 0.45 * np.cos(a),
                size / 2 + size * 0.45 * np.sin(a),
            ],
            fill=255,
            width=max(1, size // 12),
        )
    return img


def _fit(mask: Image.Image, w: int, h: int) -> Image.Image:
    """Scale a line to the box height; shrink horizontally only when it does not fit."""
    scale = h / mask.height
    nw = int(mask.width * scale)
    if nw > w:
        nw = w
    return mask.resize((max(nw, 1), h), Image.BILINEAR)


def _put(plate: Image.Image, mask: Image.Image, colour, box, align="center"):
    x0, y0, x1, y1 = box
    m = _fit(mask, x1 - x0, y1 - y0)
    if align == "center":
        x = x0 + (x1 - x0 - m.width) // 2
    else:
        x = x0
    plate.paste(Image.new("RGB", m.size, colour), (x, y0), m)


def _small_text(rng, plate, text, colour, box):
    font = _font(DECOR_FONTS[rng.integers(len(DECOR_FONTS))], 40)
    img = Image.new("L", (40 * len(text) + 40, 60), 0)
    ImageDraw.Draw(img).text((5, 5), text, fill=255, font=font)
    bb = img.getbbox()
    if bb:
        _put(plate, img.crop(bb), colour, box)


def _jitter_colour(rng, c, amount=18):
    return tuple(int(np.clip(v + rng.integers(-amount, amount + 1), 0, 255)) for v in c)


def _rand(rng, chars, n):
    return "".join(chars[i] for i in rng.integers(len(chars), size=n))


# ---------------------------------------------------------------- texts per layout


def _letters(real):
    """Letters and the letter-or-digit set of Latin plates: photograph-like plates use all 26."""
    return (LATIN, LATIN + DIGITS) if real else (PLATE_LETTERS, MIXED)


def eu_text(rng, real=False):
    """(shown text with separators, plate label). Photograph-like plates add the
    Mercosur layouts (ABC1D23, AB123CD) and a sticker ("*") between groups."""
    k = rng.integers(10 if real else 8)
    (L, MIXED), D = _letters(real), DIGITS
    sep = " -"[rng.integers(2)]
    if k == 0:  # city letters, letters, digits
        parts = [
            _rand(rng, L, rng.integers(1, 4)),
            _rand(rng, L, rng.integers(1, 3)),
            _rand(rng, D, rng.integers(1, 5)),
        ]
        sep = " "
    elif k == 1:
        parts = [_rand(rng, L, 2), _rand(rng, D, 3), _rand(rng, L, 2)]
    elif k == 2:
        parts = [_rand(rng, D, 4), _rand(rng, L, 3)]
    elif k == 3:
        parts = [_rand(rng, D, 2), _rand(rng, L, 3), _rand(rng, D, 1)]
    elif k == 4:  # UK
        parts = [_rand(rng, L, 2) + _rand(rng, D, 2), _rand(rng, L, 3)]
        sep = " "
    elif k == 5:
        parts = [_rand(rng, L, 3), _rand(rng, MIXED, 4 + rng.integers(2))]
    elif k == 6:
        parts = [_rand(rng, L, 1) + _rand(rng, D, 3), _rand(rng, L, 2)]
    elif k == 7:
        parts = [_rand(rng, MIXED, rng.integers(5, 9))]
    elif k == 8:  # Mercosur, Brazil
        parts = [_rand(rng, L, 3) + _rand(rng, D, 1) + _rand(rng, L + D, 1) + _rand(rng, D, 2)]
    else:  # Mercosur, Argentina
        parts = [_rand(rng, L, 2), _rand(rng, D, 3), _rand(rng, L, 2)]
        sep = " "
    if real and len(parts) > 1 and rng.random() < 0.35:
        # Inspection and registration stickers between the first two groups.
        return parts[0] + " * " + sep.join(parts[1:]), "".join(parts)
    return sep.join(parts), "".join(parts)


def na_text(rng, real=False):
    k = rng.integers(6)
    (L, MIXED), D = _letters(real), DIGITS
    if k == 0:
        parts = [_rand(rng, L, 3), _rand(rng, D, 4)]
    elif k == 1:
        parts = [_rand(rng, D, 1) + _rand(rng, L, 3) + _rand(rng, D, 3)]
    elif k == 2:
        parts = [_rand(rng, L, 3), _rand(rng, D, 3)]
    elif k == 3:
        parts = [_rand(rng, D, 3), _rand(rng, L, 3)]
    elif k == 4:
        parts = [_rand(rng, MIXED, rng.integers(5, 8))]
    else:
        parts = [_rand(rng, L, 2), _rand(rng, D, 3), _rand(rng, L, 1)]
    sep = [" ", "-", " "][rng.integers(3)]
    return sep.join(parts), "".join(parts)


def kr_text(rng):
    head = _rand(rng, DIGITS, 2 + rng.integers(2))
    tail = _rand(rng, DIGITS, 4)
    h = HANGUL[rng.integers(len(HANGUL))]
    return f"{head}{h} {tail}", f"{head}{h}{tail}"


def cn_text(rng, green=False):
    p = PROVINCES[rng.integers(len(PROVINCES))]
    a = LATIN_NO_IO[rng.integers(len(LATIN_NO_IO))]
    if green:
        rest = "DF"[rng.integers(2)] + _rand(rng, DIGITS, 5)
    else:
        rest = _rand(rng, LATIN_NO_IO + DIGITS * 2, 5)
    return f"{p}{a}·{rest}", f"{p}{a}{rest}"


def jp_text(rng):
    area = JP_AREAS[rng.integers(len(JP_AREAS))]
    cls = _rand(rng, DIGITS[1:], 1) + _rand(rng, DIGITS, rng.integers(0, 3))
    kana = KANA[rng.integers(len(KANA))]
    num = str(rng.integers(1, 10000))
    shown = f"{num[:2]}-{num[2:]}" if len(num) == 4 else "・" * (4 - len(num)) + num
    return (f"{area} {cls}", f"{kana}", shown), f"{area}{cls}{kana}{num}"


# ---------------------------------------------------------------- plate drawing


def _border(draw, size, colour, width, radius):
    w, h = size
    draw.rounded_rectangle(
        [width // 2, width // 2, w - 1 - width // 2, h - 1 - width // 2],
        radius=radius,
        outline=colour,
        width=width,
    )


def _latin_fonts(rng, real=False):
    fonts = REAL_LATIN_FONTS if real else LATIN_FONTS
    return fonts[rng.integers(len(fonts))]


LETTER_FACES = str.maketrans("10", "IO")
# Letters whose twin digit a worn plate or a small picture shows (O as 0 most often).
DIGIT_FACES = {"O": "0", "I": "1", "B": "8", "S": "5", "Z": "2", "G": "6"}
DIGIT_FACED = "OOOOIBSZG"
# European forms whose letter places are known (the Slovak, French and Italian
# AB123CD, the British AB12CDE): the plates of the "digit faces" sets.
KNOWN_EU = ("LLDDDLL", "LLDDLLL")


def _pattern(label):
    return "".join("D" if c in DIGITS else "L" for c in label)


def digit_faced(rng, shown, label):
    """Letters of the label replaced, at least one, by O, I, B, S, Z or G drawn
    with the glyph of its twin digit: only the plate's form tells which it is."""
    letters = [k for k, c in enumerate(label) if c in LATIN]
    chosen = [k for k in letters if rng.random() < 0.35] or [letters[rng.integers(len(letters))]]
    label = list(label)
    places = [k for k, c in enumerate(shown) if c in LATIN or c in DIGITS]  # label place -> shown
    shown = list(shown)
    for k in chosen:
        c = DIGIT_FACED[rng.integers(len(DIGIT_FACED))]
        label[k] = c
        shown[places[k]] = DIGIT_FACES[c]
    return "".join(shown), "".join(label)


def render_eu(rng, real=False, letter_faces=False, digit_faces=False, stickers=False):
    """A European plate; `letter_faces` draws every 1 and 0 with the glyphs of I and O,
    `digit_faces` is a plate of KNOWN_EU with letters drawn as digits (digit_faced),
    `stickers` one coloured sticker or seal between two of its groups (_between)."""
    shown, label = eu_text(rng, real)
    while digit_faces and _pattern(label) not in KNOWN_EU:
        shown, label = eu_text(rng, real)
    while stickers and ("*" in shown or not any(c in shown for c in " -")):
        shown, label = eu_text(rng, real)
    holes, kind = None, None
    if stickers:
        shown, holes, kind = _hole(rng, shown)
    if letter_faces:
        shown = shown.translate(LETTER_FACES)
    if digit_faces:
        shown, label = digit_faced(rng, shown, label)
    w, h = 520, 112
    bg = _jitter_colour(
        rng, [(245, 245, 245), (250, 215, 40), (240, 240, 230)][rng.choice(3, p=[0.65, 0.25, 0.1])]
    )
    fg = _jitter_colour(rng, (20, 20, 20))
    plate = Image.new("RGB", (w, h), bg)
    d = ImageDraw.Draw(plate)
    x0 = 14
    if rng.random() < 0.8:  # blue band with country letters
        bw = 46
        d.rectangle([0, 0, bw, h], fill=_jitter_colour(rng, (20, 50, 160), 12))
        cx = bw // 2
        for a in np.linspace(0, 2 * np.pi, 12, endpoint=False):
            x, y = cx + 13 * np.cos(a), 32 + 13 * np.sin(a)
            d.ellipse([x - 2, y - 2, x + 2, y + 2], fill=(250, 210, 30))
        code = EU_CODES[rng.integers(len(EU_CODES))]
        _small_text(rng, plate, code, (250, 250, 250), (6, 62, bw - 6, 100))
        x0 = bw + 12
    _border(d, (w, h), fg, 5, 10)
    font = _latin_fonts(rng, real)
    line = draw_line(
        rng,
        shown,
        lambda c: font,
        80,
        rng.uniform(0.55 if real else 0.7, 1.0),
        rng.uniform(0.06, 0.14),
        holes,
    )
    top = 16
    if real and "-" not in shown and rng.random() < 0.3:  # Mercosur: band on top with country name
        d.rectangle([0, 0, w, 26], fill=_jitter_colour(rng, (20, 50, 160), 12))
        _small_text(
            rng,
            plate,
            ["BRASIL", "ARGENTINA", "URUGUAY", "PARAGUAY"][rng.integers(4)],
            (250, 250, 250),
            (w // 2 - 70, 3, w // 2 + 70, 23),
        )
        top = 30
    box = (x0, top, w - 14, h - 12 if top > 16 else h - 16)
    _put(plate, line, fg, box)
    if stickers:
        _between(rng, plate, line, box, holes[0], kind)
    if real and rng.random() < 0.25:  # a shield or seal on the right edge
        _emblem(rng, d, (w - 40, h // 2), 14)
    return plate, label


# Stickers and seals between the character groups of European plates, drawn in
# their own colours and labelled as nothing: the round inspection sticker (the
# Czech kind, a coloured ring around a year), the coat of arms between a Slovak
# plate's district and its number, the German pair of the inspection disc above
# the state seal. Width of each in character heights.
STICKER_KINDS = {"ring": (0.6, 0.9), "arms": (0.45, 0.65), "pair": (0.42, 0.55)}
STICKER_COLOURS = [
    (40, 90, 200),
    (30, 150, 70),
    (210, 40, 40),
    (240, 140, 30),
    (140, 60, 170),
    (240, 210, 40),
    (230, 120, 170),
    (120, 80, 40),
]


def _hole(rng, shown):
    """`shown` with one of its separators made a sticker's cell ("#"), the cell's
    width in a list for draw_line, and the sticker's kind."""
    gaps = [k for k, c in enumerate(shown) if c in " -"]
    k = gaps[0] if rng.random() < 0.7 else gaps[rng.integers(len(gaps))]
    kind = list(STICKER_KINDS)[rng.integers(len(STICKER_KINDS))]
    width = int(80 * rng.uniform(*STICKER_KINDS[kind]))
    return shown[:k] + " # " + shown[k + 1 :], [width], kind


def _between(rng, plate, line, box, hole, kind):
    """Draw the sticker `kind` into the cell `hole` of `line` as _put placed it in `box`."""
    x0, y0, x1, y1 = box
    hb = y1 - y0
    nw = min(int(line.width * hb / line.height), x1 - x0)
    sx = nw / line.width
    left = x0 + (x1 - x0 - nw) // 2
    a, b = left + hole[0] * sx, left + hole[1] * sx
    cx, cy, r = (a + b) / 2, (y0 + y1) / 2, (b - a) / 2
    d = ImageDraw.Draw(plate)
    colour = STICKER_COLOURS[rng.integers(len(STICKER_COLOURS))]
    if kind == "ring":
        _disc(rng, plate, d, cx, cy, r, colour)
    elif kind == "arms":
        _arms(rng, d, cx, cy, r)
    else:
        r = min(r, hb / 4.2)
        _disc(rng, plate, d, cx, cy - r * 1.08, r, colour)
        _seal(rng, plate, d, cx, cy + r * 1.08, r)


def _disc(rng, plate, d, cx, cy, r, colour):
    """A round inspection sticker: a coloured disc or ring, a year in its middle,
    sometimes the month segments around it."""
    ring = _jitter_colour(rng, colour, 25)
    inner = (
        _jitter_colour(rng, (235, 235, 225), 15)
        if rng.random() < 0.5
        else _jitter_colour(rng, colour, 40)
    )
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=ring, outline=(60, 60, 60))
    d.ellipse([cx - r * 0.7, cy - r * 0.7, cx + r * 0.7, cy + r * 0.7], fill=inner)
    if rng.random() < 0.5:  # month segments
        for t in np.linspace(0, 2 * np.pi, 12, endpoint=False):
            d.line(
                [
                    cx + r * 0.72 * np.cos(t),
                    cy + r * 0.72 * np.sin(t),
                    cx + r * np.cos(t),
                    cy + r * np.sin(t),
                ],
                fill=(30, 30, 30),
                width=1,
            )
    if rng.random() < 0.3:  # a silvery hologram spot
        d.ellipse([cx - r * 0.3, cy - r * 0.9, cx + r * 0.3, cy - r * 0.5], fill=(190, 190, 200))
    year = f"{rng.integers(0, 100):02d}"
    _small_text(
        rng,
        plate,
        year,
        (25, 25, 25),
        (int(cx - r * 0.5), int(cy - r * 0.35), int(cx + r * 0.5) + 1, int(cy + r * 0.35) + 1),
    )


def _arms(rng, d, cx, cy, r):
    """A coat of arms: a red shield with a white double cross over blue hills."""
    h = r * 2.6
    top, bottom = cy - h / 2, cy + h / 2
    d.polygon(
        [
            (cx - r, top),
            (cx + r, top),
            (cx + r, cy + h * 0.15),
            (cx, bottom),
            (cx - r, cy + h * 0.15),
        ],
        fill=_jitter_colour(rng, (200, 30, 40), 20),
        outline=(40, 40, 40),
    )
    d.ellipse(
        [cx - r * 0.7, cy + h * 0.05, cx + r * 0.7, cy + h * 0.45],
        fill=_jitter_colour(rng, (30, 60, 170), 20),
    )
    lw = max(1, int(r * 0.22))
    white = (245, 245, 245)
    d.line([cx, top + h * 0.1, cx, cy + h * 0.15], fill=white, width=lw)
    d.line([cx - r * 0.6, top + h * 0.3, cx + r * 0.6, top + h * 0.3], fill=white, width=lw)
    d.line([cx - r * 0.45, top + h * 0.15, cx + r * 0.45, top + h * 0.15], fill=white, width=lw)


def _seal(rng, plate, d, cx, cy, r):
    """A state seal: a pale disc with a ring and a small coat of arms in colour."""
    d.ellipse(
        [cx - r, cy - r, cx + r, cy + r],
        fill=_jitter_colour(rng, (225, 225, 220), 15),
        outline=(90, 90, 90),
    )
    d.ellipse([cx - r * 0.8, cy - r * 0.8, cx + r * 0.8, cy + r * 0.8], outline=(120, 120, 120))
    _emblem(rng, d, (cx, cy), max(2, int(r * 0.5)))


def _emblem(rng, d, centre, r):
    """A small coat of arms or seal: a shield or a ringed disc, in colour."""
    cx, cy = centre
    c = _jitter_colour(
        rng, [(180, 30, 30), (20, 90, 160), (200, 160, 30), (30, 120, 60)][rng.integers(4)], 20
    )
    if rng.random() < 0.5:
        d.polygon(
            [
                (cx - r, cy - r),
                (cx + r, cy - r),
                (cx + r, cy + r * 0.3),
                (cx, cy + r * 1.2),
                (cx - r, cy + r * 0.3),
            ],
            fill=c,
            outline=(30, 30, 30),
        )
        d.line(
            [cx - r, cy - r * 0.2, cx + r, cy - r * 0.2], fill=(240, 240, 240), width=max(1, r // 5)
        )
    else:
        d.ellipse(
            [cx - r, cy - r, cx + r, cy + r], fill=c, outline=(30, 30, 30), width=max(1, r // 6)
        )
        d.ellipse(
            [cx - r * 0.5, cy - r * 0.5, cx + r * 0.5, cy + r * 0.5],
            outline=(240, 240, 240),
            width=max(1, r // 6),
        )


def render_na(rng, real=False):
    shown, label = na_text(rng, real)
    w, h = 300, 150
    bg = _jitter_colour(
        rng, [(245, 245, 245), (235, 240, 250), (250, 240, 200), (220, 235, 220)][rng.integers(4)]
    )
    fg = _jitter_colour(
        rng, [(20, 30, 110), (130, 20, 20), (20, 20, 20), (10, 80, 30)][rng.integers(4)]
    )
    plate = Image.new("RGB", (w, h), bg)
    d = ImageDraw.Draw(plate)
    if rng.random() < 0.5:  # a soft graphic band
        c = _jitter_colour(rng, (200, 210, 235), 30)
        y = int(rng.uniform(90, 130))
        d.rectangle([0, y, w, h], fill=c)
    _border(d, (w, h), _jitter_colour(rng, (60, 60, 60)), 3, 12)
    _small_text(rng, plate, STATES[rng.integers(len(STATES))], fg, (40, 8, 260, 32))
    if real and rng.random() < 0.5:  # state graphics behind the characters: hills, a sun, a seal
        c = _jitter_colour(
            rng, [(240, 170, 60), (120, 170, 220), (150, 200, 140)][rng.integers(3)], 25
        )
        if rng.random() < 0.5:
            pts = (
                [(0, h)] + [(x, int(rng.uniform(70, 125))) for x in range(0, w + 30, 30)] + [(w, h)]
            )
            d.polygon(pts, fill=c)
        else:
            r = int(rng.uniform(25, 50))
            cx = int(rng.uniform(60, 240))
            d.ellipse([cx - r, 75 - r, cx + r, 75 + r], fill=c)
    if rng.random() < 0.6:
        _small_text(rng, plate, SLOGANS[rng.integers(len(SLOGANS))], fg, (60, 124, 240, 142))
    if real and rng.random() < 0.6:  # registration stickers in the top corners, with small digits
        for x in [12, 248] if rng.random() < 0.4 else [[12, 248][rng.integers(2)]]:
            sc = _jitter_colour(
                rng, [(230, 60, 60), (60, 160, 70), (240, 200, 40), (60, 90, 200)][rng.integers(4)]
            )
            d.rectangle([x, 8, x + 40, 32], fill=sc)
            _small_text(
                rng, plate, str(rng.integers(20, 30)), (20, 20, 20), (x + 6, 11, x + 34, 29)
            )
    font = _latin_fonts(rng, real)
    line = draw_line(
        rng,
        shown,
        lambda c: font,
        80,
        rng.uniform(0.45 if real else 0.6, 0.9),
        rng.uniform(0.05, 0.12),
    )
    _put(plate, line, fg, (14, 38, w - 14, 118))
    if real and rng.random() < 0.2:
        _emblem(rng, d, (30 if rng.random() < 0.5 else w - 30, 78), 12)
    return plate, label


def render_kr(rng, real=False):
    shown, label = kr_text(rng)
    w, h = 520, 110
    scheme = rng.choice(3, p=[0.7, 0.2, 0.1])
    bg, fg = [
        ((245, 245, 245), (15, 15, 15)),
        ((245, 200, 30), (15, 15, 15)),
        ((30, 110, 60), (245, 245, 245)),
    ][scheme]
    plate = Image.new("RGB", (w, h), _jitter_colour(rng, bg))
    d = ImageDraw.Draw(plate)
    _border(d, (w, h), _jitter_colour(rng, (30, 30, 30)), 4, 10)
    hfont = HANGUL_FONTS[rng.integers(len(HANGUL_FONTS))]
    lfont = hfont if rng.random() < 0.6 else _latin_fonts(rng, real)
    line = draw_line(
        rng,
        shown,
        lambda c: hfont if c in HANGUL else lfont,
        80,
        rng.uniform(0.75, 1.0),
        rng.uniform(0.04, 0.1),
    )
    x0 = 14
    if rng.random() < 0.3:  # left band on newer plates
        d.rectangle([0, 0, 36, h], fill=_jitter_colour(rng, (30, 60, 150)))
        x0 = 44
    _put(plate, line, _jitter_colour(rng, fg), (x0, 16, w - 14, h - 16))
    return plate, label


def render_cn(rng, real=False):
    green = rng.random() < 0.3
    shown, label = cn_text(rng, green)
    w, h = 440, 140
    plate = Image.new("RGB", (w, h), (0, 0, 0))
    d = ImageDraw.Draw(plate)
    if green:
        top, bot = (
            np.array(_jitter_colour(rng, (240, 250, 240))),
            np.array(_jitter_colour(rng, (60, 190, 100))),
        )
        for y in range(h):
            d.line([0, y, w, y], fill=tuple(int(v) for v in top + (bot - top) * y / h))
        fg = _jitter_colour(rng, (15, 15, 15))
    elif rng.random() < 0.8:
        d.rectangle([0, 0, w, h], fill=_jitter_colour(rng, (20, 60, 190)))
        fg = _jitter_colour(rng, (245, 245, 245))
    else:
        d.rectangle([0, 0, w, h], fill=_jitter_colour(rng, (245, 195, 25)))
        fg = _jitter_colour(rng, (15, 15, 15))
    _border(d, (w, h), fg, 4, 10)
    hfont = HANZI_FONTS[0]
    lfont = _latin_fonts(rng, real)
    line = draw_line(
        rng,
        shown,
        lambda c: hfont if c in PROVINCES else lfont,
        80,
        rng.uniform(0.6, 0.85),
        rng.uniform(0.06, 0.12),
    )
    _put(plate, line, fg, (14, 18, w - 14, h - 18))
    return plate, label


def render_jp(rng, real=False):
    (top, kana, num), label = jp_text(rng)
    w, h = 330, 165
    scheme = rng.choice(4, p=[0.55, 0.15, 0.2, 0.1])
    bg, fg = [
        ((245, 245, 245), (20, 90, 50)),
        ((20, 90, 50), (245, 245, 245)),
        ((245, 205, 30), (15, 15, 15)),
        ((20, 20, 20), (245, 205, 30)),
    ][scheme]
    bg, fg = _jitter_colour(rng, bg), _jitter_colour(rng, fg)
    plate = Image.new("RGB", (w, h), bg)
    d = ImageDraw.Draw(plate)
    _border(d, (w, h), fg, 3, 8)
    jfont = JAPANESE_FONTS[rng.integers(len(JAPANESE_FONTS))]
    if any(glyph(jfont, c) is None for c in top + kana if c != " "):
        jfont = pick_font(rng, JAPANESE_FONTS, top + kana)
    lfont = _latin_fonts(rng, real) if rng.random() < 0.5 else jfont
    font_for = lambda c: lfont if c in DIGITS else jfont  # noqa: E731
    _put(plate, draw_line(rng, top, font_for, 60, 0.9, 0.08), fg, (70, 10, 260, 56))
    _put(plate, draw_line(rng, kana, font_for, 60, 1.0, 0.0), fg, (14, 90, 62, 132))
    _put(
        plate,
        draw_line(rng, num, font_for, 90, rng.uniform(0.7, 0.95), 0.08),
        fg,
        (70, 64, 320, 154),
    )
    # Bolts on the top line.
    for x in (40, w - 40):
        d.ellipse([x - 6, 26, x + 6, 38], fill=_jitter_colour(rng, (150, 150, 150)))
    return plate, label


# Brazilian plate faces: narrow grotesques whose 1 has a flag and no foot and
# whose 0 is a narrow oval beside a round O, as the Mercosur face and the older
# Brazilian face draw them.
BR_FONTS = [
    "truetype/liberation/LiberationSansNarrow-Bold.ttf",
    "truetype/liberation/LiberationSansNarrow-Regular.ttf",
    "opentype/urw-base35/NimbusSansNarrow-Bold.otf",
    "truetype/roboto/unhinted/RobotoCondensed-Bold.ttf",
    "truetype/roboto/unhinted/RobotoCondensed-Medium.ttf",
]
BR_STATES = [
    "SP - SAO PAULO",
    "RJ - RIO DE JANEIRO",
    "MG - BELO HORIZONTE",
    "PR - CURITIBA",
    "RS - PORTO ALEGRE",
    "BA - SALVADOR",
    "SC - JOINVILLE",
    "GO - GOIANIA",
    "DF - BRASILIA",
]


def br_text(rng):
    """(shown text, label): Mercosur ABC1D23 or the older ABC-1234 (`old` tells)."""
    if rng.random() < 0.5:
        t = (
            _rand(rng, LATIN, 3)
            + _rand(rng, DIGITS, 1)
            + _rand(rng, LATIN, 1)
            + _rand(rng, DIGITS, 2)
        )
        return t, t, False
    a, b = _rand(rng, LATIN, 3), _rand(rng, DIGITS, 4)
    return a + ["-", " ", "·"][rng.choice(3, p=[0.7, 0.2, 0.1])] + b, a + b, True


def _qr(rng, size):
    cells = rng.random((7, 7)) < 0.5
    cells[:2, :2] = cells[:2, -2:] = cells[-2:, :2] = True
    return Image.fromarray(np.uint8(cells) * 255).resize((size, size), Image.NEAREST)


def render_br(rng, real=False, letter_faces=False, digit_faces=False):
    """Brazilian plates: the Mercosur plate (white, blue band with BRASIL and the
    flag, a QR code at the left) or the older grey one (red for hire cars) with a
    city line above the characters. `letter_faces` draws every 1 and 0 with the
    glyphs of I and O, as worn plates and small pictures leave them: only the
    plate's form tells them apart then."""
    shown, label, old = br_text(rng)
    if letter_faces:
        shown = shown.translate(LETTER_FACES)
    if digit_faces:  # letters drawn as their twin digits (digit_faced)
        shown, label = digit_faced(rng, shown, label)
    w, h = 400, 130
    font = BR_FONTS[rng.integers(len(BR_FONTS))]
    line = draw_line(rng, shown, lambda c: font, 80, rng.uniform(0.7, 1.0), rng.uniform(0.04, 0.1))
    if old:
        red = rng.random() < 0.15
        bg = _jitter_colour(rng, (200, 40, 40) if red else (185, 188, 190), 20)
        fg = _jitter_colour(rng, (245, 245, 245) if red else (20, 20, 20))
        plate = Image.new("RGB", (w, h), bg)
        d = ImageDraw.Draw(plate)
        _border(d, (w, h), fg, 4, 8)
        _small_text(rng, plate, BR_STATES[rng.integers(len(BR_STATES))], fg, (60, 8, w - 60, 30))
        _put(plate, line, fg, (14, 36, w - 14, h - 12))
        return plate, label
    fg = _jitter_colour(rng, (20, 20, 20))
    plate = Image.new("RGB", (w, h), _jitter_colour(rng, (246, 246, 246), 10))
    d = ImageDraw.Draw(plate)
    band = int(h * rng.uniform(0.2, 0.26))
    d.rectangle([0, 0, w, band], fill=_jitter_colour(rng, (25, 60, 170), 15))
    _small_text(rng, plate, "BRASIL", (250, 250, 250), (w // 2 - 60, 4, w // 2 + 60, band - 4))
    fx = w - 48  # the flag: green, a yellow rhombus, a blue disc
    d.rectangle([fx, 5, fx + 34, band - 5], fill=(20, 140, 60))
    my, mx = (band) // 2, fx + 17
    d.polygon([(fx + 3, my), (mx, 7), (fx + 31, my), (mx, band - 7)], fill=(240, 210, 30))
    d.ellipse([mx - 5, my - 5, mx + 5, my + 5], fill=(30, 50, 140))
    d.ellipse(
        [10, 4, 10 + band - 8, band - 4], outline=(250, 250, 250), width=2
    )  # the Mercosur sign
    _border(d, (w, h), fg, 4, 8)
    x0 = 14
    if rng.random() < 0.7:  # QR code and the country letters at the left
        q = int(h * 0.2)
        plate.paste(Image.new("RGB", (q, q), fg), (10, band + 10), _qr(rng, q))
        _small_text(rng, plate, "BR", fg, (10, h - 34, 10 + q, h - 14))
        x0 = 16 + q
    _put(plate, line, fg, (x0, band + 8, w - 14, h - 12))
    return plate, label


RENDERERS = {
    "euplus": render_eu,
    "na": render_na,
    "korea": render_kr,
    "china": render_cn,
    "japan": render_jp,
    "brazil": render_br,
    "brazil_letter_faces": lambda rng, real=False: render_br(rng, real, letter_faces=True),
    "euplus_letter_faces": lambda rng, real=False: render_eu(rng, real, letter_faces=True),
    "brazil_digit_faces": lambda rng, real=False: render_br(rng, real, digit_faces=True),
    "euplus_digit_faces": lambda rng, real=False: render_eu(rng, real, digit_faces=True),
    "euplus_stickers": lambda rng, real=False: render_eu(rng, real, stickers=True),
}


def render_plate(rng, group: str, real: bool = False) -> tuple[Image.Image, str]:
    """A plate picture and its text; `real` draws the photograph-like variety (all
    letters, narrow typefaces, stickers, emblems and state graphics)."""
    plate, label = RENDERERS[group](rng, real)
    if rng.random() < 0.3:  # dirt and wear: blurred noise over the whole plate
        noise = rng.normal(128, rng.uniform(8, 30), (plate.height, plate.width))
        blurred = Image.fromarray(np.uint8(np.clip(noise, 0, 255))).filter(
            ImageFilter.GaussianBlur(3)
        )
        a = np.asarray(plate, np.float32) + (np.asarray(blurred, np.float32) - 128)[..., None]
        plate = Image.fromarray(np.uint8(np.clip(a, 0, 255)))
    return plate, label

"""Shared constants of the demo model tools: vocabulary, regions, sizes, paths.

Everything that decides the layout of the model files lives here, so that the
generator, the trainers, the exporter and the evaluation agree on it.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
TOOLS = Path(__file__).resolve().parent
WORK = TOOLS / "work"
OUT = ROOT / "models" / "v17"
SAMPLES = ROOT / "samples"
MANIFEST = ROOT / "python" / "kestrova_anpr" / "models_v17.json"

SEED = 17
# Generator revision. Revision 1 drew I and O in the letter groups of Latin
# plates and Japanese plates from 75 px wide; the first training runs used it.
GEN_REVISION = int(os.environ.get("KT_GEN_REVISION", "2"))
# Held-out data uses seeds far away from the training streams.
EVAL_SEED = 9_000_017

# Recogniser input (height, width), decoding steps.
REC_H, REC_W = 48, 160
REC_T = 16
# Detector export sizes and candidate rows per image.
DET_SIZES = (320, 640)
DET_TOPK = 50
DET_STRIDE = 4
# Score calibration of the exported detector: the heat-map logit is shifted so
# that the package's default threshold (0.25) falls where the raw model's 0.35
# would, trading a little recall for fewer false boxes on car parts and
# sign-like text: logit(0.25) - logit(0.35). (The second edition used 0.30.)
DET_SCORE_SHIFT = -0.4796

# Classes 0-2 are dropped by the package's decoding and class 3 ends the text.
SPECIALS = ["<pad>", "<unk>", "<sep>", "<end>"]
PAD, END = 0, 3

DIGITS = "0123456789"
LATIN = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
HANGUL = "가나다라마거너더러머버서어저고노도로모보소오조구누두루무부수우주하허호바사아자배"
PROVINCES = "京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼"
JP_AREAS = [
    "品川",
    "練馬",
    "足立",
    "横浜",
    "名古屋",
    "大阪",
    "神戸",
    "京都",
    "札幌",
    "仙台",
    "福岡",
    "広島",
    "千葉",
    "埼玉",
    "多摩",
    "湘南",
    "川崎",
    "宇都宮",
    "静岡",
    "熊本",
    "長野",
    "新潟",
    "金沢",
    "岡山",
    "水戸",
    "所沢",
    "八王子",
    "世田谷",
    "杉並",
    "浜松",
]
KANA = "あいうえかきくけこさすせそたちつてとなにぬねのはひふほまみむめもやゆよらりるろれわを"


def _unique(chars):
    seen = []
    for c in chars:
        if c not in seen:
            seen.append(c)
    return seen


KANJI = _unique("".join(JP_AREAS))
VOCAB = (
    SPECIALS
    + list(DIGITS)
    + list(LATIN)
    + list(HANGUL)
    + list(PROVINCES)
    + [c for c in KANJI if c not in PROVINCES]
    + list(KANA)
)
assert len(VOCAB) == len(set(VOCAB))
INDEX = {c: i for i, c in enumerate(VOCAB)}
NUM_CLASSES = len(VOCAB)

GROUPS = ("euplus", "na", "korea", "china", "japan")


def encode(text: str) -> list[int]:
    """Per-step target: characters, then the end class; later steps are ignored (-100)."""
    ids = [INDEX[c] for c in text] + [END]
    assert len(ids) <= REC_T, text
    return ids + [-100] * (REC_T - len(ids))


def resize_rgb(img: Image.Image, w: int, h: int) -> np.ndarray:
    """The package's stretch-resize: Pillow BILINEAR, no letterbox, 8-bit result."""
    return np.asarray(img.convert("RGB").resize((w, h), Image.BILINEAR), dtype=np.uint8)


def to_tensor_rgb(arr_rgb: np.ndarray) -> np.ndarray:
    """HxWx3 RGB uint8 -> 3xHxW float32 / 255."""
    return (arr_rgb.astype(np.float32) / np.float32(255.0)).transpose(2, 0, 1)


def threads() -> int:
    return int(os.environ.get("KT_TRAIN_THREADS", "4"))

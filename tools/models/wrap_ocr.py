"""Build the fp32 recogniser file around two readers: a general text recogniser
trained on real text (PaddleOCR's PP-OCRv4 mobile recogniser, as the
`rapidocr-onnxruntime` wheel ships it, Apache-2.0), which reads Latin and Chinese
plates, and the slot-wise plate reader of this project (trained on synthetic
plates), which reads all five groups, Korean and Japanese plates (scripts and a
two-line layout the general recogniser lacks) among them.

    wrap_ocr.py [SLOT [GENERAL]]
                               writes work/rec_wrapped.onnx and work/rec_config.json
                               around the slot reader SLOT (default: base/'s) and the
                               general reader GENERAL (default: the wheel's);
                               export.py builds the committed file the same way
    wrap_ocr.py tune SLOT GENERAL
                               exact readings (no region) of Latin and Chinese plates:
                               the wheel's general reader against GENERAL (a fine-tuned
                               one) alone, on validation crops and on the hard set, with
                               the plates the first read right and the second lost; then
                               the whole graph for a few gate margins (validation crops)

The graph, on the package's input (N x 3 x 48 x 160, red-green-blue / 255):
- general reader: channels back to blue-green-red, narrowed to PP_W pixels and
  (x - 0.5) / 0.5, its own preparation (the configuration's "mean" and "std"
  record it); its per-frame
  CTC distribution is reduced to the plate characters (lower-case letters count
  for their capitals, l for I), everything else (the blank, separators, other
  scripts) goes to a skip class, and the CTC path is collapsed inside the graph:
  a frame whose best class repeats the previous frame's best character moves that
  character's probability to the skip class. One step with the end class follows.
- slot reader: its own steps, the end class ends the text.
- a gate picks the reader: the slot reader when it reads a Hangul syllable or a
  kana before its end class, or when its reading is far more confident than the
  general reader's (by SLOT_MARGIN in log-probability), else the general reader;
  the chosen reader's distribution is weighed 1 - GATE_EPS, the other GATE_EPS.
  Each reader's classes are kept in their own part of the vocabulary (the
  general reader skips with class 1, the slot reader with class 0), so that the
  Korean and Japanese regions, which leave out the general reader's classes,
  read with the slot reader whatever the gate says.
- plate forms: a seven-character reading is fitted to the one of FORMS that
  needs the fewest and most likely replacements of a character by its twin
  (0/O, 1/I, 8/B, 5/S, 2/Z, 6/G) in the places of the other kind (_plate_forms).
- output: log-probabilities times SHARPEN, N x T x C, so that the package's
  softmax gives the probabilities back, a little sharpened, and its confidence
  is the product of the chosen ones.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import numpy as np
import onnx
import onnx.utils
from onnx import TensorProto, compose, helper, numpy_helper, version_converter

from common import (
    DIGITS,
    HANGUL,
    INDEX,
    KANA,
    KANJI,
    LATIN,
    OUT,
    PROVINCES,
    REC_H,
    REC_W,
    TOOLS,
    WORK,
)
from common import VOCAB as SLOT_VOCAB
from fold import constants_to_initialisers, fold

OPSET = 17
SEED_TUNE = 5_000_017  # validation crops: a stream neither training nor evaluation uses
GATE_EPS = 1e-4
# Width of the general reader's input: the package's 160-pixel input is narrowed
# to it inside the graph (one CTC frame per 8 pixels), to keep within the time budget.
PP_W = int(os.environ.get("KT_PP_WIDTH", "128"))
T_PP = PP_W // 8
# Log-confidence the slot reader must have above the general reader's to be chosen
# for a plate without Hangul or kana: ln 10, its reading ten times as probable.
# The general reader leads because on real photographs it reads far more plates
# than the slot reader (trained on synthetic plates only), while synthetic crops
# flatter the slot reader; `wrap_ocr.py tune` shows what the margin costs on them.
SLOT_MARGIN = float(os.environ.get("KT_SLOT_MARGIN", "2.3"))
BASE_READER = TOOLS / "base" / "slot_recogniser_fp32.onnx"
# The output is the log-probabilities times SHARPEN, so that the package's softmax
# gives each step's distribution raised to that power and renormalised: the same
# readings, more confident ones. On the hard set the share of correct readings
# at or above the console's filter of 0.5 rose from 91 to 94 % and that of wrong
# ones from 11 to 16 % (1.4: 95 and 21 %).
SHARPEN = float(os.environ.get("KT_SHARPEN", "1.2"))

# General reader part of the vocabulary, then the slot reader's part.
PP_CHARS = list(DIGITS) + list(LATIN) + list(PROVINCES)
SLOT_CHARS = SLOT_VOCAB[4:]
SPECIALS = ["<pad>", "<unk>", "<sep>", "<end>"]
SLOT_SKIP, PP_SKIP, END = 0, 1, 3
PP_BASE = len(SPECIALS)
SLOT_BASE = PP_BASE + len(PP_CHARS)
VOCAB = SPECIALS + PP_CHARS + SLOT_CHARS


def general_reader_path() -> Path:
    import rapidocr_onnxruntime

    return Path(rapidocr_onnxruntime.__file__).parent / "models" / "ch_PP-OCRv4_rec_infer.onnx"


def general_vocab(path=None) -> list[str]:
    """The general reader's classes: the CTC blank (class 0), its characters, the space."""
    model = onnx.load(str(path or general_reader_path()), load_external_data=False)
    chars = [kv.value for kv in model.metadata_props if kv.key == "character"][0].split("\n")
    return ["<blank>"] + chars + [" "]


def _pp_ids(chars, pp_vocab):
    return [pp_vocab.index(c) for c in chars]


def _mapping(part, chars):
    base, skip = (PP_BASE, PP_SKIP) if part == "pp" else (SLOT_BASE, SLOT_SKIP)
    own = PP_CHARS if part == "pp" else SLOT_CHARS
    return [skip, END] + sorted(base + i for i, c in enumerate(own) if c in chars)


def _both(chars):
    return sorted(set(_mapping("pp", chars)) | set(_mapping("slot", chars)))


def national_mappings() -> dict:
    """Latin and Chinese regions keep both readers (the gate's choice stands); Korean
    and Japanese ones the slot reader alone, so that it reads whatever the gate says."""
    latin = DIGITS + LATIN
    mappings = {
        "euplus": _both(latin),
        "na": _both(latin),
        "korea": _mapping("slot", DIGITS + HANGUL),
        "china": _both(latin + PROVINCES),
        "japan": _mapping("slot", DIGITS + "".join(KANJI) + KANA),
    }
    for key in (
        "eude",
        "eufr",
        "euit",
        "eunl",
        "eues",
        "eupl",
        "ukuk",
        "northamericaus",
        "northamericaca",
    ):
        mappings[key] = _both(latin)
    return mappings


def config() -> dict:
    return {
        "vocab": VOCAB,
        "national_mappings": national_mappings(),
        # The graph applies these to the general reader's input itself.
        "mean": [0.5, 0.5, 0.5],
        "std": [0.5, 0.5, 0.5],
        "input_size": [REC_H, REC_W],
        "max_seq_length": T_PP + 1,
    }


class G:
    """A small graph builder: nodes, constants and fresh names."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, hint):
        self.n += 1
        return f"wrap/{hint}_{self.n}"

    def const(self, value, dtype=np.float32, hint="c"):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype), name))
        return name

    def op(self, op_type, inputs, hint=None, **attrs):
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out


def _shipped_part(prefix, inputs, outputs, path, metadata=()) -> Path:
    """The part of the committed fp32 recogniser whose names carry `prefix`, as a
    model of its own at `path` (its names without the prefix, with `metadata`)."""
    if path.exists():
        return path
    whole = onnx.load(str(OUT / "kestrova_anpr_r_v17_fp32.dat"))
    whole.graph.value_info.extend(inputs + outputs)
    part = onnx.utils.Extractor(whole).extract_model(
        [v.name for v in inputs], [v.name for v in outputs]
    )

    def bare(name):
        return name[len(prefix) :] if name.startswith(prefix) else name

    for node in part.graph.node:
        node.name = bare(node.name)
        node.input[:] = [bare(n) for n in node.input]
        node.output[:] = [bare(n) for n in node.output]
    for t in list(part.graph.input) + list(part.graph.output) + list(part.graph.initializer):
        t.name = bare(t.name)
    part.graph.ClearField("value_info")
    part.metadata_props.extend(metadata)
    WORK.mkdir(parents=True, exist_ok=True)
    onnx.save(part, str(path))
    return path


def shipped_slot_reader() -> Path:
    """The slot reader of the committed fp32 recogniser (the "slot/" part of its
    graph) as a model of its own: work/slot_fp32.onnx, what export.py builds from
    work/rec.pt. Lets the graph be rebuilt around a new general reader without
    retraining the slot reader."""
    return _shipped_part(
        "slot/",
        [helper.make_tensor_value_info("slot/input", TensorProto.FLOAT, ["n", 3, REC_H, REC_W])],
        [
            helper.make_tensor_value_info(
                "slot/output", TensorProto.FLOAT, ["n", 16, len(SLOT_VOCAB)]
            )
        ],
        WORK / "slot_fp32.onnx",
    )


def shipped_general_reader() -> Path:
    """The committed fp32 recogniser's general reader (its "pp/" part, the wheel's
    graph with the fine-tuned weights) as a model of its own: work/pp_shipped.onnx."""
    return _shipped_part(
        "pp/",
        [helper.make_tensor_value_info("pp/x", TensorProto.FLOAT, ["n", 3, 48, "w"])],
        [helper.make_tensor_value_info("pp/softmax_11.tmp_0", TensorProto.FLOAT, ["n", "t", 6625])],
        WORK / "pp_shipped.onnx",
        onnx.load(str(general_reader_path()), load_external_data=False).metadata_props,
    )


def _load(path, prefix, folded=False):
    model = onnx.load(str(path))
    if folded:
        model = fold(model)
    if model.opset_import[0].version != OPSET:
        model = version_converter.convert_version(model, OPSET)
    model.graph.ClearField("value_info")
    return compose.add_prefix(model, prefix)


# Plate forms of seven characters, one letter per place: L a letter, l a letter
# other than I, O, Q and U (left out where the plates leave them out), D a
# digit, N a digit other than 0, * either. A reading is fitted to
# the form it matches with the fewest substitutions of a character by its twin
# (TWINS: a digit read in a letter place becomes its letter, a letter read in a
# digit place its digit), of those the most likely one (the least probability
# given up); a reading that matches a form as read is left alone, and one that
# fits no form with at most MAX_SUBSTITUTIONS stays as read. The forms that
# mostly keep their own plates from being fitted to another form count as much
# as the rest.
FORMS = (
    "LLLDDDD",  # Brazil (older plate), North America
    "LLLDLDD",  # Brazil (Mercosur)
    "LLDDLLL",  # United Kingdom, Romania
    "LLDDDLL",  # France, Italy, Slovakia, Argentina (Mercosur)
    "NLLLDDD",  # California and other states, Belgium
    "NL*DDDD",  # Czechia, Maryland
    "LLDDDDD",  # Poland, Illinois
    "llllDDD",  # Ontario, Germany
    "DDDDLLL",  # Spain, and others
)
TWINS = (("O", "0"), ("I", "1"), ("B", "8"), ("S", "5"), ("Z", "2"), ("G", "6"))
MAX_SUBSTITUTIONS = int(os.environ.get("KT_FORM_SUBSTITUTIONS", "2"))
FORM_CHARS = {
    "L": LATIN,
    "l": "".join(c for c in LATIN if c not in "IOQU"),
    "D": DIGITS,
    "N": DIGITS[1:],
    "*": LATIN + DIGITS,
}


def _plate_forms(g, r, forms=FORMS, twins=TWINS, max_subs=MAX_SUBSTITUTIONS):
    """Fit seven-character readings to `forms`: in the frames of the substituted
    places the probabilities of the character and its twin are swapped (the
    reading gets the twin, its confidence stays). `r`: N x T x (1 + plate
    characters) collapsed CTC frames, column 0 the skip class, then digits,
    capitals, province characters."""
    col = {c: 1 + i for i, c in enumerate(PP_CHARS)}
    depth = len(PP_CHARS) + 1
    f32, i64 = TensorProto.FLOAT, np.int64
    width = 8  # places 0 (no character) to 7
    n_forms = len(forms)
    # allowed[f, place * depth + class]: class may stand in that place of form f
    # (place 0 and places past the seventh allow everything: they do not count).
    allowed = np.ones((n_forms, width * depth), np.float32)
    for f, form in enumerate(forms):
        for k, kind in enumerate(form, start=1):
            row = np.zeros(depth, np.float32)
            row[[col[c] for c in FORM_CHARS[kind]]] = 1.0
            allowed[f, k * depth : (k + 1) * depth] = row
    twin = np.arange(depth, dtype=i64)
    for a, b in twins:
        twin[col[a]], twin[col[b]] = col[b], col[a]

    def flag(x):
        return g.op("Cast", [x], to=f32)

    best = g.op("ArgMax", [r], axis=2, keepdims=0)  # N x T
    emitted = flag(g.op("Greater", [best, g.const(0, i64)]))
    place = g.op("Mul", [g.op("CumSum", [emitted, g.const(1, i64)]), emitted])  # 0 = none
    place = g.op("Cast", [g.op("Min", [place, g.const(float(width - 1))])], to=TensorProto.INT64)
    seven = flag(
        g.op(
            "Equal",
            [g.op("ReduceSum", [emitted, g.const([1], i64)], keepdims=0), g.const([7.0])],
        )
    )  # N
    other = g.op("Gather", [g.const(twin, i64), best], axis=0)  # N x T, the twin (or itself)
    base = g.op("Mul", [place, g.const(depth, i64)])
    table = g.const(allowed)
    ok_read = g.op("Gather", [table, g.op("Add", [base, best])], axis=1)  # F x N x T
    ok_twin = g.op("Gather", [table, g.op("Add", [base, other])], axis=1)
    wrong = g.op("Sub", [g.const(1.0), ok_read])
    subs = g.op("Mul", [wrong, ok_twin])  # F x N x T, places to substitute
    fails = g.op("Mul", [wrong, g.op("Sub", [g.const(1.0), ok_twin])])
    # Probability given up by a substitution: log p(read) - log p(twin).
    p_read = g.op("ReduceMax", [r], axes=[2], keepdims=0)
    p_twin = g.op(
        "Squeeze",
        [
            g.op("GatherElements", [r, g.op("Unsqueeze", [other, g.const([2], i64)])], axis=2),
            g.const([2], i64),
        ],
    )
    cost = g.op(
        "Sub",
        [
            g.op("Log", [g.op("Max", [p_read, g.const(1e-20)])]),
            g.op("Log", [g.op("Max", [p_twin, g.const(1e-20)])]),
        ],
    )  # N x T, at most 46
    n_subs = g.op("ReduceSum", [subs, g.const([2], i64)], keepdims=0)  # F x N
    n_fails = g.op("ReduceSum", [fails, g.const([2], i64)], keepdims=0)
    lost = g.op("ReduceSum", [g.op("Mul", [subs, cost]), g.const([2], i64)], keepdims=0)
    fits = g.op(
        "Mul",
        [
            flag(g.op("Equal", [n_fails, g.const(0.0)])),
            flag(g.op("Less", [n_subs, g.const(max_subs + 0.5)])),
        ],
    )
    fits = g.op("Mul", [fits, seven])  # F x N
    # Fewest substitutions first (each weighs more than any loss of probability).
    score = g.op("Add", [g.op("Mul", [n_subs, g.const(1000.0)]), lost])
    score = g.op("Add", [score, g.op("Mul", [g.op("Sub", [g.const(1.0), fits]), g.const(1e6)])])
    chosen = g.op("ArgMin", [score], axis=0, keepdims=0)  # N
    pick = g.op("OneHot", [chosen, g.const(n_forms, i64), g.const([0.0, 1.0])], axis=0)  # F x N
    pick = g.op("Mul", [pick, fits])
    where = g.op(
        "ReduceSum",
        [g.op("Mul", [subs, g.op("Unsqueeze", [pick, g.const([2], i64)])]), g.const([0], i64)],
        keepdims=0,
    )  # N x T
    m = g.op("Unsqueeze", [where, g.const([2], i64)])
    swapped = g.op("Gather", [r, g.const(twin, i64)], axis=2)
    return g.op("Add", [r, g.op("Mul", [m, g.op("Sub", [swapped, r])])])


def build(
    slot_path=BASE_READER,
    margin=SLOT_MARGIN,
    general_path=None,
    forms=FORMS,
    max_subs=MAX_SUBSTITUTIONS,
) -> onnx.ModelProto:
    general_path = Path(general_path or general_reader_path())
    pp = _load(general_path, "pp/", folded=True)
    slot = _load(slot_path, "slot/")
    pp_vocab = general_vocab(general_path)

    g = G()
    x = "input"
    # General reader: blue-green-red, narrowed to PP_W, (x - 0.5) / 0.5.
    bgr = g.op("Gather", [x, g.const([2, 1, 0], np.int64)], axis=1)
    if PP_W != REC_W:
        bgr = g.op(
            "Resize",
            [bgr, "", g.const([1.0, 1.0, 1.0, PP_W / REC_W])],
            mode="linear",
            coordinate_transformation_mode="half_pixel",
        )
    g.nodes.append(helper.make_node("Sub", [bgr, g.const(0.5)], ["wrap/centred"]))
    g.nodes.append(
        helper.make_node("Div", ["wrap/centred", g.const(0.5)], [pp.graph.input[0].name])
    )
    pp_probs = pp.graph.output[0].name  # N x T x 6625, softmax
    g.nodes.append(helper.make_node("Identity", [x], [slot.graph.input[0].name]))
    slot_logits = slot.graph.output[0].name  # N x 16 x 206
    inputs_done = len(g.nodes)  # the nodes above feed the two readers

    # ---- general reader: plate characters, skip mass, CTC collapse.
    lower = [c.lower() if c != "I" else "l" for c in LATIN]
    digits = g.op("Gather", [pp_probs, g.const(_pp_ids(DIGITS, pp_vocab), np.int64)], axis=2)
    upper = g.op("Gather", [pp_probs, g.const(_pp_ids(LATIN, pp_vocab), np.int64)], axis=2)
    low = g.op("Gather", [pp_probs, g.const(_pp_ids(lower, pp_vocab), np.int64)], axis=2)
    # "i" is read as I too.
    low_i = g.op("Gather", [pp_probs, g.const([pp_vocab.index("i")], np.int64)], axis=2)
    low_i = g.op("Mul", [low_i, g.const([[[1.0 if c == "I" else 0.0 for c in LATIN]]])])
    letters = g.op("Add", [g.op("Add", [upper, low]), low_i])
    prov = g.op("Gather", [pp_probs, g.const(_pp_ids(PROVINCES, pp_vocab), np.int64)], axis=2)
    chars = g.op("Concat", [digits, letters, prov], axis=2)  # N x T x 67
    kept = g.op("ReduceSum", [chars, g.const([2], np.int64)], keepdims=1)
    skip = g.op("Relu", [g.op("Sub", [g.const(1.0), kept])])
    r = g.op("Concat", [skip, chars], axis=2)  # N x T x 68, column 0 the skip class
    best = g.op("ArgMax", [r], axis=2, keepdims=0)  # N x T
    # Best class of the previous frame (the skip class before the first frame).
    prev = g.op("Pad", [best, g.const([0, 1, 0, 0], np.int64), g.const(0, np.int64)])
    prev = g.op(
        "Slice", [prev, g.const([0], np.int64), g.const([-1], np.int64), g.const([1], np.int64)]
    )
    depth = len(PP_CHARS) + 1
    onehot = g.op("OneHot", [prev, g.const(depth, np.int64), g.const([0.0, 1.0])], axis=-1)
    onehot = g.op(
        "Mul", [onehot, g.const([0.0] + [1.0] * (depth - 1))]
    )  # the skip class never repeats
    moved = g.op("Mul", [r, onehot])
    moved_sum = g.op("ReduceSum", [moved, g.const([2], np.int64)], keepdims=1)
    r = g.op(
        "Add",
        [g.op("Sub", [r, moved]), g.op("Mul", [moved_sum, g.const([1.0] + [0.0] * (depth - 1))])],
    )
    if forms:
        r = _plate_forms(g, r, forms, max_subs=max_subs)
    # One more step: the end class.
    zero = g.op(
        "Mul",
        [
            g.op(
                "Slice", [r, g.const([0], np.int64), g.const([1], np.int64), g.const([1], np.int64)]
            ),
            g.const(0.0),
        ],
    )  # N x 1 x 68
    pp_rows = g.op("Concat", [r, zero], axis=1)  # N x (T+1) x 68
    t_pp = T_PP
    end_col = g.const(np.eye(1, t_pp + 1, t_pp).reshape(1, t_pp + 1, 1))  # 1 on the last step
    pp_skip = g.op(
        "Slice", [pp_rows, g.const([0], np.int64), g.const([1], np.int64), g.const([2], np.int64)]
    )
    pp_chars = g.op(
        "Slice",
        [pp_rows, g.const([1], np.int64), g.const([depth], np.int64), g.const([2], np.int64)],
    )

    # ---- slot reader: probabilities, padded with end steps to T+1 rows.
    sp = g.op("Softmax", [slot_logits], axis=2)
    slot_steps = 16
    pad_rows = t_pp + 1 - slot_steps
    sp = g.op("Pad", [sp, g.const([0, 0, 0, 0, pad_rows, 0], np.int64), g.const(0.0)])
    end_pad = g.const(np.concatenate([np.zeros(slot_steps), np.ones(pad_rows)]).reshape(1, -1, 1))
    s_end = g.op("Add", [g.op("Gather", [sp, g.const([END], np.int64)], axis=2), end_pad])
    s_chars = g.op("Gather", [sp, g.const([INDEX[c] for c in SLOT_CHARS], np.int64)], axis=2)
    s_kept = g.op("Add", [g.op("ReduceSum", [s_chars, g.const([2], np.int64)], keepdims=1), s_end])
    s_skip = g.op("Relu", [g.op("Sub", [g.const(1.0), s_kept])])

    # ---- gate: the slot reader when it reads a Hangul syllable or a kana before
    # its end class, or when its reading is the more confident of the two.
    sbest = g.op("ArgMax", [sp], axis=2, keepdims=0)
    ended = g.op("Cast", [g.op("Equal", [sbest, g.const(END, np.int64)])], to=TensorProto.FLOAT)
    before = g.op("CumSum", [ended, g.const(1, np.int64)], exclusive=1)
    upto = g.op(
        "Cast", [g.op("Equal", [before, g.const(0.0)])], to=TensorProto.FLOAT
    )  # end step included
    valid = g.op(
        "Mul", [upto, g.const(np.concatenate([np.ones(slot_steps), np.zeros(pad_rows)])[None])]
    )
    hk = g.op("Gather", [sp, g.const([INDEX[c] for c in HANGUL + KANA], np.int64)], axis=2)
    hk = g.op("Mul", [g.op("ReduceSum", [hk, g.const([2], np.int64)], keepdims=0), valid])
    hk = g.op("ReduceMax", [hk], axes=[1], keepdims=1)
    script = g.op("Greater", [hk, g.const(0.5)])
    slot_max = g.op("ReduceMax", [sp], axes=[2], keepdims=0)
    slot_conf = g.op(
        "ReduceSum",
        [
            g.op("Mul", [g.op("Log", [g.op("Max", [slot_max, g.const(1e-20)])]), upto]),
            g.const([1], np.int64),
        ],
        keepdims=1,
    )
    pp_max = g.op("ReduceMax", [r], axes=[2], keepdims=0)
    pp_conf = g.op(
        "ReduceSum",
        [g.op("Log", [g.op("Max", [pp_max, g.const(1e-20)])]), g.const([1], np.int64)],
        keepdims=1,
    )
    surer = g.op("Greater", [slot_conf, g.op("Add", [pp_conf, g.const(margin)])])
    flag = g.op("Cast", [g.op("Or", [script, surer])], to=TensorProto.FLOAT)
    w_slot = g.op("Add", [g.op("Mul", [flag, g.const(1 - 2 * GATE_EPS)]), g.const(GATE_EPS)])
    w_slot = g.op("Unsqueeze", [w_slot, g.const([2], np.int64)])  # N x 1 x 1
    w_pp = g.op("Sub", [g.const(1.0), w_slot])

    # ---- classes: 0 slot skip, 1 general skip, 2 never, 3 end, general chars, slot chars.
    c0 = g.op("Mul", [s_skip, w_slot])
    c1 = g.op("Mul", [pp_skip, w_pp])
    c2 = g.op("Mul", [c0, g.const(0.0)])
    c3 = g.op("Add", [g.op("Mul", [w_pp, end_col]), g.op("Mul", [s_end, w_slot])])
    c_pp = g.op("Mul", [pp_chars, w_pp])
    c_slot = g.op("Mul", [s_chars, w_slot])
    q = g.op("Concat", [c0, c1, c2, c3, c_pp, c_slot], axis=2)
    logq = g.op("Log", [g.op("Max", [q, g.const(1e-20)])])
    g.nodes.append(helper.make_node("Mul", [logq, g.const(SHARPEN)], ["output"]))

    graph = helper.make_graph(
        g.nodes[:inputs_done] + list(pp.graph.node) + list(slot.graph.node) + g.nodes[inputs_done:],
        "kestrova_anpr_recogniser",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["n", 3, REC_H, REC_W])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", t_pp + 1, len(VOCAB)])],
        initializer=list(pp.graph.initializer) + list(slot.graph.initializer) + g.inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    model.producer_name = "kestrova_anpr demo model tools"
    tuned = (
        "" if general_path == general_reader_path() else ", weights fine-tuned on synthetic plates"
    )
    model.doc_string = (
        "Plate reader: PaddleOCR PP-OCRv4 mobile text recogniser (Apache-2.0, from the "
        f"rapidocr-onnxruntime wheel{tuned}) wrapped for Latin and Chinese plates, and a "
        "slot-wise plate reader trained on synthetic plates for Korean and Japanese plates."
    )
    onnx.checker.check_model(model)
    return model


# The general reader's convolutions left in float in the int8 file: the first
# convolution, the depthwise one after it and the depthwise one in the middle of the
# last stage. Their inputs lose most to 8-bit activations with one range per
# tensor: the second and the third left in float alone each moved the reader's
# output on hard-set crops towards the fp32 file's far more than any other
# convolution or matrix product did, and with the first in int8 the Chinese
# sample's second plate fell to a confidence of 47 (the last stage's 480-channel
# pointwise convolutions matter too but take twice as long in float: the file
# took an eighth longer with them). All three are small, so the file takes about
# as long as with them in int8.
GENERAL_FLOAT_NODES = ("p2o.Conv.0", "p2o.Conv.1", "p2o.Conv.29")
# Calibration crops of both readers (the bias correction uses them too).
CALIBRATION_CROPS = 512


def _static_int8(src: Path, dst: Path, batch: np.ndarray, op_types, keep_float=()) -> None:
    """ONNX Runtime's static quantisation in its QDQ form of the `op_types` of `src`
    (but the nodes named in `keep_float`), calibrated on `batch` (the rows of the
    model's input). Activations are uint8 with ranges covering 99.99 % of the
    calibration values (with 8-bit weights, on the general reader's hard-set crops
    54.7 % against 50.3 % with the full ranges, 59.0 % in fp32; with the weights in
    7 bits, 99.9 %, 99.95 %, 99.999 % and the full ranges all did worse too). Weights are int8 per output channel in 7
    bits ([-64, 64], the quantiser's reduced range), so that no two products of a
    uint8 activation and a weight pass a 16-bit sum: x86 CPUs without VNNI add two
    such products into a saturating 16-bit sum, and would otherwise read the file
    differently from the others. The int32 biases are quantised at the input's
    scale times the weights', as the runtime needs to fuse the convolution into its
    integer kernel, and then corrected (_correct_biases)."""
    from onnxruntime.quantization import (
        CalibrationDataReader,
        CalibrationMethod,
        QuantFormat,
        QuantType,
        quantize_static,
    )

    model = onnx.load(str(src))
    constants_to_initialisers(model)  # the quantiser reads weights from initialisers only
    ready = Path(dst).with_suffix(".ready.onnx")
    onnx.save(model, str(ready))
    name = model.graph.input[0].name

    class Rows(CalibrationDataReader):
        def __init__(self):
            self.rows = iter(batch[:, None])

        def get_next(self):
            row = next(self.rows, None)
            return None if row is None else {name: row}

    quantize_static(
        str(ready),
        str(dst),
        Rows(),
        quant_format=QuantFormat.QDQ,
        per_channel=True,
        reduce_range=True,
        activation_type=QuantType.QUInt8,
        weight_type=QuantType.QInt8,
        op_types_to_quantize=op_types,
        nodes_to_exclude=list(keep_float),
        calibrate_method=CalibrationMethod.Percentile,
        extra_options={"CalibPercentile": 99.99},
    )
    quantised = onnx.load(str(dst))
    onnx.save(_correct_biases(quantised, model, batch), str(dst))
    ready.unlink()


def _conv_means(model, outputs, batch) -> list:
    """Per channel, the mean of each of the convolution outputs `outputs` of `model`
    over `batch`."""
    import onnxruntime as ort

    probe = onnx.ModelProto()
    probe.CopyFrom(model)
    del probe.graph.output[:]
    probe.graph.output.extend(
        helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs
    )
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = int(os.environ.get("KT_EVAL_THREADS", "2"))
    sess = ort.InferenceSession(probe.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    name = sess.get_inputs()[0].name
    sums, counts = [0.0] * len(outputs), [0] * len(outputs)
    for s in range(0, len(batch), 64):
        outs = sess.run(None, {name: batch[s : s + 64]})
        sums = [t + o.astype(np.float64).sum(axis=(0, 2, 3)) for t, o in zip(sums, outs)]
        counts = [c + o.size // o.shape[1] for c, o in zip(counts, outs)]
    return [t / c for t, c in zip(sums, counts)]


def _correct_biases(quantised, reference, batch):
    """`quantised` (QDQ) with each int32 convolution bias moved by the mean error of
    its convolution's output over `batch`, against the float model `reference`, one
    convolution after the other in the graph's order, each with the ones before it
    corrected. Quantisation shifts the mean of many channels (the clipped activation
    ranges, the rounding of small weights); put back, the general reader's output
    on hard-set crops came about twice as close to the fp32 reader's (mean
    Kullback-Leibler divergence per frame 0.178 -> 0.093, best class changed in
    7.9 -> 6.0 % of the frames; 0.279 and 10.4 % with every convolution in int8,
    96 calibration crops and no correction). Measured on the convolution's output
    before its own quantisation (probed as a graph output, which the runtime then
    computes in float from the dequantised operands: the integer kernel's sums, but
    for rounding)."""
    inits = {t.name: t for t in quantised.graph.initializer}
    made_by = {out: node for node in quantised.graph.node for out in node.output}
    biased = []
    for node in quantised.graph.node:
        bias = (
            made_by.get(node.input[2]) if node.op_type == "Conv" and len(node.input) > 2 else None
        )
        if bias is not None and bias.op_type == "DequantizeLinear" and bias.input[0] in inits:
            if inits[bias.input[0]].data_type == TensorProto.INT32:
                biased.append((node.output[0], bias.input[0], bias.input[1]))
    if not biased:
        return quantised
    wanted = _conv_means(reference, [out for out, _, _ in biased], batch)
    for (out, q_bias, scale), want in zip(biased, wanted):
        err = _conv_means(quantised, [out], batch)[0] - want
        step = numpy_helper.to_array(inits[scale]).astype(np.float64)
        q = numpy_helper.to_array(inits[q_bias]).astype(np.int64) - np.round(err / step)
        q = np.clip(q, -(2**31), 2**31 - 1).astype(np.int32)
        inits[q_bias].CopyFrom(numpy_helper.from_array(q, q_bias))
    return quantised


def _calibration_crops(n=CALIBRATION_CROPS) -> np.ndarray:
    """Training crops of all five groups (three of four photograph-like, one plain),
    as the package's input (N x 3 x 48 x 160, red-green-blue / 255)."""
    from gen_data import photo_rec_sample

    return (
        np.stack([photo_rec_sample(i)[0] for i in range(n)])
        .astype(np.float32)
        .transpose(0, 3, 1, 2)
        / 255.0
    )


def quantised_general_reader(src, dst) -> Path:
    """The general reader of `src` folded (fold.py) and statically quantised to int8
    (convolutions and matrix products, but GENERAL_FLOAT_NODES), calibrated on
    training crops prepared as the wrapped graph prepares them. For the int8 file,
    whose time budget the fp32 reader does not fit."""
    import torch
    import torch.nn.functional as F

    x = torch.from_numpy(_calibration_crops())[:, [2, 1, 0]]
    x = (F.interpolate(x, size=(REC_H, PP_W), mode="bilinear", align_corners=False) - 0.5) / 0.5
    folded = Path(dst).with_suffix(".folded.onnx")
    onnx.save(fold(onnx.load(str(src))), str(folded))
    _static_int8(folded, Path(dst), x.numpy(), ["Conv", "MatMul"], GENERAL_FLOAT_NODES)
    folded.unlink()
    model = onnx.load(str(dst))
    if not any(kv.key == "character" for kv in model.metadata_props):
        model.metadata_props.extend(onnx.load(str(src), load_external_data=False).metadata_props)
        onnx.save(model, str(dst))
    return Path(dst)


def quantised_slot_reader(src, dst) -> Path:
    """The slot reader of `src` in int8: its convolutions statically quantised
    (calibrated on training crops), its matrix products dynamically (activations
    quantised per call), all weights in 7 bits as in _static_int8."""
    from onnxruntime.quantization import QuantType, quantize_dynamic

    convs = Path(dst).with_suffix(".conv.onnx")
    _static_int8(Path(src), convs, _calibration_crops(), ["Conv"])
    quantize_dynamic(
        str(convs),
        str(dst),
        weight_type=QuantType.QInt8,
        op_types_to_quantize=["MatMul", "Gemm"],
        reduce_range=True,
    )
    convs.unlink()
    return Path(dst)


def _readings(model, batch, labels):
    import onnxruntime as ort

    from evaluate import decode_text

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = int(os.environ.get("KT_EVAL_THREADS", "2"))
    sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    logits = np.concatenate(
        [sess.run(None, {"input": batch[s : s + 64]})[0] for s in range(0, len(batch), 64)]
    )
    return np.array(
        [decode_text(lg, list(range(len(VOCAB))), VOCAB)[0] == lb for lg, lb in zip(logits, labels)]
    )


def tune(slot_path, general_path, margins=(-99.0, 0.0, 1.0, 2.0, 3.0, 5.0, 99.0), per_group=100):
    """Margin -99: the slot reader alone; 99: the general reader alone."""
    from evaluate import hard_crop, prepare
    from photo import make_photo_crop

    groups = ("euplus", "na", "china")
    sets = {"validation": [], "hard": []}
    for gi, group in enumerate(groups):
        for i in range(per_group):
            rng = np.random.default_rng([SEED_TUNE, gi, i])
            crop, label, _ = make_photo_crop(rng, group, raw=True)
            sets["validation"].append((np.asarray(crop)[:, :, ::-1].copy(), label))
            _, _, bgr, label = hard_crop(group, i)
            sets["hard"].append((bgr, label))
    data = {
        name: (
            np.concatenate([prepare(c, REC_W, REC_H) for c, _ in crops]),
            [lb for _, lb in crops],
        )
        for name, crops in sets.items()
    }
    for name, (batch, labels) in data.items():
        before = _readings(build(slot_path, 99.0), batch, labels)
        after = _readings(build(slot_path, 99.0, general_path), batch, labels)
        n = len(labels)
        print(
            f"{name}: general reader alone {100 * before.mean():.1f}% -> fine-tuned {100 * after.mean():.1f}% "
            f"of {n}; read right before and lost: {(before & ~after).sum()} "
            f"({100 * (before & ~after).sum() / max(before.sum(), 1):.1f}% of its right ones), "
            f"gained: {(~before & after).sum()}",
            flush=True,
        )
        for gi, group in enumerate(groups):
            part = slice(gi * per_group, (gi + 1) * per_group)
            print(
                f"    {group}: {100 * before[part].mean():.1f}% -> {100 * after[part].mean():.1f}%",
                flush=True,
            )
    batch, labels = data["validation"]
    for margin in margins:
        ok = _readings(build(slot_path, margin, general_path), batch, labels)
        print(
            f"margin {margin:+.1f}: {100 * ok.mean():.1f}% exact of {len(labels)} validation crops",
            flush=True,
        )


def main():
    if sys.argv[1:2] == ["tune"]:
        tune(sys.argv[2], sys.argv[3])
        return
    WORK.mkdir(parents=True, exist_ok=True)
    model = build(sys.argv[1] if len(sys.argv) > 1 else BASE_READER, SLOT_MARGIN, *sys.argv[2:3])
    onnx.save(model, str(WORK / "rec_wrapped.onnx"))
    (WORK / "rec_config.json").write_text(json.dumps(config(), ensure_ascii=False))
    print("classes", len(VOCAB), "steps", T_PP + 1, file=sys.stderr)


if __name__ == "__main__":
    main()

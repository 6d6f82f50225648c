import json

import numpy as np
import onnxruntime
import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_r_v17 as rv
from support import model_builder

CROP = np.zeros((37, 120, 3), np.uint8)
C = len(model_builder.DEFAULT_VOCAB)


@pytest.fixture
def ocr(model_store):
    return rv.kt_anpr_ocr_v17("fp32", "de", backend="cpu")


def test_reads_plates_in_every_argument_form(ocr):
    assert ocr.predict(CROP) == ("AB123", 100)
    assert ocr.predict([CROP, CROP[::2]]) == [("AB123", 100), ("AB123", 100)]
    assert ocr.predict(Image.fromarray(CROP)) == ("AB123", 100)
    assert ocr.predict([]) == []
    assert (ocr.active_backend, ocr.current_region) == ("cpu", "eude")


def test_texts_follow_brightness_bands(model_store):
    tables = [model_builder.logits_for_text(t, steps=6) for t in ("DARK1", "LITE2")]
    model_store.lay(ocr_logits=tables)
    ocr = rv.kt_anpr_ocr_v17("v17_int8", "univ", backend="cpu")
    bright = np.full((20, 60, 3), 230, np.uint8)
    assert ocr.predict([CROP, bright]) == [("DARK1", 100), ("LITE2", 100)]


class _Broken:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")


def test_predict_refusals(ocr):
    with pytest.raises(ValueError, match="^Invalid input$"):
        ocr.predict(_Broken())
    with pytest.raises(TypeError):
        ocr.predict([CROP, "not an array"])

    class Lazy(rv.kt_anpr_ocr_v17_base):
        def _download_and_load_model(self, name):
            pass

    lazy = Lazy("fp32", "de")
    for call in (lambda: lazy.predict(_Broken()), lambda: lazy.set_region("de")):
        with pytest.raises(RuntimeError, match="^Not initialized$"):
            call()


def fixed(ocr_cls, table):
    """A recogniser whose network answers `table` and whose softmax passes
    probabilities through, so decoding sees exactly the given numbers."""
    table = np.asarray(table, np.float32)

    class Fixed(ocr_cls):
        def _run_inference(self, batch):
            return np.stack([table] * len(batch))

        def _softmax(self, x):
            return x

    return Fixed


def probs(*choices, classes=C):
    """One row per step: probability p on class k, the rest spread evenly over
    four of the classes 34..39 so that k stays the most probable."""
    rows = []
    for k, p in choices:
        row = np.zeros(classes, np.float32)
        others = [i for i in range(34, 40) if i != k][:4]
        row[others] = (np.float32(1) - np.float32(p)) / np.float32(4)
        row[k] = p
        rows.append(row)
    return np.asarray(rows, np.float32).reshape(len(rows), classes)


A, B = 14, 15  # "A", "B" in the default vocabulary


@pytest.mark.parametrize(
    "table,expected",
    [
        (np.zeros((0, C), np.float32), ("", 100)),  # no steps at all
        (probs((3, 0.4)), ("", 40)),  # end class first
        (probs((A, 0.9), (B, 0.9), (3, 1.0)), ("AB", 80)),  # 0.81 in float32 is below
        (probs((3, 0.29)), ("", 28)),
        (probs((0, 0.5), (1, 0.5), (2, 0.5)), ("", 12)),  # skip classes only
        (probs((A, 0.9), (A, 0.9), (3, 1.0)), ("AA", 80)),  # repeats are not merged
        (probs((A, 1.0), (3, 1.0), (B, 1.0)), ("A", 100)),  # nothing after the end class
    ],
)
def test_decoding_with_chosen_probabilities(model_store, table, expected):
    ocr = fixed(rv.kt_anpr_ocr_v17_base, table)("fp32", "univ", "cpu")
    assert ocr.predict(CROP) == expected


def test_softmax_replaced_on_the_instance_is_used(model_store, monkeypatch):
    class Plain(rv.kt_anpr_ocr_v17_base):
        def _run_inference(self, batch):
            return np.stack([probs((A, 0.5), (3, 1.0))] * len(batch))

    ocr = Plain("fp32", "univ", "cpu")
    monkeypatch.setattr(ocr, "_softmax", lambda x: x, raising=False)
    assert ocr.predict(CROP) == ("A", 50)


def test_restricted_distribution(model_store):
    config = model_builder.recogniser_config(
        national_mappings={
            "de": [5, 6, 100],  # 100 is beyond the classes: ignored
            "fr": [7],  # class 7 has probability 0: fall back to the whole distribution
            "it": [],
            "pl": [8, 9],  # equal probabilities: the lower index wins
        }
    )
    model_store.lay(config=config)
    row = np.zeros(C, np.float32)
    row[[5, 6, 8, 9, 12]] = [0.1, 0.3, 0.2, 0.2, 0.2]
    ocr = fixed(rv.kt_anpr_ocr_v17_base, [row])("fp32", "de", "cpu")
    assert ocr.predict(CROP) == ("2", 75)  # 0.3 / (0.1 + 0.3)
    for region, expected in [("fr", ("2", 30)), ("it", ("2", 30)), ("pl", ("4", 50))]:
        ocr.set_region(region)
        assert ocr.predict(CROP) == expected


def test_classes_beyond_the_vocabulary_count_but_add_nothing(model_store):
    model_store.lay(config=model_builder.recogniser_config(national_mappings={"de": [3, A, 42]}))
    table = np.zeros((2, 45), np.float32)
    table[0, [3, A, 42]] = [0.25, 0.25, 0.5]
    table[1, A] = 1.0
    ocr = fixed(rv.kt_anpr_ocr_v17_base, table)("fp32", "de", "cpu")
    assert ocr.predict(CROP) == ("A", 50)
    model_store.lay(config=model_builder.recogniser_config(national_mappings={"de": [A, 2**64]}))
    ocr = fixed(rv.kt_anpr_ocr_v17_base, table)("fp32", "de", "cpu")
    assert ocr.predict(CROP) == ("AA", 100)  # an index far beyond the classes is ignored too


def test_decode_indices_skips_what_the_vocabulary_lacks(ocr):
    assert ocr._decode_indices([A, -1, C, 2**70, np.int64(B), True]) == "A" + "B" + "<s>"
    with pytest.raises(TypeError):
        ocr._decode_indices(["1"])


def test_softmax_matches_numpy_bit_for_bit(ocr):
    rng = np.random.default_rng(3)
    for n in (1, 7, 8, 40, 129, 300):
        x = (rng.standard_normal(n) * 8).astype(np.float32)
        e = np.exp(x - np.max(x))
        assert np.array_equal(ocr._softmax(x), e / np.sum(e))


def test_readings_equal_a_softmax_taken_step_by_step(model_store):
    # The class's own softmax is applied to all steps in one go; a subclass
    # that calls the very same softmax row by row must read the same.
    class StepByStep(rv.kt_anpr_ocr_v17_base):
        def _softmax(self, x):
            return rv.kt_anpr_ocr_v17_base._softmax(self, x)

    whole = rv.kt_anpr_ocr_v17_base("fp32", "de", "cpu")
    rows = StepByStep("fp32", "de", "cpu")
    rng = np.random.default_rng(5)
    for trial in range(40):
        logits = (rng.standard_normal((16, C)) * rng.uniform(0.5, 12)).astype(np.float32)
        logits[rng.integers(16), rng.integers(C)] = [np.nan, -np.inf, np.inf, 50][trial % 4]
        for form in (logits, np.asfortranarray(logits), logits.astype(np.float64)):
            with np.errstate(invalid="ignore"):  # inf - inf in the float64 form
                assert whole._postprocess_single(form) == rows._postprocess_single(form)


def test_region_selection(model_store, recwarn):
    model_store.lay(
        config=model_builder.recogniser_config(
            national_mappings={"DE": [5, 6], "eu_fr": [7], "xx": [8], "world": [9]}
        )
    )
    ocr = rv.kt_anpr_ocr_v17("fp32", " Germany ", "cpu")
    assert ocr.current_region == "eude"
    assert ocr.available_regions == ["eu", "eude", "eufr", "univ", "xx", "univ"]
    for region, key in [
        ("EU", "eu"),
        ("XX", "xx"),
        ("World", "univ"),
        ("ALL", "univ"),
        ("universal", "univ"),
    ]:
        ocr.set_region(region)
        assert ocr.current_region == key
    assert len(recwarn) == 0
    with pytest.warns(UserWarning) as caught:
        ocr.set_region("Korea")
    assert str(caught[0].message) == (
        "[OCR-V17] Region 'Korea' (resolved: 'korea') not available in this model. Falling back "
        "to 'univ' (all 40 chars). Available: ['eu', 'eude', 'eufr', 'univ', 'xx', 'univ']"
    )
    assert ocr.current_region == "univ"
    with pytest.warns(UserWarning, match="resolved: '\udc80'"):  # text that has no UTF-8 form
        ocr.set_region("\udc80")
    assert ocr.current_region == "univ"
    with pytest.raises(TypeError, match="region"):
        ocr.set_region(5)
    with pytest.raises(TypeError):
        ocr.set_region(None)
    assert ocr.current_region == "univ"


@pytest.mark.parametrize("name", ["FP32", "fp32.dat", "v17_", "", "v17_v17_fp32"])
def test_refused_model_names(model_store, name):
    with pytest.raises(ValueError, match=f"^Invalid model: {name}$"):
        rv.kt_anpr_ocr_v17(name, "de")


def test_argument_types(model_store):
    with pytest.raises(AttributeError):
        rv.kt_anpr_ocr_v17(None, "de")
    with pytest.raises(TypeError, match="model_name"):
        rv.kt_anpr_ocr_v17(32, "de")
    with pytest.raises(TypeError):
        rv.kt_anpr_ocr_v17("fp32", None)
    with pytest.raises(TypeError, match="backend"):
        rv.kt_anpr_ocr_v17_base("fp32", "de", backend=1)


def _config(**changes):
    config = model_builder.recogniser_config()
    for key, value in changes.items():
        if value is None:
            del config[key]
        else:
            config[key] = value
    return json.dumps(config).encode()


@pytest.mark.parametrize(
    "config,text",
    [
        (_config(max_seq_length=None), "Load failed (rv17)"),
        (_config(mean=None), "Load failed (rv17)"),
        (_config(vocab="ABC"), "Load failed (rv17)"),
        (b"[1, 2]", "Load failed (rv17)"),
        (b"", "Load failed (rv17)"),
        (
            b"{not json",
            "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
        ),
        (b"\xff{}", None),  # the UTF-8 decoder's own message
        (_config(std="abc"), "could not convert string to float: 'abc'"),
    ],
)
def test_configuration_failures(model_store, config, text):
    model_store.lay(config=config)
    with pytest.raises(RuntimeError) as info:
        rv.kt_anpr_ocr_v17("fp32", "de", "cpu")
    if text is not None:
        assert str(info.value) == text
    else:
        assert "utf-8" in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_provisioning_failures_keep_their_text(model_store, monkeypatch):
    def refuse(name):
        raise ValueError("Download failed (daomv17)")

    monkeypatch.setattr(rv, "download_anpr_ocr_v17_model", refuse)
    with pytest.raises(RuntimeError, match=r"^Download failed \(daomv17\)$"):
        rv.kt_anpr_ocr_v17("fp32", "de")
    monkeypatch.setattr(rv, "download_anpr_ocr_v17_model", lambda name: ["only one"])
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv17\)$"):
        rv.kt_anpr_ocr_v17("fp32", "de")


CUDA, DML, CPU = "CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"


@pytest.mark.parametrize(
    "providers,backend,session,prepared,asked,unavailable,active",
    [
        ([CUDA, DML, CPU], "cpu", [CPU], 0, [], [], "cpu"),
        ([CPU], "dml", [CPU], 0, [], ["dml"], "cpu"),
        ([CPU], "auto", [CPU], 0, [], [], "cpu"),
        ([DML, CPU], "cuda", [DML, CPU], 0, ["dml"], [], "dml"),
        ([CUDA, CPU], "cuda", [CUDA, CPU], 1, ["cuda"], [], "cuda"),
        ([CUDA, DML, CPU], "auto", [CUDA, DML, CPU], 1, ["cuda"], [], "cuda"),
        ([CPU], "trt", [CPU], 0, [], ["trt"], "cpu"),
    ],
)
def test_backend_choice(
    model_store, monkeypatch, providers, backend, session, prepared, asked, unavailable, active
):
    seen = {"sessions": [], "prepared": 0, "asked": [], "unavailable": []}

    class FakeOrt:
        SessionOptions = onnxruntime.SessionOptions

        @staticmethod
        def get_available_providers():
            return list(providers)

        @staticmethod
        def InferenceSession(data, providers, sess_options=None):
            seen["sessions"].append(providers)
            return onnxruntime.InferenceSession(data, sess_options=sess_options, providers=[CPU])

    monkeypatch.setattr(rv, "ort", FakeOrt)
    monkeypatch.setattr(
        rv, "prepare_gpu_runtime", lambda: seen.__setitem__("prepared", seen["prepared"] + 1)
    )
    monkeypatch.setattr(rv, "session_backend", lambda s, name: seen["asked"].append(name) or name)
    monkeypatch.setattr(rv, "backend_unavailable", lambda name: seen["unavailable"].append(name))
    ocr = rv.kt_anpr_ocr_v17("fp32", "de", backend)
    assert seen == {
        "sessions": [session],
        "prepared": prepared,
        "asked": asked,
        "unavailable": unavailable,
    }
    assert ocr.active_backend == active


def test_progress_lines(model_store, monkeypatch, capsys):
    monkeypatch.setenv("KESTROVA_VERBOSE", " 2 ")
    rv.kt_anpr_ocr_v17("v17_fp32", "DE", "cpu")
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith("\x1b[96m[OCR-V17] ") and line.endswith("\x1b[0m") for line in lines)
    messages = [line[len("\x1b[96m[OCR-V17] ") : -4] for line in lines]
    assert messages[:4] == [
        "Initializing Kestrova ANPR OCR V17 (2026)",
        "Model: v17_fp32, Region: DE, Backend: cpu",
        "Initializing V17: v17_fp32, region: DE",
        "Downloading: fp32",
    ]
    assert messages[4].startswith("Downloaded in ") and messages[4].endswith("s")
    assert messages[5:8] == [
        "Region set to: eude (40 chars)",
        "Initializing runtime...",
        "Backend: cpu, Provider: CPUExecutionProvider",
    ]
    assert messages[8].startswith("Ready in ") and len(messages) == 9
    for quiet in ("", "abc", "1.5", "0", "-2"):
        monkeypatch.setenv("KESTROVA_VERBOSE", quiet)
        rv.kt_anpr_ocr_v17("fp32", "de", "cpu")
        assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "raw,expected",
    [
        ({"DE": [9, 3, 3], "eu_fr": [1]}, {"eude": [9, 3, 3], "eufr": [1], "eu": [1, 3, 9]}),
        (
            {"DE": [5, 2], "eu_de": [2, 7], "deutschland": [1]},
            {"eude": [1, 2, 5, 7], "eu": [1, 2, 5, 7]},
        ),
        ({"eu": [42], "eude": [1]}, {"eu": [42], "eude": [1]}),
        ({"euplus": [1, 2]}, {"euplus": [1, 2]}),
        (
            {"us": [1], "ca": [2], "hk": [3]},
            {"northamericaus": [1], "northamericaca": [2], "chinahk": [3]},
        ),
        (
            {"World": [4], "gb": [5], "jersey": [6]},
            {"univ": [4], "ukuk": [5], "ukje": [6], "uk": [5, 6]},
        ),
        (
            {"ru": [1], "ua": [2], "au": [3]},
            {"exussrru": [1], "exussrua": [2], "oceaniaau": [3], "exussr": [1, 2], "oceania": [3]},
        ),
    ],
)
def test_normalize_national_mappings(raw, expected):
    result = rv._normalize_national_mappings(raw)
    assert result == expected and list(result) == list(expected)


def test_normalize_national_mappings_refusals():
    with pytest.raises(AttributeError):
        rv._normalize_national_mappings(None)
    with pytest.raises(TypeError):
        rv._normalize_national_mappings({"de": [1], "eu_de": ["x"]})

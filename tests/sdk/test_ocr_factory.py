import pytest

from kestrova_anpr import kestrova_anpr_r_v17 as r_v17
from kestrova_anpr import kestrova_anpr_r_wrapper as wrapper


class FakeFactory:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "recogniser"


@pytest.fixture
def factory(monkeypatch):
    fake = FakeFactory()
    monkeypatch.setattr(wrapper, "kt_anpr_ocr_v17", fake)
    return fake


def test_module_binds_the_v17_factory():
    assert wrapper.__all__ == ["kt_anpr_ocr"]
    assert wrapper.kt_anpr_ocr_v17 is r_v17.kt_anpr_ocr_v17


@pytest.mark.parametrize("version", ["v17", "17", "V17", "", None])
def test_generation_17_is_built_with_arguments_unchanged(factory, version):
    region = object()
    assert wrapper.kt_anpr_ocr("v17_fp32", region, version, "cpu") == "recogniser"
    assert factory.calls == [(("v17_fp32", region, "cpu"), {})]


def test_defaults_and_keyword_arguments(factory):
    wrapper.kt_anpr_ocr("fp32", "de")
    wrapper.kt_anpr_ocr(backend="dml", region=None, model="int8", version="V17")
    assert [args for args, _ in factory.calls] == [("fp32", "de", "auto"), ("int8", None, "dml")]


def test_factory_failures_pass_unchanged(monkeypatch):
    error = ValueError("Invalid model: fp16")

    def failing(*args):
        raise error

    monkeypatch.setattr(wrapper, "kt_anpr_ocr_v17", failing)
    with pytest.raises(ValueError) as info:
        wrapper.kt_anpr_ocr("fp16", "de")
    assert info.value is error


@pytest.mark.parametrize("version", ["V14", "14", "v15", "15", "V16", "16"])
def test_removed_generations_are_refused(factory, version):
    with pytest.raises(ValueError) as info:
        wrapper.kt_anpr_ocr("fp32", "de", version)
    text = str(info.value)
    assert all(part in text for part in ("v14, v15 and v16", "removed", "4.0", "v17", "3.x"))
    assert factory.calls == []


@pytest.mark.parametrize("version", ["v18", "V18", " v17", "v17 ", "v 17", "x\udc80"])
def test_unknown_generations_are_refused(factory, version):
    with pytest.raises(ValueError) as info:
        wrapper.kt_anpr_ocr("fp32", "de", version)
    assert str(info.value) == f"Invalid version: {version}. Use 'v17'"
    assert factory.calls == []


@pytest.mark.parametrize("version,name", [(17, "int"), (b"v17", "bytes")])
def test_version_must_be_text(factory, version, name):
    with pytest.raises(TypeError, match=f"version must be str or None, not {name}"):
        wrapper.kt_anpr_ocr("fp32", "de", version)
    assert factory.calls == []


def test_builds_a_real_recogniser(model_store):
    ocr = wrapper.kt_anpr_ocr("fp32", " Germany ", "V17", backend="cpu")
    assert isinstance(ocr, r_v17.kt_anpr_ocr_v17_base)
    assert (ocr.active_backend, ocr.current_region) == ("cpu", "eude")

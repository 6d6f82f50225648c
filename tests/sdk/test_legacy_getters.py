import pytest

from kestrova_anpr import kestrova_anpr_p as p

LEGACY = [
    "download_anpr_detector_model",
    "download_anpr_ocr_model",
    "download_anpr_detector_v14_model",
    "download_anpr_ocr_v14_model",
    "download_anpr_ocr_v15_model",
    "download_anpr_detector_v16_model",
    "download_anpr_ocr_v16_model",
]


@pytest.mark.parametrize("name", LEGACY)
@pytest.mark.parametrize("args,kwargs", [((), {}), (("320p_fp32",), {}), ((), {"model_name": "x"})])
def test_legacy_getters_always_refuse(name, args, kwargs):
    with pytest.raises(ValueError) as info:
        getattr(p, name)(*args, **kwargs)
    assert str(info.value).startswith("Removed in kestrova-anpr 4.0: v14, v15 and v16 models")
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_public_names_in_order():
    assert p.__all__ == ["download_anpr_detector_v17_model", "download_anpr_ocr_v17_model", *LEGACY]

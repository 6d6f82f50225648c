import pytest

PAGE = """
Kestrova ANPR v{v} — Model Info
=======================================================

★ V17 MODELS
-------------------------------------------------------

  Detector (--detector-model):
    • 320p_fp32
    • 640p_fp32 (default)

  OCR (--ocr-model):
    • fp32 (default)
    • int8

  Models are read from $KESTROVA_ANPR_HOME/models/v17/ (default ~/.kestrova/anpr/models/v17/)
  Fill it with scripts/install-demo-models, or copy the model files there.


Regions (--region)
-------------------------------------------------------
    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)
    na       North America (US, CA, MX)
    kr       Korea
    cn       China
    jp       Japan
    univ     Universal (default)
  Also accepts 2-letter codes (de, us, au) or names (germany, korea)


Backends (--backend)
-------------------------------------------------------
    cpu        Default, all platforms
    cuda       NVIDIA GPU (requires onnxruntime-gpu)
    directml   Windows GPU (requires onnxruntime-directml)


Examples
-------------------------------------------------------
  kt-anpr photo.jpg
  kt-anpr photo.jpg --region kr
  kt-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32
  kt-anpr photo.jpg --backend cuda
  kt-anpr *.jpg --json results.json
"""


def test_model_info_page(run_main, cli):
    result = run_main("model-info")
    assert result.code == 0
    assert result.out == PAGE.format(v=cli.__version__)
    assert len(result.out.splitlines()) == 44


@pytest.mark.parametrize("version", [5, "4.0.0rc1"])
def test_version_text_form(run_main, cli, monkeypatch, version):
    monkeypatch.setattr(cli, "__version__", version)
    assert run_main("version").out == f"Kestrova ANPR CLI v{version}\n"
    assert f"Kestrova ANPR v{version} — Model Info" in run_main("model-info").out

"""What library users see of the public entry points: help texts with precise
types, and type stubs shipped beside the modules."""

from pathlib import Path

import pytest

import kestrova_anpr
from kestrova_anpr import kestrova_anpr_p, kestrova_anpr_r_wrapper, plate_regions

ENTRY_POINTS = [
    (
        kestrova_anpr.kestrova_anpr_from_cv2,
        ("anpr_d_or_ocr", "anpr_r_or_img", "img_or_mmc", "mmc"),
        "numpy.ndarray",
    ),
    (
        kestrova_anpr.kestrova_anpr_from_pil,
        ("anpr_d_or_ocr", "anpr_r_or_img", "img_or_mmc", "mmc"),
        "PIL.Image.Image",
    ),
    (
        kestrova_anpr.kestrova_anpr_from_image_file,
        ("anpr_d_or_ocr", "anpr_r_or_path", "path_or_mmc", "mmc"),
        "str",
    ),
    (
        kestrova_anpr.kt_anpr_detector_v17,
        ("model_name", "backend", "conf_thres", "iou_thres"),
        "float",
    ),
    (kestrova_anpr.kt_anpr_ocr_v17, ("model", "region", "backend"), "str | None"),
    (kestrova_anpr_r_wrapper.kt_anpr_ocr, ("model", "region", "version", "backend"), "str | None"),
    (kestrova_anpr_p.download_anpr_detector_v17_model, ("model_name",), "str"),
    (kestrova_anpr_p.download_anpr_ocr_v17_model, ("model_name",), "str"),
    (plate_regions.normalize_region_alias, ("region",), "str | None"),
    (plate_regions.to_internal_region, ("region",), "str | None"),
]

# What each parameter's type admits must match what the function accepts: an
# engine of the caller's own in the engine places; never None for a region.
ANNOTATIONS = [
    (kestrova_anpr.kestrova_anpr_from_cv2, "anpr_d_or_ocr", "object", True),
    (kestrova_anpr.kestrova_anpr_from_pil, "anpr_r_or_img", "object", True),
    (kestrova_anpr.kestrova_anpr_from_image_file, "anpr_r_or_path", "object", True),
    (kestrova_anpr.kt_anpr_ocr_v17, "region", "None", False),
    (kestrova_anpr_r_wrapper.kt_anpr_ocr, "region", "None", False),
]


@pytest.mark.parametrize("fn,names,a_type", ENTRY_POINTS, ids=lambda v: getattr(v, "__name__", ""))
def test_help_shows_types_and_a_description(fn, names, a_type):
    signature, _, text = fn.__doc__.partition("\n")
    assert signature.startswith(fn.__name__ + "(") and " -> object" not in signature
    params = signature[len(fn.__name__) + 1 : signature.rindex(") ->")]
    # the documented parameter names, each with its type
    assert [p.split(":")[0] for p in params.split(", ") if ":" in p] == list(names)
    assert a_type in params and "object | None, " not in params.split(":", 2)[1]
    assert "Raises" in text


@pytest.mark.parametrize(
    "fn,param,member,admitted", ANNOTATIONS, ids=lambda v: getattr(v, "__name__", str(v))
)
def test_annotations_admit_what_the_function_accepts(fn, param, member, admitted):
    signature = fn.__doc__.partition("\n")[0]
    annotation = signature.split(f"{param}: ", 1)[1].split(" = ")[0].split(", ")[0]
    assert (member in annotation.split(" | ")) == admitted


def test_stubs_and_marker_ship_beside_the_modules():
    folder = Path(kestrova_anpr.kestrova_anpr_sdk.__file__).parent
    assert (folder / "py.typed").is_file()
    stub = (folder / "kestrova_anpr_sdk.pyi").read_text()
    assert "def kestrova_anpr_from_pil(anpr_d_or_ocr:" in stub and "-> dict[str, Any]" in stub
    for name in ("kestrova_anpr_d_v17", "kestrova_anpr_r_v17", "kestrova_anpr_r_wrapper"):
        assert (folder / f"{name}.pyi").is_file()


def test_engine_methods_are_typed():
    # what a caller does with the engines type-checks: iterate the detections,
    # unpack a reading, read the properties as text
    from kestrova_anpr.kestrova_anpr_d_v17 import kt_anpr_detector_v17_base as detector
    from kestrova_anpr.kestrova_anpr_r_v17 import kt_anpr_ocr_v17_base as recogniser

    assert detector.detector.__doc__.startswith(
        "detector(self, image: numpy.ndarray | None) -> list[dict[str, typing.Any]]"
    )
    assert recogniser.predict.__doc__.endswith("-> typing.Any")
    for prop, kind in [
        (detector.active_backend, "str"),
        (recogniser.active_backend, "str"),
        (recogniser.current_region, "str"),
        (recogniser.available_regions, "list[str]"),
    ]:
        assert prop.fget.__doc__.endswith(f"-> {kind}")

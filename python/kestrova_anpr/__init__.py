"""Automatic number-plate recognition: detector, recogniser, pipeline, console program and server."""

from typing import TYPE_CHECKING

from ._version import __version__
from .kestrova_anpr_d_v17 import kt_anpr_detector_v17
from .kestrova_anpr_r_v17 import kt_anpr_ocr_v17
from .kestrova_anpr_sdk import (
    kestrova_anpr_from_cv2,
    kestrova_anpr_from_image_file,
    kestrova_anpr_from_pil,
)

if TYPE_CHECKING:  # a type checker sees the class, not the fallback
    from .kestrova_anpr_mmc_local import kt_anpr_mmc_local
else:
    try:  # the local make/model/colour back-end needs its cipher and image libraries
        from .kestrova_anpr_mmc_local import kt_anpr_mmc_local
    except ImportError:
        kt_anpr_mmc_local = None

__all__ = [
    "__version__",
    "kestrova_anpr_from_cv2",
    "kestrova_anpr_from_image_file",
    "kestrova_anpr_from_pil",
    "kt_anpr_detector_v17",
    "kt_anpr_mmc_local",
    "kt_anpr_ocr_v17",
]

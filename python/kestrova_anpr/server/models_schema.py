"""Validated request and response models of the server's HTTP API."""

from typing import Any, Dict, List, Optional, Union

from pydantic import BaseModel

Number = Union[int, float]


class DetectionResult(BaseModel):
    """One plate of a recognition answer."""

    plate_text: str
    confidence: Number
    bbox: List[Number]
    detection_confidence: Number
    mmc_make: Optional[str] = None
    mmc_make_conf: Optional[Number] = None
    mmc_model: Optional[str] = None
    mmc_model_conf: Optional[Number] = None
    mmc_color: Optional[str] = None
    mmc_color_conf: Optional[Number] = None
    mmc_type: Optional[str] = None
    mmc_type_conf: Optional[Number] = None
    mmc_plate: Optional[str] = None
    mmc_plate_conf: Optional[Number] = None
    mmc_plate_nation: Optional[str] = None
    mmc_plate_nation_conf: Optional[Number] = None
    mmc_vehicle_side: Optional[str] = None
    mmc_vehicle_side_conf: Optional[Number] = None


class ANPRResponse(BaseModel):
    """Answer of a single-image recognition route."""

    success: bool
    detection_id: Optional[int] = None
    timestamp: str
    results: List[DetectionResult] = []
    processing_sec: Number = 0
    detector_sec: Number = 0
    ocr_sec: Number = 0
    mmc_model_sec: Optional[Number] = None
    mmc_request_sec: Optional[Number] = None
    mmc_daily_limit: Optional[int] = None
    mmc_calls_today: Optional[int] = None
    mmc_request_id: Optional[str] = None
    mmc_error: Optional[str] = None
    error: Optional[str] = None

    def dict(self, **kwargs: Any) -> Dict[str, Any]:  # noqa: A003 - the batch routes call it by this name
        """All fields as a plain map, none values included."""
        return self.model_dump(**kwargs)


class Base64ImageRequest(BaseModel):
    """Body of the base64 recognition routes."""

    image: str
    region: Optional[str] = None


class WatchlistItem(BaseModel):
    """Body of a watchlist addition."""

    plate: str
    label: str = ""


class HealthResponse(BaseModel):
    status: str
    version: str
    models_loaded: bool
    uptime: Number


class ServerStats(BaseModel):
    total_requests: int = 0
    errors: int = 0
    uptime: Number = 0


class RegionsResponse(BaseModel):
    regions: Dict[str, Any] = {}
    default: Optional[str] = None


class BatchANPRResponse(BaseModel):
    success: bool
    count: int = 0
    results: List[Dict[str, Any]] = []

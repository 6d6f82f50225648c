"""Validated request and response models of the server's HTTP API."""

from typing import Any

from pydantic import BaseModel

Number = int | float


class DetectionResult(BaseModel):
    """One plate of a recognition answer."""

    plate_text: str
    confidence: Number
    bbox: list[Number]
    detection_confidence: Number
    mmc_make: str | None = None
    mmc_make_conf: Number | None = None
    mmc_model: str | None = None
    mmc_model_conf: Number | None = None
    mmc_color: str | None = None
    mmc_color_conf: Number | None = None
    mmc_type: str | None = None
    mmc_type_conf: Number | None = None
    mmc_plate: str | None = None
    mmc_plate_conf: Number | None = None
    mmc_plate_nation: str | None = None
    mmc_plate_nation_conf: Number | None = None
    mmc_vehicle_side: str | None = None
    mmc_vehicle_side_conf: Number | None = None


class ANPRResponse(BaseModel):
    """Answer of a single-image recognition route."""

    success: bool
    detection_id: int | None = None
    timestamp: str
    results: list[DetectionResult] = []
    processing_sec: Number = 0
    detector_sec: Number = 0
    ocr_sec: Number = 0
    mmc_model_sec: Number | None = None
    mmc_request_sec: Number | None = None
    mmc_daily_limit: int | None = None
    mmc_calls_today: int | None = None
    mmc_request_id: str | None = None
    mmc_error: str | None = None
    error: str | None = None

    def dict(self, **kwargs: Any) -> dict[str, Any]:  # noqa: A003 - the batch routes call it by this name
        """All fields as a plain map, none values included."""
        return self.model_dump(**kwargs)


class Base64ImageRequest(BaseModel):
    """Body of the base64 recognition routes."""

    image: str
    region: str | None = None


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
    regions: dict[str, Any] = {}
    default: str | None = None


class BatchANPRResponse(BaseModel):
    success: bool
    count: int = 0
    results: list[dict[str, Any]] = []

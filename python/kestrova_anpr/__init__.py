"""Automatic number-plate recognition: detector, recogniser, pipeline, console program and server."""

from ._version import __version__

__all__ = ["__version__"]

"""klvrkit: compact neural-field containers for raster time series."""

__version__ = "0.9.0"

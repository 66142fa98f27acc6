"""Raster folder loading for the single-model encoder."""


class KLVRDatasetLoader:
    """Loads a folder of dated rasters into one cube and its metadata record."""

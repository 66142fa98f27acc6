"""The constants of the NPY frame folder format, shared by its writer (`framefolder`) and its
reader (the NPY series source of `sources`): the metadata document's file name, its "format"
and "format_version" values and the frame layout.
"""

from __future__ import annotations

__all__ = ["FORMAT_NAME", "FORMAT_VERSION", "LAYOUT", "METADATA_FILENAME"]

METADATA_FILENAME = "metadata.json"
FORMAT_NAME = "klvrkit-npy-series"
FORMAT_VERSION = 1
#: Frame axes: rows, columns, channels.
LAYOUT = "HWC"

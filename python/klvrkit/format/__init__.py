"""The klvr container format: dataset metadata, chunk blobs, the manifest and the container file."""

from klvrkit.format.affine import Affine
from klvrkit.format.blobcodec import encode_chunk_filename
from klvrkit.format.container import Container, write_container
from klvrkit.format.manifest import AxisChunking, ChunkEntry, Manifest
from klvrkit.format.meta import BandInfo, Meta, TimeInfo

__all__ = [
    "Meta",
    "BandInfo",
    "TimeInfo",
    "Affine",
    "encode_chunk_filename",
    "AxisChunking",
    "ChunkEntry",
    "Manifest",
    "Container",
    "write_container",
]

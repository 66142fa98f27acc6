"""Format-level constants."""

from __future__ import annotations

__all__ = [
    "FORMAT_NAME",
    "FORMAT_VERSION",
    "META_FILENAME",
    "MANIFEST_FILENAME",
    "CHUNK_DIR",
    "CHUNK_SUFFIX",
    "MIME_TYPE",
    "ZIP_MAGIC",
    "RESERVED_SIDECARS",
]

FORMAT_NAME = "klvr"
FORMAT_VERSION = "0.9"
META_FILENAME = "meta.json"
MANIFEST_FILENAME = "manifest.json"
# No trailing slash: chunk members are CHUNK_DIR + "/" + stem + CHUNK_SUFFIX.
CHUNK_DIR = "chunks"
CHUNK_SUFFIX = ".klvrc"
MIME_TYPE = "application/vnd.klvr+zip"
ZIP_MAGIC = b"PK\x03\x04"
# "thumbnails/" reserves a folder of sidecar members, not a single member.
RESERVED_SIDECARS = frozenset({"preview.png", "metrics.json", "provenance.json", "thumbnails/"})

"""zstd compression of payloads: one frame with the content size recorded."""

from __future__ import annotations

from klvrkit import _codec

__all__ = ["fast_compress", "ZstdError"]

ZstdError = _codec.ZstdError


def fast_compress(data, *, level: int = 3) -> bytes:
    """Compress a contiguous byte buffer into one zstd frame that records its size."""
    if type(level) is not int:
        raise TypeError(f"level must be an int, got {type(level).__name__}")
    if not _codec.ZSTD_MIN_LEVEL <= level <= _codec.ZSTD_MAX_LEVEL:
        raise ValueError(
            f"level must be in [{_codec.ZSTD_MIN_LEVEL}, {_codec.ZSTD_MAX_LEVEL}], got {level}"
        )
    return _codec.zstd_compress(data, level)

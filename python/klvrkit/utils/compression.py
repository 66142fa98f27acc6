"""zstd compression and decompression of stored payloads (weights, masks, residual blocks).

A payload is one zstd frame whose header records its decompressed size. Because the size comes
from a file, it is checked against a limit before anything is allocated: the keyword
``max_output_size`` or, without it, the module-level ``MAX_OUTPUT_SIZE``.
"""

from __future__ import annotations

from klvrkit import _codec

__all__ = ["fast_compress", "fast_decompress", "ZstdError", "MAX_OUTPUT_SIZE",
           "DEFAULT_MAX_OUTPUT_SIZE"]

#: Every zstd failure (a `ValueError`); readers map it to `DecompressionError`.
ZstdError = _codec.ZstdError

DEFAULT_MAX_OUTPUT_SIZE = 4 << 30
_U64_MAX = (1 << 64) - 1
#: Largest decompressed size accepted when the caller gives no limit; settable.
MAX_OUTPUT_SIZE = DEFAULT_MAX_OUTPUT_SIZE


def fast_compress(data, *, level: int = 3) -> bytes:
    """Compress a contiguous byte buffer into one zstd frame that records its size."""
    if type(level) is not int:
        raise TypeError(f"level must be an int, got {type(level).__name__}")
    if not _codec.ZSTD_MIN_LEVEL <= level <= _codec.ZSTD_MAX_LEVEL:
        raise ValueError(
            f"level must be in [{_codec.ZSTD_MIN_LEVEL}, {_codec.ZSTD_MAX_LEVEL}], got {level}"
        )
    return _codec.zstd_compress(data, level)


def fast_decompress(data_bytes, *, max_output_size: int | None = None) -> bytes:
    """Decompress one zstd frame (bytes, bytearray or memoryview) into new bytes.

    The output is allocated once at the size recorded in the frame header. A frame without a
    recorded size, one that declares more than the limit, or any damaged input raises
    `ZstdError`.
    """
    limit = MAX_OUTPUT_SIZE if max_output_size is None else max_output_size
    if type(limit) is not int or limit < 0:
        raise ValueError(f"max_output_size must be a non-negative int, got {limit!r}")
    # No frame header can declare more than 2**64 - 1 bytes, so a larger limit means that one.
    return _codec.zstd_decompress(data_bytes, min(limit, _U64_MAX))

"""Byte decoding of a chunk's stored payloads for the reader: mask frames, the dense residual
main block, the outlier records and the weights section.

Every decompression is given the size its payload must have, from the chunk's declared shape or
recipe, as its maximum output size; a payload that decodes to any other size is refused with
`ValueError`, before anything of that size is allocated where the frame header tells it.
"""

from __future__ import annotations

import lzma

import numpy as np

from klvrkit import _codec
from klvrkit.utils.compression import fast_decompress

__all__ = [
    "frame_content_size",
    "zstd_exact",
    "xz_upto",
    "xz_exact",
    "codec_exact",
    "dequantize_segments",
    "widen_f16",
]

_U64_MAX = (1 << 64) - 1


def frame_content_size(data) -> int:
    """The decompressed size a zstd frame records in its header (`ZstdError` without one)."""
    return int(_codec.zstd_frame_content_size(data, _U64_MAX))


def zstd_exact(data, size: int, what: str) -> bytes:
    """Decompress one zstd frame that must hold exactly `size` bytes."""
    declared = frame_content_size(data)
    if declared != size:
        raise ValueError(f"{what} declares {declared} bytes, expected {size}")
    return fast_decompress(data, max_output_size=size)


def xz_upto(data, limit: int, what: str) -> bytes:
    """The first `limit` bytes (or fewer) that one xz or legacy LZMA stream decodes to."""
    dec = lzma.LZMADecompressor(lzma.FORMAT_AUTO)
    try:
        return dec.decompress(bytes(data), max_length=limit)
    except lzma.LZMAError as e:
        raise ValueError(f"{what}: {e}") from e


def xz_exact(data, size: int, what: str) -> bytes:
    """Decompress one xz (or legacy LZMA) stream that must hold exactly `size` bytes."""
    dec = lzma.LZMADecompressor(lzma.FORMAT_AUTO)
    try:
        out = dec.decompress(bytes(data), max_length=size + 1)
    except lzma.LZMAError as e:
        raise ValueError(f"{what}: {e}") from e
    if len(out) > size:
        raise ValueError(f"{what} holds more than {size} bytes")
    if len(out) < size or not dec.eof:
        raise ValueError(f"{what} holds {len(out)} bytes, expected {size}")
    return out


def codec_exact(codec: str, data, size: int, what: str) -> bytes:
    """Decompress with liblzma when `codec` is "lzma", else as a zstd frame."""
    if codec == "lzma":
        return xz_exact(data, size, what)
    return zstd_exact(data, size, what)


def dequantize_segments(codes: np.ndarray, out: np.ndarray, sizes, scales) -> int:
    """Write codes[k] * float32(1 / scale) into out segment by segment; returns the count."""
    off = 0
    for size, scale in zip(sizes, scales):
        stop = off + size
        recip = np.float32(1.0 / float(scale))
        np.multiply(codes[off:stop], recip, out=out[off:stop], dtype=np.float32)
        off = stop
    return off


def widen_f16(raw, out: np.ndarray | None = None) -> np.ndarray:
    """float16 little-endian values widened to float32 (into `out` when given)."""
    halves = np.frombuffer(raw, dtype="<f2")
    if out is None:
        return halves.astype(np.float32)
    out[...] = halves
    return out

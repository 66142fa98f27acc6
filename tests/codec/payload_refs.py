"""Independent readers of the payload layouts (struct, lzma, NumPy) that the codec tests hold
the C++ kernels against, and small builders of hand-made sections."""

from __future__ import annotations

import lzma
import struct

import numpy as np

from klvrkit.encoder.compression import fast_compress
from klvrkit.utils.compression import fast_decompress


def read_mask(payload: bytes) -> tuple[int, tuple[int, int, int], list[np.ndarray]]:
    """(type, (F, H, W), NoData frames as bool (H, W)) of a mask payload."""
    kind, f, h, w = struct.unpack_from("<Biii", payload, 0)
    pos, frames = 13, []
    for _ in range(f):
        (n,) = struct.unpack_from("<I", payload, pos)
        bits = np.frombuffer(fast_decompress(payload[pos + 4:pos + 4 + n]), np.uint8)
        frames.append(np.unpackbits(bits)[: h * w].reshape(h, w).astype(bool))
        pos += 4 + n
    assert pos == len(payload)
    return kind, (f, h, w), frames


def read_residuals(section: bytes, dtype: str) -> tuple[tuple[int, ...], list[tuple]]:
    """((T, H, W, C), [(scale, positions, quantised values) per frame]) of a chunked section."""
    assert struct.unpack_from("<IB", section, 0) == (0, 1)
    t, h, w, c, count = struct.unpack_from("<iiiiI", section, 5)
    assert count == t + 1
    offsets = np.frombuffer(section, "<u8", count, 25)
    area = section[25 + 8 * count:]
    assert offsets[0] == 0 and offsets[-1] == len(area)
    frames = []
    for f in range(t):
        rec = area[offsets[f]:offsets[f + 1]]
        scale, p = struct.unpack_from("<fI", rec, 0)
        k, v = struct.unpack_from("<II", rec, 8 + p)
        assert 16 + p + v == len(rec)
        if k == 0:
            assert p == v == 0
            frames.append((scale, np.zeros(0, np.int64), np.zeros(0, dtype)))
            continue
        deltas = np.frombuffer(fast_decompress(rec[8:8 + p]), "<i4")
        values = np.frombuffer(lzma.decompress(rec[16 + p:], format=lzma.FORMAT_XZ), dtype)
        assert len(deltas) == len(values) == k
        frames.append((scale, np.cumsum(deltas.astype(np.int64)), values))
    return (t, h, w, c), frames


def dense_block(values: np.ndarray, codec: str) -> bytes:
    """A dense main block: 16 header bytes, then the values, compressed by codec."""
    raw = b"\0" * 16 + values.tobytes()
    return lzma.compress(raw) if codec == "lzma" else fast_compress(raw)


def bitmap_tail(shape, positions, values, scale: float, codec: str) -> bytes:
    """A bitmap tail after its has-outliers flag: shape, zstd bitmap, scale, value block."""
    n = int(np.prod(shape))
    bits = np.zeros(n, np.uint8)
    bits[list(positions)] = 1
    bitmap = fast_compress(np.packbits(bits).tobytes())
    vals = np.asarray(values, "<i2").tobytes()
    vals = lzma.compress(vals) if codec == "lzma" else fast_compress(vals)
    return (struct.pack("<iiiiI", *shape, len(bitmap)) + bitmap
            + struct.pack("<fI", scale, len(vals)) + vals)


def chunked_record(deltas, values, scale: float = 1.0, *, count=None) -> bytes:
    """One hand-made frame record (int16 values, xz)."""
    pos = fast_compress(np.asarray(deltas, "<i4").tobytes())
    vals = lzma.compress(np.asarray(values, "<i2").tobytes())
    k = len(values) if count is None else count
    return struct.pack("<fI", scale, len(pos)) + pos + struct.pack("<II", k, len(vals)) + vals


def chunked_section(shape, records) -> bytes:
    """A chunked section (after the has-outliers flag) around the given frame records."""
    offsets = np.cumsum([0] + [len(r) for r in records]).astype("<u8")
    return struct.pack("<iiiiI", *shape, len(offsets)) + offsets.tobytes() + b"".join(records)

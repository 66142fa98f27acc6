"""Host-side preparation of a chunk on a read-ahead worker: the blob parsed, its weights section
decompressed and turned into what a decoder takes, when a conservative estimate of the buffers
fits the caller's byte budget. Decoders are created later, on the consumer thread, by the
reader's chunk loading.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass

import numpy as np

from klvrkit import _codec
from klvrkit._argcheck import type_error
from klvrkit.format.blobcodec import ChunkSections, read_chunk_bytes
from klvrkit.reader.packedparams import PackedWeights, packed_weights
from klvrkit.reader.reader import KLVRReader
from klvrkit.utils.compression import ZstdError, fast_decompress

__all__ = ["PreparedChunk", "prepare_chunk"]

_U64_MAX = (1 << 64) - 1


@dataclass
class PreparedChunk:
    """Host buffers of one chunk, ready for `KLVRReader.load_chunk_bytes`: `sections` as its
    pre-parsed sections, (`weights_raw`, `weights`) as its prepared weights."""

    sections: ChunkSections
    weights_raw: bytes
    weights: PackedWeights | np.ndarray
    payload_bytes: int
    estimated_peak_bytes: int


def prepare_chunk(blob, budget, *, quantized=False):
    """Parse `blob` and prepare its weights (packed when `quantized`, else float32) if the
    estimated buffers fit `budget` bytes; otherwise return `blob` itself, unchanged."""
    if isinstance(budget, bool) or isinstance(budget, numbers.Number):
        budget = int(budget)
    else:
        try:
            budget = int(budget.__index__())
        except AttributeError:
            raise type_error("budget", int, budget) from None
    if type(blob) is not bytes:
        raise type_error("blob", bytes, blob)
    if 2 * len(blob) > budget:
        return blob
    sections = read_chunk_bytes(blob)
    try:
        raw_size = _codec.zstd_frame_content_size(sections.weights_bytes, _U64_MAX)
    except ZstdError:
        return blob
    q_info = sections.chunk_meta.quantization_info.to_dict()
    factor = 4 if str(q_info.get("mode", "")).startswith("int8") else 2
    estimate = 2 * len(blob) + raw_size * (1 if quantized else 2 + factor)
    if estimate > budget:
        return blob
    raw = fast_decompress(sections.weights_bytes, max_output_size=raw_size)
    if quantized:
        try:
            weights = packed_weights(raw, q_info)
        except (KeyError, TypeError, OverflowError):
            raise  # a missing or unconvertible recipe entry, although also a `ValueError`
        except ValueError:
            return blob  # weights that cannot be packed load from the blob
    else:
        weights = KLVRReader._decode_weights_from_raw(raw, q_info)
    return PreparedChunk(sections, raw, weights, len(blob), estimate)

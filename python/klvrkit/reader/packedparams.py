"""Validated packed-weight descriptors for the experimental WGPU uploader.

A chunk's quantised weights stay encoded (1 or 2 bytes per weight) together with a recipe
of five 32-bit words per segment that tells the native engine where each run of elements
lies, its element type, where it goes in the flat float32 weight vector and its multiplier.
"""

from __future__ import annotations

import importlib
import math
import struct
from dataclasses import dataclass
import numpy as np

from klvrkit._argcheck import check_exact_type
from klvrkit.format.weights import recipe_list, recipe_value

__all__ = ["PackedWeights", "packed_weights"]

_MODES = (
    "int8",
    "int16",
    "float16",
    "int8_per_tensor",
    "int16_per_tensor",
    "int8_per_tensor_f16dec",
    "int16_per_tensor_f16dec",
)
_U32_MAX = 0xFFFFFFFF
_MAX_SEGMENTS = 64
_RECIPE_MISMATCH = "Quantized recipe does not match the payload"


@dataclass
class PackedWeights:
    """Retain encoded host weights and materialize float32 only for CPU fallback."""

    raw: bytes
    info: dict
    recipe: list
    count: int

    @property
    def nbytes(self) -> int:
        """Float32 device footprint, not the encoded host byte count."""
        return int(self.count) * 4

    def decode(self) -> np.ndarray:
        # the reader's decoder as it is when called
        reader = importlib.import_module("klvrkit.reader.reader")
        return reader.KLVRReader._decode_weights_from_raw(self.raw, self.info)


def _multiplier_bits(scale: float) -> int:
    """Bit pattern of the float32 nearest to 1 / scale (computed in double precision)."""
    # A subnormal scale already overflows the double reciprocal to inf, which packs without
    # complaint, so the packed float32 itself is tested.
    try:
        packed = struct.pack("<f", 1.0 / scale)
    except OverflowError:
        packed = None
    if packed is None or not math.isfinite(struct.unpack("<f", packed)[0]):
        raise ValueError("Nonfinite quantization multiplier")
    return struct.unpack("<I", packed)[0]


def packed_weights(raw: bytes, info: dict) -> PackedWeights:
    """Validate quantization metadata and build a little-endian GPU recipe.

    Every refusal is a `ValueError`: a missing entry is also a `KeyError`, an entry of a kind
    that does not convert also a `TypeError` (one too large an `OverflowError`), each naming
    the entry."""
    check_exact_type(raw, bytes, "raw")
    check_exact_type(info, dict, "info")
    n_bytes = len(raw)
    mode = info.get("mode", "float16")
    if mode not in _MODES:
        raise ValueError(f"Unsupported GPU quantization mode: {mode}")
    kind = 0 if mode.startswith("int8") else 1 if mode.startswith("int16") else 2
    width = 1 if kind == 0 else 2

    segments: list[tuple[int, int, float]] = []
    if "per_tensor" in mode:
        sizes = recipe_list(info, "sizes", int, "an integer")
        scales = recipe_list(info, "scales", float, "a number")
        if len(sizes) != len(scales):
            raise ValueError("Quantization sizes and scales differ in length")
        segments = [(size, kind, scale) for size, scale in zip(sizes, scales)]
        if mode.endswith("_f16dec"):
            segments.append((recipe_value(info, "decoder_size", int, "an integer"), 2, 1.0))
    else:
        if n_bytes % width:
            raise ValueError("Unaligned quantized payload")
        segments = [(n_bytes // width, kind, recipe_value(info, "scale", float, "a number", 1.0))]

    recipe: list[int] = []
    byte_offset = 0
    element_offset = 0
    for size, seg_kind, scale in segments:
        if size <= 0 or not math.isfinite(scale) or scale <= 0.0:
            raise ValueError("Invalid quantization segment size or scale")
        if seg_kind != 0 and byte_offset % 2:
            raise ValueError("Unaligned 16-bit weight segment")
        recipe.extend((byte_offset, element_offset, size, seg_kind, _multiplier_bits(scale)))
        byte_offset += size * (1 if seg_kind == 0 else 2)
        element_offset += size
    # Every recipe word is 32 bits wide, so a payload of 4 GiB or more (or a size that does
    # not fit a word) cannot be described and would decode to wrong weights.
    if (
        byte_offset != n_bytes
        or element_offset > _U32_MAX
        or len(recipe) > 5 * _MAX_SEGMENTS
        or n_bytes > _U32_MAX
        or any(word > _U32_MAX for word in recipe)
    ):
        raise ValueError(_RECIPE_MISMATCH)
    return PackedWeights(raw=raw, info=dict(info), recipe=recipe, count=element_offset)

"""The weight section of a chunk: its quantisation recipe ("quantization_info") mapped to the
codec's runs, so that the reader and the encoder (which measures residuals against what is
stored) decode the stored weights the same way."""

from __future__ import annotations

import numpy as np

from klvrkit import _codec

__all__ = ["decode_weight_section", "weight_section_bytes"]


def _int_list(values, name: str) -> list[int]:
    out = []
    for v in values:
        n = int(v)
        if n < 0:
            raise ValueError(f"quantization {name} holds a negative size {n}")
        out.append(n)
    return out


def _element_count(n_bytes: int, width: int) -> int:
    if n_bytes % width:
        raise ValueError(f"weights payload of {n_bytes} bytes is not a whole number of "
                         f"{width}-byte elements")
    return n_bytes // width


def _reciprocal(scale, name: str) -> float:
    value = float(scale)
    if value == 0.0:
        raise ValueError(f"quantization {name} is 0, which cannot be inverted")
    return 1.0 / value


def _weight_segments(kind: int, sizes: list[int], scales) -> list[tuple[int, int, float]]:
    """(kind, size, multiplier) runs of the quantised segments: float32(1 / scale) each."""
    if len(scales) < len(sizes):
        raise ValueError("Quantization sizes and scales differ in length")
    return [(kind, size, _reciprocal(scale, f"scales[{i}]"))
            for i, (size, scale) in enumerate(zip(sizes, scales))]


def weight_section_bytes(q_info: dict, n_weights: int | None) -> int | None:
    """Decompressed length of a weights section, from its recipe and the model's weight count;
    None when neither fixes it."""
    mode = q_info.get("mode", "float16")
    if mode in ("int8_per_tensor_f16dec", "int16_per_tensor_f16dec",
                "int8_per_tensor", "int16_per_tensor"):
        width = 1 if mode.startswith("int8") else 2
        sizes = _int_list(q_info["sizes"], "sizes")
        n_grid = sum(sizes)
        n_dec = int(q_info["decoder_size"]) if mode.endswith("_f16dec") else 0
        if n_dec < 0:
            raise ValueError(f"quantization decoder_size is negative ({n_dec})")
        if n_weights is not None and n_grid + n_dec != n_weights:
            raise ValueError(
                f"quantization recipe describes {n_grid + n_dec} weights, the model has "
                f"{n_weights}"
            )
        return n_grid * width + 2 * n_dec
    if n_weights is None:
        return None
    width = 1 if mode == "int8" else 2
    return n_weights * width


def decode_weight_section(weights_raw, q_info: dict) -> np.ndarray:
    """The flat float32 weights of a decompressed weight section, as its recipe describes them.
    A recipe that does not match the payload raises `ValueError`."""
    q_mode = q_info.get("mode", "float16")
    n = len(weights_raw)
    if q_mode in ("int16_per_tensor_f16dec", "int8_per_tensor_f16dec"):
        kind, width = (0, 1) if q_mode == "int8_per_tensor_f16dec" else (1, 2)
        scales = q_info["scales"]
        sizes = _int_list(q_info["sizes"], "sizes")
        decoder_size = int(q_info["decoder_size"])
        grid_bytes = sum(sizes) * width
        decoder_bytes = decoder_size * 2
        if decoder_size < 0 or n != grid_bytes + decoder_bytes:
            raise ValueError(
                f"per_tensor_f16dec size mismatch: expected {grid_bytes}+{decoder_bytes}="
                f"{grid_bytes + decoder_bytes} bytes, got {n}"
            )
        segments = _weight_segments(kind, sizes, scales) + [(2, decoder_size, 1.0)]
    elif q_mode in ("int16_per_tensor", "int8_per_tensor"):
        kind, width = (0, 1) if q_mode == "int8_per_tensor" else (1, 2)
        count = _element_count(n, width)
        scales = q_info["scales"]
        sizes_raw = q_info["sizes"]
        sizes = _int_list(sizes_raw, "sizes")
        if sum(sizes) != count:
            raise ValueError(
                f"Per-tensor quant size mismatch: sizes={list(sizes_raw)} sum to "
                f"{sum(sizes)} but buffer has {count} elements"
            )
        segments = _weight_segments(kind, sizes, scales)
    elif q_mode in ("int16", "int8"):
        scale = q_info["scale"]
        kind, width = (1, 2) if q_mode == "int16" else (0, 1)
        segments = [(kind, _element_count(n, width), _reciprocal(scale, "scale"))]
    else:
        segments = [(2, _element_count(n, 2), 1.0)]
    return _codec.weights_decode(weights_raw, segments)

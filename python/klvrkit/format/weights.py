"""The weight section of a chunk: its quantisation recipe ("quantization_info") mapped to the
codec's runs, so that the reader and the encoder (which measures residuals against what is
stored) decode the stored weights the same way."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from klvrkit import _codec
from klvrkit.exceptions import MissingFieldError
from klvrkit.format.blobcodec import convert_field, to_count

__all__ = ["WeightRecipe", "weight_recipe", "recipe_value", "recipe_list",
           "decode_weight_section", "weight_section_bytes"]

_RECIPE_FIELD = "quantization_info"
_PER_TENSOR_MODES = ("int8_per_tensor_f16dec", "int16_per_tensor_f16dec", "int8_per_tensor",
                     "int16_per_tensor")
# the codec's element kind (0 int8, 1 int16, 2 float16) and bytes per element of each mode;
# a mode not listed is read as float16
_ELEMENT_KIND_WIDTH = {"int8_per_tensor_f16dec": (0, 1), "int16_per_tensor_f16dec": (1, 2),
                       "int8_per_tensor": (0, 1), "int16_per_tensor": (1, 2), "int8": (0, 1),
                       "int16": (1, 2)}


class WeightRecipe(NamedTuple):
    """The fields of a weights recipe that the decoding of its mode reads, converted."""

    mode: str
    kind: int
    width: int
    sizes: list[int]  # per-tensor modes: the element count of each quantised segment
    scales: list[float]  # per-tensor modes: the scale of each segment
    decoder_size: int  # "_f16dec" modes: the float16 decoder elements after the segments
    scale: float | None  # "int8", "int16": the one scale of the payload


_NEEDED = object()


def _entry(q_info: dict, key: str, default=_NEEDED):
    if q_info.get(key) is None:
        if default is not _NEEDED:
            return default
        raise MissingFieldError(key, f"chunk metadata {_RECIPE_FIELD} has no {key!r}, which "
                                     f"mode {q_info.get('mode', 'float16')!r} needs")
    return q_info[key]


def recipe_value(q_info: dict, key: str, convert, kind: str, default=_NEEDED):
    """Entry `key` of the weights recipe `q_info`, ``convert``-ed (`kind` says what it must
    be): missing (or null) it is `default`, or without one a `MissingFieldError` naming the
    entry and the mode; one that does not convert is refused as `convert_field` refuses it."""
    return convert_field(convert, _entry(q_info, key, default), _RECIPE_FIELD, key, kind)


def recipe_list(q_info: dict, key: str, convert, kind: str) -> list:
    """The list entry `key` of the weights recipe, each element ``convert``-ed, refused as
    `recipe_value` refuses a value, naming the element."""
    values = recipe_value(q_info, key, list, "a list")
    return [convert_field(convert, v, _RECIPE_FIELD, f"{key}[{i}]", kind)
            for i, v in enumerate(values)]


def weight_recipe(q_info: dict) -> WeightRecipe:
    """The recipe fields that the mode of `q_info` needs, read in the order scales, sizes,
    decoder_size: a missing one raises `MissingFieldError`, a size that is no count or a scale
    that is no number `FieldError` (a `FieldTypeError` for a value of the wrong kind), each
    naming the field."""
    mode = q_info.get("mode", "float16")
    kind, width = _ELEMENT_KIND_WIDTH.get(mode, (2, 2))

    sizes, scales, decoder_size, scale = [], [], 0, None
    if mode in _PER_TENSOR_MODES:
        scales = recipe_list(q_info, "scales", float, "a number")
        sizes = recipe_list(q_info, "sizes", to_count, "a count")
        if mode.endswith("_f16dec"):
            decoder_size = recipe_value(q_info, "decoder_size", to_count, "a count")
    elif mode in ("int8", "int16"):
        scale = recipe_value(q_info, "scale", float, "a number")
    return WeightRecipe(mode, kind, width, sizes, scales, decoder_size, scale)


def _element_count(n_bytes: int, width: int) -> int:
    if n_bytes % width:
        raise ValueError(f"weights payload of {n_bytes} bytes is not a whole number of "
                         f"{width}-byte elements")
    return n_bytes // width


def _weight_segments(recipe: WeightRecipe) -> list[tuple[int, int, float]]:
    """(kind, size, multiplier) runs of the quantised segments: float32(1 / scale) each (a
    scale of 0 is a `ZeroDivisionError`, also for a segment of no elements)."""
    if len(recipe.scales) < len(recipe.sizes):
        raise ValueError("Quantization sizes and scales differ in length")
    return [(recipe.kind, size, 1.0 / scale) for size, scale in zip(recipe.sizes, recipe.scales)]


def weight_section_bytes(q_info: dict, n_weights: int | None) -> int | None:
    """Decompressed length of a weights section, from its recipe and the model's weight count;
    None when neither fixes it. The recipe is checked as `weight_recipe` checks it."""
    recipe = weight_recipe(q_info)
    if recipe.mode in _PER_TENSOR_MODES:
        n_grid = sum(recipe.sizes)
        if n_weights is not None and n_grid + recipe.decoder_size != n_weights:
            raise ValueError(
                f"quantization recipe describes {n_grid + recipe.decoder_size} weights, the "
                f"model has {n_weights}"
            )
        return n_grid * recipe.width + 2 * recipe.decoder_size
    if n_weights is None:
        return None
    return n_weights * recipe.width


def decode_weight_section(weights_raw, q_info: dict) -> np.ndarray:
    """The flat float32 weights of a decompressed weight section, as its recipe describes them.
    A recipe that does not match the payload raises `ValueError`; the per-tensor modes without
    a float16 decoder read the payload's element count before their recipe entries."""
    n = len(weights_raw)
    mode = q_info.get("mode", "float16")
    if mode in _PER_TENSOR_MODES and not mode.endswith("_f16dec"):
        count = _element_count(n, _ELEMENT_KIND_WIDTH[mode][1])
    recipe = weight_recipe(q_info)
    if recipe.mode.endswith("_f16dec"):
        grid_bytes = sum(recipe.sizes) * recipe.width
        decoder_bytes = recipe.decoder_size * 2
        if n != grid_bytes + decoder_bytes:
            raise ValueError(
                f"per_tensor_f16dec size mismatch: expected {grid_bytes}+{decoder_bytes}="
                f"{grid_bytes + decoder_bytes} bytes, got {n}"
            )
        segments = _weight_segments(recipe) + [(2, recipe.decoder_size, 1.0)]
    elif recipe.mode in _PER_TENSOR_MODES:
        if sum(recipe.sizes) != count:
            raise ValueError(
                f"Per-tensor quant size mismatch: sizes={list(q_info['sizes'])} sum to "
                f"{sum(recipe.sizes)} but buffer has {count} elements"
            )
        segments = _weight_segments(recipe)
    elif recipe.scale is not None:
        segments = [(recipe.kind, _element_count(n, recipe.width), 1.0 / recipe.scale)]
    else:
        segments = [(2, _element_count(n, 2), 1.0)]
    return _codec.weights_decode(weights_raw, segments)

"""The chunk blob: a chunk's metadata and its weight, mask and residual payloads in one byte string.

A blob is a concatenation of sections, each preceded by its byte length as an unsigned 32-bit
little-endian integer: the chunk metadata as UTF-8 JSON, the weights, the mask and, only when the
metadata says ``has_residuals``, the residuals. The payloads are opaque here. Chunk blobs live in a
container under member names such as "chunks/t0000_y0000_x0000.klvrc".
"""

from __future__ import annotations

import json
import numbers
import re
import struct
from dataclasses import dataclass, field
from collections.abc import Callable
from typing import Any

from klvrkit._argcheck import check_exact_type, type_error
from klvrkit.exceptions import (FieldError, FieldOverflowError, FieldTypeError,
                                  MissingFieldError)

__all__ = [
    "QuantizationInfo",
    "ResidualInfo",
    "TrainTimeRange",
    "ChunkMeta",
    "ChunkSections",
    "write_chunk_bytes",
    "read_chunk_bytes",
    "read_chunk_flags",
    "read_chunk_meta",
    "convert_field",
    "to_count",
    "encode_chunk_filename",
    "decode_chunk_filename",
]

_U32 = struct.Struct("<I")

#: Axis name -> one-letter prefix in chunk member names; callers may add axes at run time.
_AXIS_PREFIX: dict[str, str] = {"time": "t", "y": "y", "x": "x", "band": "b", "z": "z"}

_FILENAME_RE = re.compile(r"^([a-z])(\d+)$")

_CHUNK_PREFIX = "chunks/"
_CHUNK_SUFFIX = ".klvrc"

# the records' keys in the chunk metadata, which name their fields in error messages
_QUANTIZATION, _RESIDUAL, _TIME_RANGE = "quantization_info", "residual_info", "train_time_range"

_CHUNK_META_FIELDS = (
    "model_config",
    "quantization_info",
    "train_data_range",
    "train_time_range",
    "has_residuals",
    "residual_info",
)


def _present(d: dict, key: str) -> bool:
    return d.get(key) is not None


def _field_name(record: str, key: str = "") -> str:
    """The chunk metadata field `key` of the record stored under `record` ("" at the top)."""
    path = ".".join(p for p in (record, key) if p)
    return f"chunk metadata {path}" if path else "chunk metadata"


def _json_object(d: Any, record: str) -> dict:
    """`d`, the argument of a record's `from_dict`, which takes a plain map only."""
    if type(d) is not dict:
        raise FieldTypeError(f"{_field_name(record)} must be a JSON object, got {d!r:.80}: "
                             f"argument 'd' has incorrect type (expected dict, got "
                             f"{type(d).__name__})")
    return d


def _required(d: dict, key: str, record: str) -> Any:
    if key not in d:
        raise MissingFieldError(key, f"{_field_name(record)} has no {key!r}")
    return d[key]


def convert_field(convert: Callable[[Any], Any], value: Any, record: str, key: str,
                  kind: str) -> Any:
    """``convert(value)`` for the chunk metadata field `key` of the record stored under
    `record` ("" at the top), `kind` saying what it must be ("an integer"): a value that does
    not convert raises the conversion's own kind of error (`FieldTypeError`,
    `FieldOverflowError`, else `FieldError`), naming the field."""
    try:
        return convert(value)
    except TypeError as e:
        raise FieldTypeError(f"{_field_name(record, key)} {value!r:.80} is not {kind}") from e
    except OverflowError as e:
        raise FieldOverflowError(f"{_field_name(record, key)} {value!r:.80} is not {kind}") \
            from e
    except ValueError as e:
        raise FieldError(f"{_field_name(record, key)} {value!r:.80} is not {kind}") from e


def to_count(value: Any, least: int = 0) -> int:
    """`value` as an integer of at least `least` (a fraction truncated), for `convert_field`:
    `TypeError` for a truth value or a value of no numeric kind, else `ValueError`."""
    if isinstance(value, bool):
        raise TypeError("a truth value is no count")
    n = int(value)
    if n < least:
        raise ValueError(f"{n} is below {least}")
    return n


def _floats(values: Any) -> list[float]:
    return [float(v) for v in values]


def _coerce_threshold(t: Any) -> float | list[float]:
    if isinstance(t, (list, tuple)):
        return _floats(t)
    return float(t)


@dataclass
class QuantizationInfo:
    """How the weights section is quantised: the mode and, per mode, scales and tensor sizes."""

    mode: str
    scales: list[float] | None = None
    sizes: list[int] | None = None
    components: list[str] | None = None
    decoder_size: int | None = None
    decoder_name: str | None = None
    scale: float | None = None

    @classmethod
    def from_dict(cls, d: dict) -> QuantizationInfo:
        d = _json_object(d, _QUANTIZATION)

        def optional(key: str, convert: Callable[[Any], Any], kind: str) -> Any:
            if not _present(d, key):
                return None
            return convert_field(convert, d[key], _QUANTIZATION, key, kind)

        mode = str(_required(d, "mode", _QUANTIZATION))
        scales = optional("scales", list, "a list")
        sizes = optional("sizes", list, "a list")
        components = optional("components", list, "a list")
        decoder_size = optional("decoder_size", int, "an integer")
        decoder_name = d.get("decoder_name")
        scale = optional("scale", float, "a number")
        return cls(mode, scales, sizes, components, decoder_size, decoder_name, scale)

    def to_dict(self) -> dict:
        out: dict[str, Any] = {"mode": self.mode}
        for key in ("scales", "sizes", "components"):
            value = getattr(self, key)
            if value is not None:
                out[key] = list(value)
        for key in ("decoder_size", "decoder_name", "scale"):
            value = getattr(self, key)
            if value is not None:
                out[key] = value
        return out


@dataclass
class ResidualInfo:
    """How the residual section is encoded: value type, threshold, scales and codecs."""

    dtype: str = "int16"
    threshold: float | list[float] = 0.005
    scale: float = 1.0
    main_codec: str = "zstd"
    outlier_layout: str = "chunked_v1"
    outlier_count: int = 0
    outlier_value_scale: float = 1.0
    outlier_vals_codec: str = "lzma"
    value_mode: str = "perframe_int16"
    band_scales: list[float] | None = None

    @classmethod
    def from_dict(cls, d: dict) -> ResidualInfo:
        d = _json_object(d, _RESIDUAL)

        # Unlike the other records, a key stored as null is converted, not taken as absent.
        def number(key: str, convert: Callable[[Any], Any], kind: str, default: Any) -> Any:
            return convert_field(convert, d[key], _RESIDUAL, key, kind) if key in d else default

        raw_band_scales = d.get("band_scales")
        dtype = str(d["dtype"]) if "dtype" in d else "int16"
        threshold = number("threshold", _coerce_threshold, "a number or a list of numbers",
                           0.005)
        scale = number("scale", float, "a number", 1.0)
        main_codec = str(d["main_codec"]) if "main_codec" in d else "zstd"
        outlier_layout = str(d["outlier_layout"]) if "outlier_layout" in d else "chunked_v1"
        outlier_count = number("outlier_count", int, "an integer", 0)
        outlier_value_scale = number("outlier_value_scale", float, "a number", 1.0)
        outlier_vals_codec = (
            str(d["outlier_vals_codec"]) if "outlier_vals_codec" in d else "lzma"
        )
        value_mode = str(d["value_mode"]) if "value_mode" in d else "perframe_int16"
        band_scales = (
            convert_field(_floats, raw_band_scales, _RESIDUAL, "band_scales", "a list of numbers")
            if isinstance(raw_band_scales, (list, tuple))
            else None
        )
        return cls(
            dtype,
            threshold,
            scale,
            main_codec,
            outlier_layout,
            outlier_count,
            outlier_value_scale,
            outlier_vals_codec,
            value_mode,
            band_scales,
        )

    def to_dict(self) -> dict:
        return {
            "dtype": self.dtype,
            "threshold": self.threshold,
            "scale": self.scale,
            "main_codec": self.main_codec,
            "outlier_layout": self.outlier_layout,
            "outlier_count": self.outlier_count,
            "outlier_value_scale": self.outlier_value_scale,
            "outlier_vals_codec": self.outlier_vals_codec,
            "value_mode": self.value_mode,
            "band_scales": self.band_scales,
        }


@dataclass
class TrainTimeRange:
    """The time window a chunk's temporal encoding was trained on (timestamps kept as text)."""

    start: str
    end: str
    n_frames: int

    @classmethod
    def from_dict(cls, d: dict) -> TrainTimeRange:
        d = _json_object(d, _TIME_RANGE)
        start = str(_required(d, "start", _TIME_RANGE))
        end = str(_required(d, "end", _TIME_RANGE))
        n_frames = convert_field(int, _required(d, "n_frames", _TIME_RANGE), _TIME_RANGE,
                                 "n_frames", "an integer")
        return cls(start, end, n_frames)

    def to_dict(self) -> dict:
        return {"start": self.start, "end": self.end, "n_frames": self.n_frames}


@dataclass
class ChunkMeta:
    """A chunk's metadata: network configuration, weight and residual recipes, training ranges."""

    model_config: dict
    quantization_info: QuantizationInfo
    train_data_range: list[list[float]]
    train_time_range: TrainTimeRange | None = None
    has_residuals: bool = False
    residual_info: ResidualInfo | None = None
    extras: dict = field(default_factory=dict)

    @classmethod
    def from_dict(cls, d: dict) -> ChunkMeta:
        d = _json_object(d, "")
        residual_info = (
            ResidualInfo.from_dict(d["residual_info"]) if _present(d, "residual_info") else None
        )
        train_time_range = (
            TrainTimeRange.from_dict(d["train_time_range"])
            if _present(d, "train_time_range")
            else None
        )
        extras = {k: v for k, v in d.items() if k not in _CHUNK_META_FIELDS}
        model_config = convert_field(dict, _required(d, "model_config", ""), "", "model_config",
                                     "a map")
        quantization_info = QuantizationInfo.from_dict(_required(d, "quantization_info", ""))
        train_data_range = convert_field(lambda rows: [list(r) for r in rows],
                                         _required(d, "train_data_range", ""), "",
                                         "train_data_range", "a list of lists")
        has_residuals = bool(d.get("has_residuals", False))
        return cls(
            model_config,
            quantization_info,
            train_data_range,
            train_time_range,
            has_residuals,
            residual_info,
            extras,
        )

    def to_dict(self) -> dict:
        out: dict[str, Any] = {
            "model_config": dict(self.model_config),
            "quantization_info": self.quantization_info.to_dict(),
            "train_data_range": [list(r) for r in self.train_data_range],
            "has_residuals": self.has_residuals,
        }
        if self.train_time_range is not None:
            out["train_time_range"] = self.train_time_range.to_dict()
        if self.residual_info is not None:
            out["residual_info"] = self.residual_info.to_dict()
        for key, value in self.extras.items():
            if key not in out:
                out[key] = value
        return out


@dataclass
class ChunkSections:
    """A parsed chunk blob: the metadata record and the three payloads as independent bytes."""

    chunk_meta: ChunkMeta
    weights_bytes: bytes
    mask_bytes: bytes
    residual_bytes: bytes = b""


def write_chunk_bytes(
    chunk_meta: ChunkMeta,
    weights_bytes: bytes,
    mask_bytes: bytes,
    residual_bytes: bytes = b"",
) -> bytes:
    """Frame a chunk's metadata and payloads into one blob.

    ``residual_bytes`` is written only when ``chunk_meta.has_residuals`` is true. A section of
    2**32 bytes or more cannot be framed and raises `struct.error`.
    """
    check_exact_type(weights_bytes, bytes, "weights_bytes")
    check_exact_type(mask_bytes, bytes, "mask_bytes")
    check_exact_type(residual_bytes, bytes, "residual_bytes")
    meta = json.dumps(chunk_meta.to_dict(), ensure_ascii=False).encode("utf-8")
    meta_len = _U32.pack(len(meta))
    weights_len = _U32.pack(len(weights_bytes))
    mask_len = _U32.pack(len(mask_bytes))
    parts = [meta_len, meta, weights_len, weights_bytes, mask_len, mask_bytes]
    if bool(chunk_meta.has_residuals):
        parts += [_U32.pack(len(residual_bytes)), residual_bytes]
    return b"".join(parts)


def _byte_view(blob: Any) -> memoryview:
    view = memoryview(blob)
    if view.format != "B" or view.ndim != 1:
        # A blob is its raw bytes, whatever item type the caller's buffer declares.
        try:
            flat = view.cast("B")
        finally:
            view.release()
        return flat
    return view


def _truncated(what: str, n_bytes: int, off: int, n: int) -> ValueError:
    return ValueError(
        f"chunk blob truncated reading {what}: need {n_bytes} bytes at offset {off}, "
        f"but blob is {n} bytes"
    )


def read_chunk_bytes(blob: Any) -> ChunkSections:
    """Parse a chunk blob from any bytes-like buffer; each section is copied exactly once."""
    with _byte_view(blob) as view:
        n = view.nbytes
        off = 0

        def need(n_bytes: int, what: str) -> None:
            if off + n_bytes > n:
                raise _truncated(what, n_bytes, off, n)

        def section(len_label: str, label: str) -> bytes:
            nonlocal off
            need(4, len_label)
            (size,) = _U32.unpack_from(view, off)
            off += 4
            need(size, label)
            data = bytes(view[off : off + size])
            off += size
            return data

        meta_json = section("chunk_meta_len", "chunk_meta_json")
        try:
            meta_doc = json.loads(meta_json)
        except RecursionError as exc:
            # Nesting beyond the parser's depth is refused like any malformed document.
            raise ValueError("chunk blob chunk_meta_json is nested too deeply to parse") from exc
        chunk_meta = ChunkMeta.from_dict(meta_doc)
        weights = section("weights_len", "weights_bytes")
        mask = section("mask_len", "mask_bytes")
        residuals = b""
        if chunk_meta.has_residuals:
            residuals = section("residual_len", "residual_bytes")
        if off != n:
            raise ValueError(f"chunk blob has {n - off} trailing bytes after declared sections")
    return ChunkSections(chunk_meta, weights, mask, residuals)


def _read_header(read: Callable[[int, int], bytes], size: int, *, mask: bool):
    """(chunk metadata, mask section length, first mask byte or None) of a chunk blob of `size`
    bytes read through ``read(offset, n)``: the length prefixes and the metadata section, and
    past the weights (which are not read) the mask's length and first byte when `mask`."""
    off = 0

    def take(n: int, what: str) -> bytes:
        if off + n > size:
            raise _truncated(what, n, off, size)
        data = read(off, n)
        if len(data) != n:
            raise ValueError(f"chunk member ends before its recorded size of {size} bytes")
        return data

    (meta_len,) = _U32.unpack(take(4, "chunk_meta_len"))
    off += 4
    chunk_meta = ChunkMeta.from_dict(json.loads(take(meta_len, "chunk_meta_json")))
    if not mask:
        return chunk_meta, None, None
    off += meta_len
    (weights_len,) = _U32.unpack(take(4, "weights_len"))
    off += 4
    if off + weights_len > size:
        raise _truncated("weights_bytes", weights_len, off, size)
    off += weights_len
    (mask_len,) = _U32.unpack(take(4, "mask_len"))
    off += 4
    return chunk_meta, mask_len, take(1, "mask_bytes")[0] if mask_len else None


def read_chunk_flags(read: Callable[[int, int], bytes], size: int) -> dict[str, bool]:
    """"has_residuals", "has_mask" and "mask_is_static" of a chunk blob of `size` bytes, read
    through ``read(offset, n)``: only the length prefixes, the metadata section and the first
    mask byte are read, so a container can answer without reading the weights."""
    chunk_meta, mask_len, mask_type = _read_header(read, size, mask=True)
    # The first byte of a mask section is its type: 1 is a mask per frame, anything else static.
    return {
        "has_residuals": chunk_meta.has_residuals,
        "has_mask": mask_len > 0,
        "mask_is_static": mask_len > 0 and mask_type != 1,
    }


def read_chunk_meta(read: Callable[[int, int], bytes], size: int) -> ChunkMeta:
    """The `ChunkMeta` of a chunk blob of `size` bytes, read through ``read(offset, n)``: only
    its first length prefix and metadata section are read."""
    return _read_header(read, size, mask=False)[0]


def _coerce_width(width: Any) -> int:
    if type(width) is int:
        return width
    if isinstance(width, numbers.Number) or hasattr(type(width), "__index__") or hasattr(
        type(width), "__int__"
    ):
        return int(width)
    raise type_error("width", int, width)


def encode_chunk_filename(chunk_id: list, axes: list, *, width: int = 4) -> str:
    """Member name of a chunk from its index on each axis, e.g. "chunks/t0000_y0000_x0000.klvrc"."""
    width = _coerce_width(width)
    check_exact_type(chunk_id, list, "chunk_id")
    check_exact_type(axes, list, "axes")
    if len(chunk_id) != len(axes):
        raise ValueError(f"chunk_id length {len(chunk_id)} != axes length {len(axes)}")
    tokens = []
    for index, axis in zip(chunk_id, axes):
        prefix = _AXIS_PREFIX.get(axis)
        if prefix is None:
            raise ValueError(
                f"axis {axis!r} has no reserved chunk-filename prefix; "
                "declare one in klvrkit.format.blobcodec._AXIS_PREFIX"
            )
        tokens.append(f"{prefix}{format(int(index), f'0{width}d')}")
    return _CHUNK_PREFIX + "_".join(tokens) + _CHUNK_SUFFIX


def decode_chunk_filename(path: str) -> tuple[list[str], list[int]]:
    """Axis names and indices of a chunk member name (any folder before the name is ignored)."""
    check_exact_type(path, str, "path")
    name = path.rsplit("/", 1)[-1]
    if not name.endswith(_CHUNK_SUFFIX):
        raise ValueError(f"not a chunk filename: {path!r}")
    stem = name[: -len(_CHUNK_SUFFIX)]
    axis_of = {prefix: axis for axis, prefix in _AXIS_PREFIX.items()}
    axes: list[str] = []
    ids: list[int] = []
    for token in stem.split("_"):
        # fullmatch: "$" alone would let a trailing newline through.
        match = _FILENAME_RE.fullmatch(token)
        if match is None:
            raise ValueError(f"malformed chunk filename token: {token!r} in {path!r}")
        prefix, digits = match.groups()
        if prefix not in axis_of:
            raise ValueError(f"unknown axis prefix {prefix!r} in {path!r}")
        axes.append(axis_of[prefix])
        ids.append(int(digits))
    return axes, ids

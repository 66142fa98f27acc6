"""`KLVRConfig`: the editable encoder configuration, read from and written to YAML.

A configuration file has the sections "project", "paths", "data", "train", "output" and
"tiled"; "training" is read as "train" and "paths.input_folder" as "paths.input_path", so the
sensor templates load too. Every field is a flat attribute (`FIELDS` lists them with their
section, key, kind and default); values are checked and converted when the configuration is
built, so integers are real integers and the global dates are `datetime` objects.
"""

from __future__ import annotations

import datetime as _dt
import math
import numbers
import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from klvrkit._argcheck import value_range
from klvrkit.utils.yamlfile import write_yaml_atomically

__all__ = ["FIELDS", "ConfigField", "KLVRConfig"]


@dataclass(frozen=True)
class ConfigField:
    """One attribute: where it lives in a configuration file, its kind and its default."""

    attr: str
    section: str
    key: str
    kind: str
    default: Any = None


def _f(attr, section, kind, default=None, key=None):
    return ConfigField(attr, section, key or attr, kind, default)


# kinds: int, real, bool, text, date, opt_* (None allowed), pair_int, range, scale, layout,
# tiles, threshold. Defaults of None leave the choice to the tiled encoder or the planner.
FIELDS: tuple[ConfigField, ...] = (
    _f("project_name", "project", "opt_text", "klvrkit", key="name"),
    _f("description", "project", "opt_text", ""),
    _f("input_folder", "paths", "opt_text", None, key="input_path"),
    _f("output_model", "paths", "opt_text", None),
    _f("dataset_mode", "data", "opt_text"),
    _f("n_bands", "data", "opt_int"),
    _f("global_start_date", "data", "date"),
    _f("global_end_date", "data", "date"),
    _f("data_scale", "data", "scale"),
    _f("input_valid_range", "data", "range"),
    _f("input_p99_removal", "data", "bool", False),
    _f("layout", "data", "layout"),
    _f("tile_name", "data", "opt_text"),
    _f("epochs", "train", "opt_int"),
    _f("lr", "train", "opt_real"),
    _f("lr_hash", "train", "opt_real"),
    _f("batch_size", "train", "opt_int"),
    _f("use_log", "train", "opt_bool"),
    _f("cords_norm_mode", "train", "int", 3),
    _f("force_zero_training", "train", "opt_bool"),
    _f("train_mode", "train", "opt_text", key="mode"),
    _f("train_dtype", "train", "opt_text"),
    _f("train_loss_type", "train", "opt_text"),
    _f("xy_hash_size", "train", "opt_int"),
    _f("xy_base_resolution", "train", "opt_int"),
    _f("xy_n_levels", "train", "opt_int"),
    _f("xy_per_level_scale", "train", "opt_real"),
    _f("xy_features_per_level", "train", "opt_int"),
    _f("t_hash_size", "train", "opt_int"),
    _f("t_base_resolution", "train", "opt_int"),
    _f("t_n_levels", "train", "opt_int"),
    _f("t_per_level_scale", "train", "opt_real"),
    _f("t_features_per_level", "train", "opt_int"),
    _f("spatial_scale", "train", "opt_real"),
    _f("decoder_hidden", "train", "opt_int"),
    _f("n_hidden_layers", "train", "opt_int"),
    _f("disable_temporal", "train", "opt_bool"),
    _f("block_size", "train", "pair_int", [1, 1]),
    _f("enable_deformation", "train", "opt_bool"),
    _f("ref_t_for_deformation", "train", "opt_real"),
    _f("early_stop", "train", "opt_bool"),
    _f("early_stop_patience", "train", "opt_int"),
    _f("early_stop_min_delta_rel", "train", "opt_real"),
    _f("early_stop_warmup_epochs", "train", "opt_int"),
    _f("early_stop_ema_alpha", "train", "opt_real"),
    _f("importance_sampling", "train", "opt_bool"),
    _f("imp_alpha", "train", "opt_real"),
    _f("imp_warmup_frac", "train", "opt_real"),
    _f("imp_refresh_epochs", "train", "opt_int"),
    _f("temporal_mode", "train", "opt_text"),
    *(
        _f(f"{grid}_{name}", "train", kind)
        for grid in ("code", "t1d")
        for name, kind in (
            ("hash_size", "opt_int"),
            ("base_resolution", "opt_int"),
            ("n_levels", "opt_int"),
            ("per_level_scale", "opt_real"),
            ("features_per_level", "opt_int"),
        )
    ),
    _f("quantization_bit", "output", "int", 8),
    _f("mask_mode", "output", "text", "dynamic"),
    _f("out_dtype", "output", "opt_text"),
    _f("bake_preview", "output", "bool", True),
    _f("save_residuals", "output", "bool", False),
    _f("residual_threshold", "output", "threshold", 0.005),
    _f("tiled_enabled", "tiled", "bool", False, key="enabled"),
    _f("xy_tile_size", "tiled", "int", -1),
    _f("t_tile_size", "tiled", "int", -1),
    _f("tile_overlap", "tiled", "int", 0, key="overlap"),
    _f("t_tile_overlap", "tiled", "int", 0, key="t_overlap"),
    _f("only_tiles", "tiled", "tiles"),
    _f("prefetch_chunks", "tiled", "bool", True),
)

SECTIONS = ("project", "paths", "data", "train", "output", "tiled")
# other spellings of a section or key that a file may use
_SECTION_ALIASES = {"training": "train"}
_KEY_ALIASES = {("paths", "input_folder"): "input_path", ("train", "train_mode"): "mode"}

_BY_KEY = {(f.section, f.key): f for f in FIELDS}
_BY_ATTR = {f.attr: f for f in FIELDS}


def _bad(field: ConfigField, expected: str, value: Any) -> ValueError:
    return ValueError(f"{field.section}.{field.key}: expected {expected}, got {value!r}")


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _to_int(field: ConfigField, value: Any) -> int:
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return int(value)
    # a whole real (24.0 from a hand-edited file) is the integer it names
    if _is_number(value) and math.isfinite(value) and float(value).is_integer():
        return int(value)
    raise _bad(field, "an integer", value)


def _to_real(field: ConfigField, value: Any) -> float:
    if _is_number(value) and math.isfinite(float(value)):
        return float(value)
    raise _bad(field, "a finite number", value)


def _to_date(field: ConfigField, value: Any) -> _dt.datetime:
    if isinstance(value, _dt.datetime):
        return value
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day)
    if isinstance(value, str):
        try:
            return _dt.datetime.fromisoformat(value.strip())
        except ValueError:
            pass
    raise _bad(field, "a date (YYYY-MM-DD)", value)


def _to_reals(field: ConfigField, value: Any, what: str) -> list[float]:
    if not isinstance(value, (list, tuple)) or not value:
        raise _bad(field, what, value)
    return [_to_real(field, v) for v in value]


def _convert(field: ConfigField, value: Any) -> Any:
    kind = field.kind
    if value is None:
        if kind.startswith("opt_") or kind in ("date", "scale", "range", "layout", "tiles"):
            return None
        raise _bad(field, kind.replace("_", " "), value)
    base = kind.removeprefix("opt_")
    if base == "int":
        return _to_int(field, value)
    if base == "real":
        return _to_real(field, value)
    if base == "bool":
        if isinstance(value, bool):
            return value
        raise _bad(field, "true or false", value)
    if base == "text":
        if isinstance(value, str):
            return value
        raise _bad(field, "a text", value)
    if kind == "date":
        return _to_date(field, value)
    if kind == "pair_int":
        if isinstance(value, (list, tuple)) and len(value) == 2:
            return [_to_int(field, v) for v in value]
        raise _bad(field, "a list of two integers", value)
    if kind == "range":
        return list(value_range(value, f"{field.section}.{field.key}"))
    if kind in ("scale", "threshold"):
        if isinstance(value, (list, tuple)):
            return _to_reals(field, value, "a number or a list of numbers")
        return _to_real(field, value)
    if kind == "layout":
        if isinstance(value, Mapping) and all(isinstance(k, str) for k in value):
            return dict(value)
        raise _bad(field, "a map with text keys", value)
    if kind == "tiles":
        if isinstance(value, (list, tuple)) and all(
            isinstance(p, (list, tuple)) and len(p) == 2 for p in value
        ):
            return [[_to_int(field, v) for v in p] for p in value]
        raise _bad(field, "a list of [row, column] tile pairs", value)
    raise AssertionError(kind)


class KLVRConfig:
    """The encoder configuration: one attribute per field of `FIELDS`.

    Build it with `from_dict` (a nested section map) or `from_yaml` (a file); attributes may be
    changed afterwards. `to_dict` gives the nested map back and `to_yaml` writes it.
    """

    def __init__(self, **values: Any) -> None:
        for field in FIELDS:
            value = values.pop(field.attr, field.default)
            setattr(self, field.attr, _convert(field, value))
        if values:
            raise TypeError(f"unknown configuration field(s): {sorted(values)}")

    @classmethod
    def from_dict(cls, doc: Mapping) -> KLVRConfig:
        """A configuration from a nested map of sections; unknown sections or keys fail."""
        if not isinstance(doc, Mapping):
            raise TypeError(f"configuration must be a map of sections, got {type(doc).__name__}")
        values: dict[str, Any] = {}
        for raw_section, entries in doc.items():
            section = _SECTION_ALIASES.get(raw_section, raw_section)
            if section not in SECTIONS:
                raise ValueError(
                    f"unknown configuration section {raw_section!r} (known: {', '.join(SECTIONS)})"
                )
            if entries is None:
                continue
            if not isinstance(entries, Mapping):
                raise ValueError(f"{raw_section}: expected a map, got {entries!r}")
            for raw_key, value in entries.items():
                key = _KEY_ALIASES.get((section, raw_key), raw_key)
                field = _BY_KEY.get((section, key))
                if field is None:
                    raise ValueError(f"unknown configuration key {raw_section}.{raw_key}")
                if field.attr in values:
                    raise ValueError(f"{raw_section}.{raw_key} is given twice")
                values[field.attr] = value
        return cls(**values)

    @classmethod
    def from_yaml(cls, path: str | os.PathLike) -> KLVRConfig:
        """A configuration from a YAML file (an empty file gives every default)."""
        import yaml

        with open(path, encoding="utf-8") as fh:
            try:
                doc = yaml.safe_load(fh)
            except yaml.YAMLError as exc:
                raise ValueError(f"{os.fspath(path)}: not valid YAML: {exc}") from exc
        if doc is None:
            doc = {}
        try:
            return cls.from_dict(doc)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"{os.fspath(path)}: {exc}") from exc

    def to_dict(self) -> dict:
        """The nested section map; dates as YYYY-MM-DD texts (or ISO texts with a time)."""
        doc: dict[str, dict] = {s: {} for s in SECTIONS}
        for field in FIELDS:
            value = getattr(self, field.attr)
            if isinstance(value, _dt.datetime):
                value = value.date().isoformat() if value.time() == _dt.time() else value.isoformat()
            elif isinstance(value, tuple):
                value = list(value)
            doc[field.section][field.key] = value
        return doc

    def to_yaml(self, path: str | os.PathLike) -> None:
        """Write the configuration as YAML under a temporary name, then move it into place."""
        write_yaml_atomically(path, self.to_dict())

    def __repr__(self) -> str:
        changed = [
            f"{f.attr}={getattr(self, f.attr)!r}" for f in FIELDS if getattr(self, f.attr) != f.default
        ]
        return f"KLVRConfig({', '.join(changed)})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, KLVRConfig):
            return NotImplemented
        return all(getattr(self, f.attr) == getattr(other, f.attr) for f in FIELDS)


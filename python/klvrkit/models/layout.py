"""The layout of a chunk model, as the native core describes it once for every user: the flat
weight buffer's components (names, offsets, sizes) in buffer order, each hash grid's level
layout, the decoder MLP's stored blocks and the native profile check; beside it the parts of
the network that both forms (`Plainloom`, `Loomfield`) share: the recorded settings and the
fixed deformation branch.

`describe` is the entry point for the network forms, the trainer and decoder adapters, the
encoders, the reader and the size planner; `grid_layout` and `mlp_layout` describe one grid or
one MLP on their own.
"""

from __future__ import annotations

import json
import numbers
from collections.abc import Mapping
from typing import Any

from klvrkit._engine import import_engine

# None in a build without the compiled core: every call below says so
_native = import_engine()

__all__ = [
    "COMPONENT_MODULES",
    "DEFORMATION_GRID",
    "DEFORMATION_OUTPUTS",
    "DEFORMATION_SPATIAL_SCALE",
    "DEFORMATION_WIDTH",
    "LATENT_KEYS",
    "OFFSET_SCALE",
    "RECORDED_SETTINGS",
    "REFERENCE_TIME_EPSILON",
    "config_json",
    "describe",
    "engine_present",
    "flat_components",
    "grid_layout",
    "mlp_layout",
    "network_config_params",
    "profile_problems",
]

#: The network module that holds each component of the flat weight buffer.
COMPONENT_MODULES = {
    "spatial": "enc_spatial",
    "phenology": "enc_phenology",
    "code": "enc_code",
    "time": "enc_time",
    "decoder": "decoder",
}

# Deformation branch: fixed grid and MLP settings (not recorded in the stored configuration).
DEFORMATION_GRID = dict(dim=3, n_levels=4, nf=2, log2_hash=14, base_res=16, scale=1.5)
DEFORMATION_WIDTH = 64
DEFORMATION_OUTPUTS = 2
DEFORMATION_SPATIAL_SCALE = 0.1
#: Factor on the deformation MLP's outputs.
OFFSET_SCALE = 0.001
#: Distance in t below which a sample counts as taken at the reference time.
REFERENCE_TIME_EPSILON = 1e-6

#: Constructor settings recorded as passed, after the block keys and before the mode keys.
RECORDED_SETTINGS = (
    "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level",
    "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale", "t_features_per_level",
    "spatial_scale", "decoder_hidden", "n_hidden_layers", "spatial_dims",
)

#: The constructor settings recorded only in "latent" mode, in their recorded order.
LATENT_KEYS = (
    "code_hash_size", "code_base_resolution", "code_n_levels", "code_per_level_scale",
    "code_features_per_level",
    "t1d_hash_size", "t1d_base_resolution", "t1d_n_levels", "t1d_per_level_scale",
    "t1d_features_per_level",
)


def engine_present() -> bool:
    """Whether the compiled core is importable (every function below needs it)."""
    return _native is not None


def _core():
    if _native is None:
        raise ImportError("klvrkit.models.layout needs the compiled extension klvrkit._native")
    return _native


def _plain(value: Any) -> Any:
    """JSON form of a NumPy scalar or another number type the encoder may put in a setting."""
    item = getattr(value, "item", None)
    if callable(item) and getattr(value, "ndim", None) == 0:
        return item()
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"configuration value {value!r} of type {type(value).__name__} is not JSON serialisable")


def config_json(config: Mapping | str) -> str:
    """`config` as the JSON text the core reads: text as it is, a string-keyed mapping written
    by the standard serialiser (NumPy scalars as plain numbers)."""
    if isinstance(config, str):
        return config
    if not isinstance(config, Mapping) or not all(isinstance(k, str) for k in config):
        raise TypeError(
            f"a model configuration must be a string-keyed mapping or JSON text, got {type(config).__name__}"
        )
    return json.dumps(dict(config), default=_plain)


def describe(config: Mapping | str) -> dict:
    """The description of a model configuration (a mapping or its JSON text), a new dict:

    - "native" (bool) and "profile_problems" (list, see `profile_problems`): the native profile
      check, reported rather than raised;
    - "config": the engine's normalised configuration when native, else None;
    - "n_bands", "block_size" ([rows, columns]), "output_dim" (bands times block pixels),
      "disable_temporal", "temporal_mode" ("hash3d" or "latent"), "decoder_input_dim" (the
      joined feature width before padding), "n_params" (the flat buffer's length);
    - "components": the flat buffer's components in buffer order, each with "name"
      ("spatial", "phenology", "code", "time", "decoder"), "kind" ("grid" or "mlp"), "offset"
      and "size"; a grid adds "dim", "n_levels", "n_features_per_level", "log2_hashmap_size",
      "base_resolution", "per_level_scale", "output_dim" and its `grid_layout`; the decoder
      adds its `mlp_layout`.

    Raises `ValueError` naming the setting when the configuration cannot be laid out (a
    missing or out-of-range setting, malformed JSON), `TypeError` for another argument.
    """
    return _core().describe(config_json(config))


def profile_problems(config: Mapping) -> list:
    """The native profile check of `config` (only its profile keys are read, so an incomplete
    configuration is fine): a list, in the check's fixed order, of {"key", "kind", "message"};
    "kind" is "mismatch", or "type_error" / "value_error" where the value of an integer key is
    no integer (the check ends there, as the interpreter's int() would raise). Empty when the
    configuration is inside the profile."""
    core = _core()
    if not isinstance(config, Mapping):
        raise TypeError(f"model_config must be a mapping, got {type(config).__name__}")
    present = {key: config[key] for key in core.PROFILE_KEYS if key in config}
    return core.profile_problems(config_json(present))


def grid_layout(dim, n_levels, n_features_per_level, log2_hashmap_size, base_resolution,
                per_level_scale) -> dict:
    """Level layout of one hash grid: "resolutions", "level_scales", "level_sizes",
    "level_is_hashed", "level_offsets" (one more entry than levels, the last being the table
    length) and "n_params". `ValueError` for settings outside the core's limits."""
    return _core().grid_layout(dim, n_levels, n_features_per_level, log2_hashmap_size,
                               base_resolution, per_level_scale)


def mlp_layout(n_input_dims, width, n_output_dims, n_hidden_layers) -> dict:
    """Fused layout of a bias-free MLP: "n_input_dims", "n_inputs" (padded to 16), "width",
    "n_output_dims", "n_hidden_layers", "n_params" and "layers", each stored block's "rows",
    "cols", "n_out" (outputs used) and "offset"."""
    return _core().mlp_layout(n_input_dims, width, n_output_dims, n_hidden_layers)


def network_config_params(settings: Mapping, block_size: tuple, n_bands: int,
                          disable_temporal: bool, temporal_mode: str) -> dict:
    """The network's part of the stored model configuration, shared by both forms; key names,
    order and value types are part of the stored format. `settings` maps the constructor's
    setting names to the values passed."""
    block_pixels = block_size[0] * block_size[1]
    cfg = {
        "n_output_dims": settings["n_output_dims"],
        "n_bands": settings["n_output_dims"],
        "block_size": [block_size[0], block_size[1]],
        "block_pixels": block_pixels,
        "decoder_output_dim": n_bands * block_pixels,
    }
    cfg.update((key, settings[key]) for key in RECORDED_SETTINGS)
    cfg["disable_temporal"] = disable_temporal
    cfg["temporal_mode"] = temporal_mode
    # Without these a stored latent model could not be rebuilt.
    if temporal_mode == "latent" and not disable_temporal:
        cfg.update((key, settings[key]) for key in LATENT_KEYS)
    return cfg


def flat_components(model: Any, description: Mapping) -> list:
    """(name, module) of `model`'s flat-buffer components, in buffer order, as `description`
    (from `describe`) lists them."""
    return [(c["name"], getattr(model, COMPONENT_MODULES[c["name"]])) for c in description["components"]]

"""The tiled encoder's per-chunk machinery: axis splitting, per-chunk model parameters and
training options, chunk slab reading with one slab of read-ahead, per-chunk training into a
staged blob, the output band and sensor records, and the "metrics.json" sidecar.

The orchestration (`klvrkit.tiled.encoder.encode_tiled`) drives these functions in that order;
nothing here is meant to be called by an end user directly.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from datetime import datetime, timedelta
from pathlib import Path

from klvrkit._argcheck import as_int

__all__ = [
    "_MODEL_KEYS",
    "_TRAIN_OPT_DEFAULTS",
    "_resolve_chunk_model_params",
    "_resolve_train_opts",
    "_split_axis",
]


def _split_axis(length, tile_size, merge_threshold=0.1) -> list[tuple[int, int]]:
    """Core extents [start, end) of one axis cut into tiles of ``tile_size``.

    A short remainder is folded into the last tile when it is shorter than ``merge_threshold``
    times the tile size (strictly), otherwise it becomes a tile of its own.
    """
    length = as_int(length, "length")
    tile_size = as_int(tile_size, "tile_size")
    if not isinstance(merge_threshold, numbers.Real):
        raise TypeError(
            f"merge_threshold must be a number, got {type(merge_threshold).__name__}"
        )
    if length <= 0:
        return []
    if tile_size <= 0 or tile_size >= length:
        return [(0, length)]
    n_full, rem = divmod(length, tile_size)
    extents = [(k * tile_size, (k + 1) * tile_size) for k in range(n_full)]
    if rem > 0:
        # a NaN threshold compares false, so the remainder stays a tile of its own
        if rem < float(merge_threshold) * float(tile_size):
            extents[-1] = (extents[-1][0], length)
        else:
            extents.append((n_full * tile_size, length))
    return extents


#: The model hyper-parameters every chunk's model builder receives, in builder-keyword order.
_MODEL_KEYS = (
    "xy_hash_size",
    "xy_base_resolution",
    "xy_n_levels",
    "xy_per_level_scale",
    "xy_features_per_level",
    "t_hash_size",
    "t_base_resolution",
    "t_n_levels",
    "t_per_level_scale",
    "t_features_per_level",
    "spatial_scale",
    "decoder_hidden",
    "n_hidden_layers",
    "disable_temporal",
)

#: Hyper-parameters of the latent temporal mode; passed on only when the overrides select it.
_LATENT_KEYS = (
    "code_hash_size",
    "code_base_resolution",
    "code_n_levels",
    "code_per_level_scale",
    "code_features_per_level",
    "t1d_hash_size",
    "t1d_base_resolution",
    "t1d_n_levels",
    "t1d_per_level_scale",
    "t1d_features_per_level",
)

#: The tiled encoder's own training defaults; every chunk passes all of them explicitly.
_TRAIN_OPT_DEFAULTS = {
    "lr_hash": 0.005,
    "train_loss_type": "MSE",
    "batch_size": 524288,
    "use_log": False,
    "force_zero_training": False,
    "train_dtype": "auto",
    "train_mode": "native_wgpu",
    "early_stop": True,
    "early_stop_patience": 8,
    "early_stop_min_delta_rel": 0.005,
    "early_stop_warmup_epochs": 20,
    "early_stop_ema_alpha": 0.3,
    "importance_sampling": False,
    "imp_warmup_frac": 0.4,
    "imp_alpha": 0.5,
    "imp_refresh_epochs": 3,
}

_DEFAULT_EPOCHS = 30
_DEFAULT_LR = 0.01


def _overrides(params_override) -> Mapping:
    if not params_override:
        return {}
    if not isinstance(params_override, Mapping):
        raise AttributeError(
            f"params_override must be a string-keyed map, got {type(params_override).__name__}"
        )
    return params_override


def _resolve_train_opts(have) -> dict:
    """`_TRAIN_OPT_DEFAULTS` with every option that ``have`` carries (a None value included)."""
    have = _overrides(have)
    return {k: (have[k] if k in have else v) for k, v in _TRAIN_OPT_DEFAULTS.items()}


def _extra_model_entries(have: Mapping) -> dict:
    extra = {
        "enable_deformation": bool(have.get("enable_deformation", False)),
        "ref_t_for_deformation": float(have.get("ref_t_for_deformation", -1.0)),
    }
    if have.get("temporal_mode", "hash3d") == "latent":
        extra["temporal_mode"] = "latent"
        for k in _LATENT_KEYS:
            if k in have:
                extra[k] = have[k]
    return extra


def _chunk_probe(Tseg: int, h: int, w: int, n_bands: int):
    """A probe of a one-file dataset with the chunk's dimensions, for the planner only."""
    from klvrkit.encoder.scanlet import ProbeResult

    day0 = datetime(2020, 1, 1)
    return ProbeResult(
        input_folder=Path("chunk"),
        input_files=[Path("chunk/a.tif")],
        H=h,
        W=w,
        T=Tseg,
        n_bands=n_bands,
        dtype="uint8",
        dates=[day0 + timedelta(days=i) for i in range(int(Tseg))],
        has_nodata=True,
    )


def _resolve_chunk_model_params(Tseg, h, w, n_bands, params_override, gpu_mem_gb, block_size):
    """(model hyper-parameters, epochs, lr, training options) of one chunk.

    The overrides' model set is used as it stands when it holds all of `_MODEL_KEYS`;
    otherwise the size planner sizes a model for the chunk and the overrides win over it.
    """
    have = _overrides(params_override)
    train_opts = _resolve_train_opts(have)
    extra = _extra_model_entries(have)

    if all(k in have for k in _MODEL_KEYS):
        mp = {k: have[k] for k in _MODEL_KEYS}
        mp.update(extra)
        return mp, have.get("epochs", _DEFAULT_EPOCHS), have.get("lr", _DEFAULT_LR), train_opts

    from klvrkit.encoder.sizeplanner import estimate_params

    plan = estimate_params(
        _chunk_probe(Tseg, h, w, n_bands), gpu_mem_gb=gpu_mem_gb, block_size_override=block_size
    )
    planned = plan.params
    mp = {k: planned[k] for k in _MODEL_KEYS}
    for k, v in have.items():
        if k in mp:
            mp[k] = v
    mp.update(extra)
    epochs = have["epochs"] if "epochs" in have else planned.get("epochs", _DEFAULT_EPOCHS)
    lr = have["lr"] if "lr" in have else planned.get("lr", _DEFAULT_LR)
    return mp, epochs, lr, train_opts

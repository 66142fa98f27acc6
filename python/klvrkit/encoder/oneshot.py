"""One-call compression: estimate an editable configuration, compress from one, or both.

`estimate_config` probes an input, has the planner size a plan, prints its report and returns a
`KLVRConfig`; `compress` hands a configuration to the tiled encoder; `oneshot` chains the two.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from klvrkit.encoder.config import KLVRConfig
from klvrkit.encoder.scanlet import probe
from klvrkit.encoder.sizeplanner import estimate_params
from klvrkit.exceptions import KLVRError

__all__ = ["EmptyContainerError", "compress", "estimate_config", "oneshot"]

# layouts the GeoTIFF probe cannot scan: they are sized from the source their mode opens
_COMPOUND_MODES = ("dual_var_multiband", "higlass", "higlass_lai_fpar", "hls")

#: Configuration attributes copied into the tiled encoder's per-chunk parameter override.
_TILED_PARAM_KEYS = (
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
    "enable_deformation",
    "disable_temporal",
    "quantization_bit",
    "epochs",
    "lr",
    "train_loss_type",
    "use_log",
    "force_zero_training",
    "train_dtype",
    "train_mode",
    "early_stop",
    "early_stop_patience",
    "early_stop_min_delta_rel",
    "early_stop_warmup_epochs",
    "early_stop_ema_alpha",
    "importance_sampling",
    "imp_alpha",
    "imp_warmup_frac",
    "imp_refresh_epochs",
    "temporal_mode",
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

_DEFAULT_LR_HASH = 0.005
_DEFAULT_BATCH_SIZE = 524288


class EmptyContainerError(KLVRError, ValueError):
    """Every chunk of an input was skipped as NoData, so the container holds no data."""


def _normalize_block_size(block_size):
    """The block-size option as a (rows, columns) pair of integers, or None."""
    if block_size is None:
        return None
    if isinstance(block_size, int):
        return (block_size, block_size)
    values = [int(v) for v in block_size]
    if len(values) == 1:
        return (values[0], values[0])
    if len(values) == 2:
        return (values[0], values[1])
    raise ValueError("block_size must be an int or a 1-2 element sequence")


def _resolve_compound_layout(cfg):
    """The layout map the configuration names, or the HiGLASS LAI/FPAR layout built from its
    tile name and scales, or None."""
    if cfg.layout is not None:
        return cfg.layout
    if str(cfg.dataset_mode).lower() not in ("higlass_lai_fpar", "higlass"):
        return None
    if not cfg.tile_name:
        raise ValueError(
            f"dataset_mode={cfg.dataset_mode!r} requires data.tile_name or data.layout"
        )
    scale = cfg.data_scale
    if isinstance(scale, (list, tuple)):
        if len(scale) < 2:
            raise ValueError("HiGLASS data_scale requires [LAI scale, FPAR scale]")
        lai, fpar = float(scale[0]), float(scale[1])
    else:
        lai = fpar = 1.0 if scale is None else float(scale)
    tile = str(cfg.tile_name)
    return {
        "variables": [
            {"name": "LAI", "subdir": f"LAI/{tile}", "scale": lai},
            {"name": "FPAR", "subdir": f"FPAR/{tile}", "scale": fpar},
        ],
        "bands_per_file": 73,
        "step_days": 5,
    }


def _layout_has_scales(layout) -> bool:
    variables = layout.get("variables") if isinstance(layout, dict) else None
    return isinstance(variables, list) and any(
        isinstance(v, dict) and "scale" in v for v in variables
    )


def _default_output(resolved: Path) -> Path:
    if resolved.is_file():
        return resolved.with_suffix(".klvr")
    return resolved / (resolved.name + ".klvr")


def _valid_range_for(dtype, scale):
    """The physical range an integer input can hold at ``scale`` (a number or one per band);
    None for float inputs, whose every finite value is data."""
    try:
        dt = np.dtype(dtype)
    except TypeError:
        return None
    if dt.kind not in "iu":
        return None
    info = np.iinfo(dt)
    scales = [float(s) for s in scale] if isinstance(scale, (list, tuple)) else [float(scale)]
    ends = [v * s for s in scales for v in (info.min, info.max)]
    return [min(ends), max(ends)]


def estimate_config(
    input_path,
    output_path=None,
    *,
    gpu_mem_gb=None,
    dataset_mode=None,
    layout=None,
    xy_tile_size=None,
    t_tile_size=None,
    block_size=None,
):
    """Probe ``input_path``, plan its model, print the plan's report, return a `KLVRConfig`.

    Nothing is trained or written. A plain input (no ``dataset_mode``, or one of the GeoTIFF
    modes) is probed as GeoTIFFs; a compound mode ("hls" for a folder of HLS granules, or a
    dual-variable mode with its ``layout``) is sized from the source it opens. The
    configuration's valid range covers what the input's data type can hold at its scale (none
    for float inputs), and a source or layout that scales its own values leaves the
    configuration without a second ``data_scale``.
    """
    from klvrkit.encoder.sizeplanner import plan_to_config_dict
    from klvrkit.encoder.sources import open_source, source_to_probe

    resolved = Path(os.path.realpath(os.fspath(input_path)))
    mode = (dataset_mode if dataset_mode else "").lower()
    source_scales = None
    if mode in _COMPOUND_MODES:
        src = open_source(str(resolved), dataset_mode=dataset_mode, layout=layout)
        try:
            pr = source_to_probe(src, resolved)
            source_scales = getattr(src, "scales", None)
        finally:
            src.close()
        del src
    else:
        pr = probe(resolved)

    plan = estimate_params(
        pr,
        gpu_mem_gb=gpu_mem_gb,
        block_size_override=_normalize_block_size(block_size),
        xy_tile_size_override=xy_tile_size,
        t_tile_size_override=t_tile_size,
    )
    print(plan.report)

    out = _default_output(resolved) if output_path is None else output_path
    doc = plan_to_config_dict(plan, str(resolved), str(out))
    data = doc.setdefault("data", {})
    if dataset_mode:
        data["dataset_mode"] = dataset_mode
    if layout is not None:
        data["layout"] = layout
    # the source's reads (or the layout's variables) already give physical values: scaling
    # them again by the planner's data-type scale would shrink every value
    if source_scales is not None or (layout is not None and _layout_has_scales(layout)):
        data["data_scale"] = None
        scale = source_scales if source_scales is not None else 1.0
    else:
        scale = data.get("data_scale", 1.0)
    data["input_valid_range"] = _valid_range_for(pr.dtype, 1.0 if scale is None else scale)
    return KLVRConfig.from_dict(doc)


def _override(cfg) -> dict:
    params = {}
    for name in _TILED_PARAM_KEYS:
        value = getattr(cfg, name, None)
        if value is not None:
            params[name] = value
    if str(cfg.train_mode).startswith("native_") and cfg.lr_hash is None:
        params["lr_hash"] = cfg.lr
    else:
        params["lr_hash"] = _DEFAULT_LR_HASH if cfg.lr_hash is None else cfg.lr_hash
    params["batch_size"] = _DEFAULT_BATCH_SIZE if cfg.batch_size is None else cfg.batch_size
    return params


def compress(config):
    """Encode the configuration's input into one container with the tiled encoder; returns the
    container's absolute path as text. ``config`` is a `KLVRConfig` or a YAML file path.

    The configuration's ``residual_threshold`` is in the data's own units (the source's values
    times ``data_scale``, as `klvrkit.open` reads them back), a number or one per band; with
    ``save_residuals`` it bounds the maximum error of every valid value."""
    cfg = config if isinstance(config, KLVRConfig) else KLVRConfig.from_yaml(str(config))
    from klvrkit.tiled.encoder import StagingFolderError, encode_tiled

    params = _override(cfg)
    if cfg.tiled_enabled:
        xy_tile, t_tile, t_overlap = cfg.xy_tile_size, cfg.t_tile_size, cfg.t_tile_overlap
    else:
        xy_tile, t_tile, t_overlap = -1, -1, 0
    layout = _resolve_compound_layout(cfg)
    # a layout with per-variable scales scales the reads itself; data_scale would repeat it
    data_scale = None if layout is not None and _layout_has_scales(layout) else cfg.data_scale
    try:
        out = encode_tiled(
            input_path=cfg.input_folder,
            output_path=cfg.output_model,
            xy_tile_size=xy_tile,
            t_tile_size=t_tile,
            overlap=cfg.tile_overlap,
            t_overlap=t_overlap,
            block_size=tuple(cfg.block_size),
            params_override=params,
            only_tiles=cfg.only_tiles,
            quantization_bit=cfg.quantization_bit,
            mask_mode=cfg.mask_mode,
            save_residuals=cfg.save_residuals,
            residual_threshold=cfg.residual_threshold,
            cords_norm_mode=cfg.cords_norm_mode,
            data_scale=data_scale,
            valid_range=cfg.input_valid_range,
            global_start_date=cfg.global_start_date,
            global_end_date=cfg.global_end_date,
            dataset_mode=cfg.dataset_mode,
            layout=layout,
            bake_preview=cfg.bake_preview,
            prefetch_chunks=cfg.prefetch_chunks,
        )
    except StagingFolderError as e:
        # this path always resumes: there is no skip_existing to pass
        raise StagingFolderError(
            e.parts_dir, e.reason,
            "oneshot and compress resume a staged folder: run again with the settings it was "
            "staged with, or remove that folder to train every chunk anew",
        ) from None
    return str(out)


def _check_has_chunks(path: str, cfg) -> None:
    from klvrkit.format.container import Container

    with Container.open(path) as c:
        n_chunks = len(c.manifest.chunks)
    if n_chunks == 0:
        raise EmptyContainerError(
            f"{cfg.input_folder}: every chunk was skipped as NoData, so {path} holds no data "
            f"(valid range {cfg.input_valid_range!r}, data_scale {cfg.data_scale!r})"
        )


def oneshot(
    input_path,
    output_path=None,
    *,
    gpu_mem_gb=None,
    dry_run=False,
    xy_tile_size=None,
    t_tile_size=None,
    block_size=None,
):
    """Estimate a configuration for ``input_path``, a GeoTIFF file or folder, and compress with
    it; returns the container's path as text, or None after a dry run (which prints the plan
    and writes nothing). Other inputs take `estimate_config` with their dataset mode, or
    `klvrkit.tiled.encoder.encode_tiled`."""
    cfg = estimate_config(
        input_path,
        output_path,
        gpu_mem_gb=gpu_mem_gb,
        xy_tile_size=xy_tile_size,
        t_tile_size=t_tile_size,
        block_size=block_size,
    )
    if dry_run:
        print("\n(dry-run: not training)")
        return None
    path = compress(cfg)
    _check_has_chunks(path, cfg)
    return path

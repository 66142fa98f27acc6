"""Model sizes from the size of the input: tiling, hash grids, decoder, residual threshold.

`estimate_params` turns a `ProbeResult` and a GPU memory budget into a `Plan`: the complete flat
parameter set of one encoding run, its cost estimates, warnings and a readable report
(`build_report`). Every choice follows from the image side, the tile side, the frame count and
the segment length; nothing is read, written or trained, and no state is kept between calls.
`plan_to_config_dict` lays a plan out as the sections of a configuration file.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, field
from datetime import timedelta
from pathlib import PurePath
from types import MappingProxyType
from typing import Any, Mapping

from klvrkit._argcheck import as_int
from klvrkit.encoder.scanlet import ProbeResult

__all__ = [
    "ACTIVATION_BUFFER_GB",
    "CLIFF_LOG2",
    "DTYPE_SCALE",
    "HASH_MAX_T",
    "HASH_MAX_XY",
    "HASH_MIN",
    "L_MAX_T",
    "L_MAX_XY",
    "Plan",
    "build_report",
    "estimate_params",
    "plan_to_config_dict",
    "solve_hash_size_for_collision_ratio",
]

#: log2 of per-level slots x features where the GPU hash-grid kernel falls off its cliff.
CLIFF_LOG2 = 27
L_MAX_XY = 10
L_MAX_T = 8
HASH_MIN = 16
HASH_MAX_XY = 25
HASH_MAX_T = 24
#: Fixed activation and workspace allowance of the training memory estimate, GB.
ACTIVATION_BUFFER_GB = 2.0

#: Stored value x factor = physical value. Callers fall back to 1.0 for other names.
DTYPE_SCALE: Mapping[str, float] = MappingProxyType({
    "uint8": 1.0 / 255.0,
    "uint16": 0.0001,
    "int16": 0.0001,
    "float32": 1.0,
    "float64": 1.0,
})

_GIB = 1 << 30
_MIB = 1 << 20

# Fixed choices of the estimator.
_XY_TILE_TRIGGER = 3000
_XY_TILE_MIN = 1500
_XY_TILE_MAX = 2500
_T_TILE_TRIGGER = 200
_T_TILE_MIN = 100
_T_TILE_MAX = 200
_FALLBACK_GPU_GB = 8.0
_BUDGET_FLOOR_GB = 1.0
_XY_BASE = 64
_XY_FEATURES = 4
_XY_LEVELS = 12
_XY_OVERSHOOT = 1.01
_T_BASE = 16
_T_FEATURES = 4
_T_LEVELS = 8
_T_HASH_CAP = 22
_SPATIAL_SCALE_START = 0.1
_SPATIAL_SCALE_STEP = 0.7
_SPATIAL_SCALE_FLOOR = 0.02
_DECODER_HIDDEN = 64
_DECODER_LAYERS = 3
_RESIDUAL_BASE = 0.005
_QPS_BASE = 350000
_QPS_REF_PARAMS = 2.24e8
_QPS_EXPONENT = 0.4

_WARN_TAIL = (
    " GB. Params kept as-is (size-driven). If training OOMs, lower tile_size or xy_hash_size."
)
# klvrkit installs no command: the description names the Python calls
_CONFIG_DESCRIPTION = (
    "Planned by klvrkit.encoder.oneshot.estimate_config, saved with cfg.to_yaml(path). Edit "
    "freely, then run in Python: klvrkit.encoder.oneshot.compress('<this file>')"
)
_DATA_KEYS = (
    "dataset_mode", "n_bands", "global_start_date", "global_end_date", "data_scale",
    "input_valid_range", "input_p99_removal",
)
_TRAIN_KEYS = (
    "epochs", "lr", "lr_hash", "batch_size", "use_log", "cords_norm_mode", "force_zero_training",
    "mode", "train_dtype", "train_loss_type", "xy_hash_size", "xy_base_resolution", "xy_n_levels",
    "xy_per_level_scale", "xy_features_per_level", "t_hash_size", "t_base_resolution",
    "t_n_levels", "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers", "disable_temporal", "block_size", "enable_deformation", "early_stop",
    "early_stop_patience", "early_stop_min_delta_rel", "early_stop_warmup_epochs",
    "early_stop_ema_alpha", "importance_sampling", "imp_alpha", "imp_warmup_frac",
    "imp_refresh_epochs",
)
_OUTPUT_KEYS = (
    "quantization_bit", "mask_mode", "out_dtype", "bake_preview", "save_residuals",
    "residual_threshold",
)


@dataclass
class Plan:
    """A planned parameter set with its estimates, warnings and report; printed as its report."""

    params: dict
    estimated: dict
    downgrades: list = field(default_factory=list)
    report: str = ""
    feasible: bool = True

    def __str__(self) -> str:
        return self.report


def _gpu_free_gb() -> float | None:
    """Free GPU memory in GB; nothing is measured, so the planner assumes its fallback size."""
    return None


# --------------------------------------------------------------------------- number forms


def _as_real(value: Any, name: str) -> float:
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"{name} must be a number, got {type(value).__name__}")


def _ints(**values: Any) -> list[int]:
    """Numbers as integers (truncated toward zero), in argument order; TypeError naming one
    that is no number."""
    return [as_int(v, name) for name, v in values.items()]


def _level_resolution(base_res: float, scale: float, level: int) -> int:
    # real power, ties to even, never below one cell
    return max(round(base_res * scale**level), 1)


def _plain(value: Any) -> str:
    """The plain text form of a value in printed figures."""
    if value is None or isinstance(value, (bool, str)):
        return str(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        # repr is the shortest round-tripping text, with Python's exponent switch points
        return repr(float(value))
    if isinstance(value, PurePath):
        return str(value)
    if isinstance(value, list):
        return "[" + ", ".join(_plain(v) for v in value) + "]"
    if isinstance(value, tuple):
        # a one-element tuple has no trailing comma here, unlike Python's own form
        return "(" + ", ".join(_plain(v) for v in value) + ")"
    return str(value)


def _fixed(value: Any, digits: int) -> str:
    """Fixed point of the exact double, ties to even (as Python's format does); no sign on zero."""
    x = float(value)
    if x == 0.0:
        x = 0.0  # -0.0 is not negative
    return format(x, f".{digits}f")


def _day_text(when: Any) -> str:
    # four-digit year even before year 1000, which strftime("%Y") would not pad
    return f"{when.year:04d}-{when.month:02d}-{when.day:02d}"


# --------------------------------------------------------------------------- size arithmetic


def _count_hash_params(base_res, scale, n_levels, hash_size, features, dims) -> int:
    """Parameters of a hash grid whose level i holds min(round(base_res*scale^i)^dims, 2^hash_size)
    entries of `features` values."""
    base_res, n_levels, hash_size, features, dims = _ints(
        base_res=base_res, n_levels=n_levels, hash_size=hash_size, features=features, dims=dims
    )
    scale = _as_real(scale, "scale")
    if hash_size < 0:
        raise ValueError(f"hash_size must be >= 0, got {hash_size}")
    slots = 1 << hash_size
    total = 0
    for i in range(max(n_levels, 0)):
        try:
            res = _level_resolution(base_res, scale, i)
        except OverflowError:
            # the level is finer than any table: it fills every slot
            total += slots * features
            continue
        total += min(res**dims, slots) * features
    return total


def _decoder_params(hidden, n_hidden_layers, input_dim, output_dim) -> int:
    """Weights and biases of the decoder MLP (no padding of layer widths)."""
    hidden, n_hidden_layers, input_dim, output_dim = _ints(
        hidden=hidden, n_hidden_layers=n_hidden_layers, input_dim=input_dim, output_dim=output_dim
    )
    return (
        input_dim * hidden
        + hidden
        + n_hidden_layers * (hidden * hidden + hidden)
        + hidden * output_dim
        + output_dim
    )


def _estimate_gpu_mem_gb(total_params, block_pixels=1, n_bands=3) -> float:
    """Training-time GPU memory in GB: 24 bytes per parameter plus the activation allowance."""
    total_params, block_pixels, n_bands = _ints(
        total_params=total_params, block_pixels=block_pixels, n_bands=n_bands
    )
    # 12 bytes per parameter (weights, gradients, Adam moments), doubled for padding and slack
    weights_gb = total_params * 4 * 3 * 2.0 / _GIB
    out_channels = max(1, block_pixels * n_bands)
    activation_gb = ACTIVATION_BUFFER_GB + min(0.05 * out_channels, 4.0)
    return weights_gb + activation_gb


def _residual_threshold_for(total_values, base=0.005) -> float:
    """Residual threshold stepped up with the value count, keeping residual tracks bounded."""
    total_values = as_int(total_values, "total_values")
    base = _as_real(base, "base")
    if total_values <= 100_000_000:
        return base
    if total_values <= 1_000_000_000:
        return base * 4
    if total_values <= 5_000_000_000:
        return base * 10
    return base * 20


# --------------------------------------------------------------------------- solvers


def _solve_scale_levels(
    extent, base, n_levels_default, lo=1.1, hi=2.0, l_min=2, l_max=16, overshoot=1.0
) -> tuple[float, int]:
    """(growth factor, level count) that puts the finest level on `extent` x `overshoot`."""
    target = max(extent * overshoot, base)

    def scale_for(levels: int) -> float:
        if levels <= 1:
            return 1.0
        return (target / base) ** (1.0 / (levels - 1))

    levels = max(l_min, n_levels_default)
    s = scale_for(levels)
    while s > hi and levels < l_max:
        levels += 1
        s = scale_for(levels)
    while s < lo and levels > l_min:
        levels -= 1
        s = scale_for(levels)
    s = min(hi, max(lo, s))
    # rounded up so the finest level never falls short; round() only strips representation noise
    s = round(math.ceil(s * 10000) / 10000, 4)
    return s, levels


def _solve_hash(n_cells, frac_lo=0.25, frac_hi=0.5, target_frac=0.4, hard_cap=HASH_MAX_XY) -> int:
    """Hash size (log2 slots) near `target_frac` of the finest grid's cells, kept between
    `frac_lo` and `frac_hi` of them, then clamped to [HASH_MIN, hard_cap]."""
    h_lo = math.ceil(math.log2(max(1, n_cells * frac_lo)))
    h_hi = math.floor(math.log2(max(1, n_cells * frac_hi)))
    h_target = round(math.log2(max(1, n_cells * target_frac)))
    h = max(h_lo, min(h_hi, h_target))
    return max(HASH_MIN, min(hard_cap, h))


def solve_hash_size_for_collision_ratio(
    base_res, scale, n_levels, dims, max_collision_ratio=1.0, hard_cap=HASH_MAX_XY
) -> int:
    """Smallest hash size whose finest level has at most `max_collision_ratio` cells per slot,
    clamped to [HASH_MIN, hard_cap]. Coarser levels hold fewer cells, so only the finest counts."""
    base_res = _as_real(base_res, "base_res")
    scale = _as_real(scale, "scale")
    max_collision_ratio = _as_real(max_collision_ratio, "max_collision_ratio")
    n_levels, dims, hard_cap = _ints(n_levels=n_levels, dims=dims, hard_cap=hard_cap)
    if not max_collision_ratio >= 1.0:  # NaN is no ratio either
        raise ValueError("max_collision_ratio must be >= 1.0")
    try:
        res = _level_resolution(base_res, scale, n_levels - 1)
    except (OverflowError, ValueError) as exc:
        raise ValueError(
            f"finest level resolution {base_res} x {scale}^{n_levels - 1} is not finite"
        ) from exc
    needed = _log2_ceil_cells(res, dims, max_collision_ratio)
    return max(HASH_MIN, min(hard_cap, needed))


def _log2_ceil_cells(res: int, dims: int, ratio: float) -> int | float:
    """ceil(log2(res^dims / ratio)) with the quotient in double precision where it fits."""
    if res == 1 or dims == 0:
        quotient = 1.0 / ratio
    elif dims < 0:
        quotient = float(res) ** dims / ratio
    elif dims * math.log2(res) < 1000:
        quotient = res**dims / ratio
    else:
        # the exact count would not fit a double (or memory); the logarithm alone decides
        return math.ceil(dims * math.log2(res) - math.log2(ratio))
    if quotient <= 0.0:
        return -math.inf  # an infinite ratio: any table is large enough
    return math.ceil(math.log2(quotient))


# --------------------------------------------------------------------------- estimator


def _tile_axis(length: int, override, name: str, trigger: int, t_min: int, t_max: int):
    """(tile size or -1, extent one model covers) for one axis."""
    if override is not None:
        ov = as_int(override, name)
        if ov <= 0 or ov >= length:
            return -1, length
        return ov, ov
    if length > trigger:
        n_tiles = max(math.ceil(length / t_max), 1)
        size = min(max(math.ceil(length / n_tiles), t_min), t_max)
        return size, size
    return -1, length


def _block_pair(block_size_override) -> tuple[int, int]:
    if block_size_override is None:
        return 1, 1
    if not isinstance(block_size_override, tuple):
        raise TypeError(
            "block_size_override must be a tuple or None, got "
            f"{type(block_size_override).__name__}"
        )
    if len(block_size_override) < 2:
        raise IndexError(
            f"block_size_override needs two entries (rows, columns), got {block_size_override!r}"
        )
    return int(block_size_override[0]), int(block_size_override[1])


def _temporal_grid(n_frames: int, temporal_extent: int) -> dict:
    if n_frames == 1:
        # a single frame: fixed values that no grid uses
        return {
            "t_hash_size": 8,
            "t_base_resolution": 4,
            "t_n_levels": 1,
            "t_per_level_scale": 1.0,
            "t_features_per_level": 1,
            "spatial_scale": 1.0,
            "disable_temporal": True,
        }
    t_scale, t_levels = _solve_scale_levels(temporal_extent, _T_BASE, _T_LEVELS)
    # the finest 3-D level has temporal_extent cells along t and extent*spatial_scale along x, y;
    # shrink spatial_scale until its table fits the temporal cap
    spatial_scale = _SPATIAL_SCALE_START
    while True:
        eff_voxels = temporal_extent**3 * spatial_scale**2
        t_hash = round(math.log2(max(eff_voxels, 1)))
        if t_hash <= _T_HASH_CAP or spatial_scale <= _SPATIAL_SCALE_FLOOR:
            break
        spatial_scale *= _SPATIAL_SCALE_STEP
    return {
        "t_hash_size": max(HASH_MIN, min(t_hash, _T_HASH_CAP)),
        "t_base_resolution": _T_BASE,
        "t_n_levels": t_levels,
        "t_per_level_scale": t_scale,
        "t_features_per_level": _T_FEATURES,
        "spatial_scale": round(spatial_scale, 4),
        "disable_temporal": False,
    }


def _grid_params(params: dict) -> int:
    """Hash-grid parameters of a plan: spatial, plus temporal unless it is disabled."""
    total = _count_hash_params(
        params["xy_base_resolution"], params["xy_per_level_scale"], params["xy_n_levels"],
        params["xy_hash_size"], params["xy_features_per_level"], 2,
    )
    if not params["disable_temporal"]:
        total += _count_hash_params(
            params["t_base_resolution"], params["t_per_level_scale"], params["t_n_levels"],
            params["t_hash_size"], params["t_features_per_level"], 3,
        )
    return total


def _plan_decoder_params(params: dict, block_pixels: int) -> int:
    input_dim = params["xy_features_per_level"] * params["xy_n_levels"]
    if not params["disable_temporal"]:
        input_dim += params["t_features_per_level"] * params["t_n_levels"]
    return _decoder_params(
        params["decoder_hidden"], params["n_hidden_layers"], input_dim,
        params["n_bands"] * block_pixels,
    )


def estimate_params(
    probe: ProbeResult,
    gpu_mem_gb=None,
    safety_factor=0.85,
    block_size_override=None,
    xy_tile_size_override=None,
    t_tile_size_override=None,
) -> Plan:
    """Plan tiling and model sizes for `probe` under a GPU budget of `gpu_mem_gb` x
    `safety_factor` GB (at least 1 GB; 8 GB assumed when `gpu_mem_gb` is None).

    A plan over budget is kept as it is and carries one "WARN" entry in `downgrades`.
    """
    if gpu_mem_gb is None:
        measured = _gpu_free_gb()
        gpu_mem_gb = _FALLBACK_GPU_GB if measured is None else float(measured)
    else:
        gpu_mem_gb = _as_real(gpu_mem_gb, "gpu_mem_gb")
    safety_factor = _as_real(safety_factor, "safety_factor")
    mem_budget = max(gpu_mem_gb * safety_factor, _BUDGET_FLOOR_GB)

    H, W, T, n_bands = probe.H, probe.W, probe.T, probe.n_bands
    dates = list(probe.dates)
    if not dates:
        raise ValueError(f"probe of {probe.input_folder} carries no dates")
    side = max(H, W)
    pixels = H * W
    bh, bw = _block_pair(block_size_override)
    block_pixels = bh * bw

    xy_tile_size, spatial_extent = _tile_axis(
        side, xy_tile_size_override, "xy_tile_size_override",
        _XY_TILE_TRIGGER, _XY_TILE_MIN, _XY_TILE_MAX,
    )
    t_tile_size, temporal_extent = _tile_axis(
        T, t_tile_size_override, "t_tile_size_override",
        _T_TILE_TRIGGER, _T_TILE_MIN, _T_TILE_MAX,
    )

    bmul = max(bh, bw)
    if bmul == 0:
        raise ZeroDivisionError(f"block_size_override {block_size_override!r} has no extent")
    block_extent = max(math.ceil(spatial_extent / bmul), 1)
    xy_scale, xy_levels = _solve_scale_levels(
        block_extent, _XY_BASE, _XY_LEVELS, overshoot=_XY_OVERSHOOT
    )
    xy_hash = _solve_hash(block_extent * block_extent)
    temporal = _temporal_grid(T, temporal_extent)

    threshold = _residual_threshold_for(pixels * n_bands * T, _RESIDUAL_BASE)
    params = {
        "project_name": "auto_" + PurePath(probe.input_folder).name,
        "n_bands": n_bands,
        "data_scale": DTYPE_SCALE.get(probe.dtype, 1.0),
        "global_start_date": _day_text(min(dates)),
        "global_end_date": _day_text(max(dates) + timedelta(days=1)),
        "input_valid_range": [0, 1],
        "input_p99_removal": False,
        "dataset_mode": "standard",
        "epochs": 30,
        "lr": 0.001,
        "lr_hash": 0.005,
        "cords_norm_mode": 3,
        "mode": "native_wgpu",
        "train_dtype": "auto",
        "train_loss_type": "MSE",
        "xy_hash_size": xy_hash,
        "xy_base_resolution": _XY_BASE,
        "xy_n_levels": xy_levels,
        "xy_per_level_scale": xy_scale,
        "xy_features_per_level": _XY_FEATURES,
        "t_hash_size": temporal["t_hash_size"],
        "t_base_resolution": temporal["t_base_resolution"],
        "t_n_levels": temporal["t_n_levels"],
        "t_per_level_scale": temporal["t_per_level_scale"],
        "t_features_per_level": temporal["t_features_per_level"],
        "spatial_scale": temporal["spatial_scale"],
        "decoder_hidden": _DECODER_HIDDEN,
        "n_hidden_layers": _DECODER_LAYERS,
        "disable_temporal": temporal["disable_temporal"],
        "block_size": [bh, bw],
        "enable_deformation": False,
        "early_stop": True,
        "early_stop_patience": 8,
        "early_stop_min_delta_rel": 0.005,
        "early_stop_warmup_epochs": 15,
        "early_stop_ema_alpha": 0.3,
        "importance_sampling": True,
        "imp_alpha": 0.5,
        "imp_warmup_frac": 0.4,
        "imp_refresh_epochs": 3,
        "tiled_enabled": xy_tile_size > 0 or t_tile_size > 0,
        "xy_tile_size": xy_tile_size,
        "t_tile_size": t_tile_size,
        "quantization_bit": 8,
        "mask_mode": "dynamic",
        "out_dtype": "float32",
        "bake_preview": True,
        "save_residuals": False,
        "residual_threshold": [threshold] * n_bands if n_bands > 1 else threshold,
    }

    downgrades: list[dict] = []
    grid_total = _grid_params(params)
    adv_mem = _estimate_gpu_mem_gb(
        grid_total + _plan_decoder_params(params, block_pixels), block_pixels, n_bands
    )
    if adv_mem > mem_budget:
        downgrades.append({
            "rule": "WARN",
            "msg": f"estimated GPU need {_fixed(adv_mem, 1)} GB > budget "
            f"{_fixed(mem_budget, 1)}{_WARN_TAIL}",
        })

    # the reported total counts the grids only; the budget check above also priced the decoder
    queries_total = (pixels * T) // max(bh * bw, 1)
    qps = _QPS_BASE * (_QPS_REF_PARAMS / max(grid_total, 1)) ** _QPS_EXPONENT
    estimated = {
        "total_params": grid_total,
        "total_params_M": grid_total / 1e6,
        "gpu_mem_gb": _estimate_gpu_mem_gb(grid_total, block_pixels, n_bands),
        "gpu_mem_budget_gb": mem_budget,
        "gpu_mem_total_gb": gpu_mem_gb,
        "file_mb": grid_total * (params["quantization_bit"] / 8) / _MIB,
        "wall_min": max(queries_total / max(qps, 1) / 60, 1.0),
    }
    plan = Plan(params, estimated, downgrades, feasible=True)
    plan.report = build_report(probe, plan)
    return plan


# --------------------------------------------------------------------------- report


def _is_positive(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and value > 0


def build_report(probe: ProbeResult, plan: Plan) -> str:
    """The readable explanation of `plan` for the input `probe` describes (lines joined by "\\n",
    no final line feed)."""
    params = plan.params
    est = plan.estimated
    block = params.get("block_size", (1, 1))
    bh, bw = int(block[0]), int(block[1])
    bmul = max(bh, bw)
    xy_tile_size = params.get("xy_tile_size", -1)
    t_tile_size = params.get("t_tile_size", -1)
    xy_on = _is_positive(xy_tile_size)
    t_on = _is_positive(t_tile_size)
    H, W, T = probe.H, probe.W, probe.T
    extent = xy_tile_size if xy_on else max(H, W)
    finest_xy = round(
        params["xy_base_resolution"] * params["xy_per_level_scale"] ** (params["xy_n_levels"] - 1)
    )
    block_side = (extent + bmul - 1) // bmul
    cov = finest_xy / max(block_side, 1)
    xy_hash = params["xy_hash_size"]
    hash_slots_m = 2**xy_hash / _MIB
    hash_ratio = 2**xy_hash / max(block_side * block_side, 1)
    disable_temporal = params["disable_temporal"]
    if not probe.dates:
        raise ValueError(f"probe of {probe.input_folder} carries no dates")

    p = _plain
    lines = [
        "--- Auto-estimated params -------------------------",
        "Input: " + p(probe.input_folder),
        f"  Files:   {len(probe.input_files)}  ({_fixed(probe.file_size_total / _MIB, 1)}"
        " MB on disk)",
        f"  Frames:  {p(T)}  ("
        + ("single frame, disable_temporal=ON" if T == 1 else "time-series") + ")",
        f"  Shape:   {p(H)} x {p(W)} x {p(probe.n_bands)} bands  ({p(probe.dtype)})",
        f"  Dates:   {_day_text(min(probe.dates))} -> {_day_text(max(probe.dates))}",
    ]
    if probe.crs:
        crs = str(probe.crs)
        lines.append("  CRS:     " + crs[:60] + ("..." if len(crs) > 60 else ""))
    lines.extend("  Note:    " + p(note) for note in probe.notes)

    lines += ["", "Tiling:"]
    if xy_on:
        n_r = (H + xy_tile_size - 1) // xy_tile_size
        n_c = (W + xy_tile_size - 1) // xy_tile_size
        lines.append(
            f"  XY: xy_tile_size={p(xy_tile_size)}  ->  {p(n_r)}x{p(n_c)} spatial tiles "
            f"(hyperparams sized per tile, extent={p(extent)})"
        )
    else:
        lines.append(f"  XY: off (image <= 3000 px) \u2014 full image, extent={p(extent)}")
    if t_on:
        n_t = (T + t_tile_size - 1) // t_tile_size
        lines.append(
            f"  T:  t_tile_size={p(t_tile_size)}  ->  {p(n_t)} temporal segments "
            "(t-hyperparams sized per segment)"
        )
    elif T > 1:
        lines.append(f"  T:  off (<= 200 frames) \u2014 single time chunk over {p(T)} frames")
    if xy_on and t_on:
        lines.append(f"  => {p(n_r * n_c)} x {p(n_t)} = {p(n_r * n_c * n_t)} total chunks")

    levels = (
        f"(n_levels={p(params['xy_n_levels'])}, base={p(params['xy_base_resolution'])}, "
        f"scale={p(params['xy_per_level_scale'])})"
    )
    features = f"features_per_level={p(params['xy_features_per_level'])}"
    slots = f"hash_size={p(xy_hash)} ({_fixed(hash_slots_m, 1)}M slots, {_fixed(hash_ratio, 2)}x"
    lines += ["", "Spatial:"]
    if (bh, bw) == (1, 1):
        lines += [
            f"  finest {p(finest_xy)} px = {_fixed(cov, 2)}x extent  {levels}",
            f"  {slots} extent\u00b2),  {features}",
        ]
    else:
        lines += [
            f"  block_size=({p(bh)}, {p(bw)}) (decoder outputs "
            f"{p(params['n_bands'] * bh * bw)} channels per query)",
            f"  finest {p(finest_xy)} cells = {_fixed(cov, 2)}x block grid ({p(block_side)} "
            f"cells/axis = extent / {p(bmul)})  {levels}",
            f"  {slots} block grid\u00b2),  {features}",
        ]

    if not disable_temporal:
        t_finest = round(
            params["t_base_resolution"]
            * params["t_per_level_scale"] ** (params["t_n_levels"] - 1)
        )
        lines += [
            "",
            "Temporal:",
            f"  finest {p(t_finest)} steps  (n_levels={p(params['t_n_levels'])}, "
            f"base={p(params['t_base_resolution'])}, scale={p(params['t_per_level_scale'])})",
            f"  hash_size={p(params['t_hash_size'])}, "
            f"features_per_level={p(params['t_features_per_level'])}, "
            f"spatial_scale={p(params['spatial_scale'])}",
        ]

    gpu_need, budget = est["gpu_mem_gb"], est["gpu_mem_budget_gb"]
    lines += [
        "",
        f"Decoder: {p(params['decoder_hidden'])} x {p(params['n_hidden_layers'])}  |  "
        f"quant: int{p(params['quantization_bit'])}  |  mask: {p(params['mask_mode'])}  |  "
        f"residuals: {p(params['save_residuals'])}",
        "",
        "Estimated:",
        f"  total params:    {_fixed(est['total_params_M'], 1)} M",
        f"  GPU memory:      {_fixed(gpu_need, 1)} GB  (budget {_fixed(budget, 1)} GB, "
        f"free {_fixed(est['gpu_mem_total_gb'], 1)} GB)"
        + ("  [OK]" if gpu_need <= budget else "  [OVER]"),
        f"  file size:       ~{_fixed(est['file_mb'], 0)} MB",
        f"  wall time:       ~{_fixed(est['wall_min'], 0)} min "
        f"(epochs={p(params['epochs'])}, with early stop)",
        "",
        "--- Phase 2 feasibility ---------------------------------",
    ]
    if plan.downgrades:
        lines.extend(f"  [{p(d['rule'])}] {p(d['msg'])}" for d in plan.downgrades)
    else:
        lines.append("  no downgrades needed.")
    if not plan.feasible:
        lines += ["", "!! NOT FEASIBLE on this GPU with these inputs."]
    return "\n".join(lines)


# --------------------------------------------------------------------------- configuration


def plan_to_config_dict(plan: Plan, input_path, output_model) -> dict:
    """The plan's parameters as the sections of a configuration file: "project", "paths",
    "data", "train", "output", "tiled"."""
    params = plan.params

    def pick(keys) -> dict:
        return {k: params[k] for k in keys if k in params}

    return {
        "project": {
            "name": params.get("project_name", "auto"),
            "description": _CONFIG_DESCRIPTION,
        },
        "paths": {"input_path": str(input_path), "output_model": str(output_model)},
        "data": pick(_DATA_KEYS),
        "train": pick(_TRAIN_KEYS),
        "output": pick(_OUTPUT_KEYS),
        "tiled": {
            "enabled": bool(params.get("tiled_enabled", False)),
            "xy_tile_size": int(params.get("xy_tile_size", -1)),
            "t_tile_size": int(params.get("t_tile_size", -1)),
            "overlap": int(params.get("overlap", 0)),
            "t_overlap": int(params.get("t_overlap", 0)),
        },
    }

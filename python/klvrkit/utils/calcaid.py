"""Stand-alone calculators for hash-grid settings: the time axis a temporal grid needs
(`calculate_time_params`) and a K-Planes style grid configuration for an image series
(`suggest_kvc_config`). Both print a short report and return their result."""

from __future__ import annotations

import math
import numbers
from datetime import datetime, timedelta

__all__ = ["calculate_time_params", "suggest_kvc_config"]

_XY_HASH_MIN = 19
_T_HASH_MIN, _T_HASH_MAX = 17, 22


def calculate_time_params(
    start_date_str, base_res, n_levels, scale, days_per_cell=5.0, smooth_interval_days=1.0
):
    """The global end date (YYYY-MM-DD) that makes every finest-level cell span
    ``days_per_cell`` days, and ``smooth_interval_days`` in normalised time."""
    exact = all(
        isinstance(v, numbers.Integral) for v in (base_res, scale, n_levels)
    ) and n_levels >= 1
    if exact:
        n_max = int(base_res * scale ** (n_levels - 1))
    else:
        n_max = int(float(base_res) * float(scale) ** (n_levels - 1))
    required_total_days = n_max * days_per_cell
    start_date = datetime.strptime(start_date_str, "%Y-%m-%d")
    end_date = start_date + timedelta(days=required_total_days)
    smooth_eps = smooth_interval_days / required_total_days if required_total_days > 0 else 0.001
    end_text = end_date.strftime("%Y-%m-%d")
    print("--- Kelvara Time Parameters ---")
    print(f"{'Grid Max Cells:':<21}{n_max}")
    print(f"{'Resolution:':<21}{days_per_cell} days/cell")
    print(f"{'Total Span:':<21}{required_total_days:.1f} days")
    print(f"{'Global Start:':<21}{start_date_str}")
    print(f"{'Global End:':<21}{end_text}")
    print(f"{'Smooth Interval:':<21}{smooth_interval_days} days (Physical)")
    print(f"{'Calculated Eps:':<21}{smooth_eps:.8f} (Normalized)")
    print("-" * 30)
    return end_text, smooth_eps


def _int_arg(value, name: str) -> int:
    if isinstance(value, numbers.Real):
        return int(value)  # truncates; NaN and infinities raise on their own
    raise TypeError(
        f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})"
    )


def suggest_kvc_config(
    width,
    height,
    num_timestamps,
    base_resolution=256,
    n_levels=8,
    valid_pixel_ratio=0.5,
    gpu_mem_gb=24,
):
    """Level scale and hash-table sizes for a width x height series of ``num_timestamps``
    frames; prints the reasoning and returns the seven settings."""
    width = _int_arg(width, "width")
    height = _int_arg(height, "height")
    num_timestamps = _int_arg(num_timestamps, "num_timestamps")
    base_resolution = _int_arg(base_resolution, "base_resolution")
    n_levels = _int_arg(n_levels, "n_levels")
    gpu_mem_gb = _int_arg(gpu_mem_gb, "gpu_mem_gb")
    if not isinstance(valid_pixel_ratio, numbers.Real):
        raise TypeError(
            "Argument 'valid_pixel_ratio' has incorrect type "
            f"(expected float, got {type(valid_pixel_ratio).__name__})"
        )
    valid_pixel_ratio = float(valid_pixel_ratio)

    target_res = max(width, height)
    print("\n=== KVC Configuration Auto-Calculator ===")
    print(f"Input: {width}x{height} pixels, {num_timestamps} frames.")
    print(f"Goal:  Base={base_resolution} -> Target={target_res}, Levels={n_levels}")

    if n_levels > 1:
        scale = (target_res / base_resolution) ** (1 / (n_levels - 1))
    else:
        scale = 1.0
    print("\n[1] Multi-Resolution Hierarchy:")
    print(f" -> Calculated Scale: {scale:.4f}")
    steps = [int(base_resolution * scale**i) for i in range(n_levels)]
    print(f" -> Resolution Steps: {steps}")
    if scale > 2.0:
        print("    (!) Warning: Scale > 2.0. MLP interpolation might be hard.")
    elif scale < 1.4:
        print("    (!) Warning: Scale < 1.4. Levels are too dense.")
    else:
        print("    (OK) Scale is in the golden range [1.4 - 2.0].")

    estimated_valid_pixels = (width * height) * valid_pixel_ratio
    ideal_log2_xy = math.log2(estimated_valid_pixels)
    max_xy_limit = 24 if gpu_mem_gb >= 24 else 21
    if gpu_mem_gb >= 40:
        max_xy_limit = 26
    final_xy = max(min(math.ceil(ideal_log2_xy), max_xy_limit), _XY_HASH_MIN)
    print("\n[2] Spatial Hashmap (XY Plane):")
    print(f" -> Estimated Valid Pixels: {int(estimated_valid_pixels):,}")
    print(f" -> Ideal Log2 Size: {ideal_log2_xy:.2f}")
    print(f" -> Suggested xy_hash_size: {final_xy} (Capacity: {2**final_xy:,})")

    max_t_entries = max(
        (width * num_timestamps) * valid_pixel_ratio, (height * num_timestamps) * valid_pixel_ratio
    )
    ideal_log2_t = math.log2(max_t_entries)
    final_t = min(max(math.ceil(ideal_log2_t), _T_HASH_MIN), _T_HASH_MAX)
    print("\n[3] Temporal Hashmap (XT/YT Planes):")
    print(f" -> Estimated Spatio-Temporal Entries: {int(max_t_entries):,}")
    print(f" -> Ideal Log2 Size: {ideal_log2_t:.2f}")
    print(f" -> Suggested t_hash_size: {final_t} (Capacity: {2**final_t:,})")

    result = {
        "n_levels": n_levels,
        "base_resolution": base_resolution,
        "per_level_scale": round(scale, 4),
        "xy_hash_size": final_xy,
        "t_hash_size": final_t,
        "xt_hash_size": final_t,
        "yt_hash_size": final_t,
    }
    print("\n=== Final Recommended Config ===")
    print(result)
    return result

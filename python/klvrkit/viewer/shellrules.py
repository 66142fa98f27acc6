"""The viewer shell's display-free rules: which pixels an external mask file leaves visible, and
which observation a step of the time bar lands on."""

import numpy as np

__all__ = ["mask_validity", "step_index"]


def mask_validity(values, nodata):
    """Boolean grid, True where a pixel of the mask band `values` may be shown.

    A pixel is hidden when it holds the declared `nodata` value, or 0 when the file declares
    none. A NaN nodata hides the NaN pixels: NaN never equals itself, so a plain comparison
    would hide nothing.
    """
    values = np.asarray(values)
    if nodata is None:
        return values != 0
    if isinstance(nodata, (float, np.floating)) and np.isnan(nodata):
        if not np.issubdtype(values.dtype, np.floating):
            return np.ones(values.shape, dtype=bool)
        return ~np.isnan(values)
    return values != nodata


def step_index(times, current, step_dir):
    """Index of the observation `step_dir` steps from the one nearest to `current` (the first
    on a tie), clipped to the observations; `times` are their slider values."""
    times = np.asarray(times, dtype=np.float64)
    if times.size == 0:
        raise ValueError("step_index needs at least one observation time")
    nearest = int(np.argmin(np.abs(times - float(current))))
    return int(np.clip(nearest + int(step_dir), 0, times.size - 1))

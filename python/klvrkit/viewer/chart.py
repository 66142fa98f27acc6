"""The pixel trend chart without a display: which bands a choice charts, the y-range, NoData rows,
and drawing one pixel's observed series on a matplotlib figure."""

from __future__ import annotations

from datetime import datetime
from typing import Sequence

import numpy as np

BASE_COLORS = ("r", "g", "b", "c", "m", "y", "k")
MAX_ALL_BANDS = 10
MIN_SPAN = 0.1
Y_MARGIN_RATIO = 0.3
FIGSIZE = (9, 5)
FIG_DPI = 100

ALL_BANDS = "ALL"
BAND_PREFIX = "Band "
SMOOTH_METHODS = ("None", "Simple", "Savitzky-Golay")
Y_LABEL = "Reflectance / Value"
CURRENT_DATE_LABEL = "Current Date"

TIMESERIES_HELP = "\n".join([
    "TimeSeries Settings:",
    "",
    "\u2022 Res (Days): Time interval for time series reconstruction.",
    "  0 = use original observation dates only.",
    "",
    "\u2022 Smooth: Smoothing method for time series.",
    "  - None: No smoothing",
    "  - Simple: Moving average",
    "  - Savitzky-Golay: Polynomial smoothing",
    "",
    "\u2022 TS Band: Band to display in time series chart.",
])


def band_choices(n_bands: int) -> list[str]:
    """The texts the band combobox offers: "ALL", then "Band 1" ... "Band n"."""
    return [ALL_BANDS] + [f"{BAND_PREFIX}{k}" for k in range(1, int(n_bands) + 1)]


def chart_bands(selected_band: str, n_bands: int) -> tuple[list[int], list[str]]:
    """Zero-based bands to chart and their legend prefixes for a band choice; empty when the
    choice names no band of the container."""
    if selected_band == ALL_BANDS:
        indices = list(range(min(int(n_bands), MAX_ALL_BANDS)))
        return indices, [f"B{b + 1}" for b in indices]
    if selected_band.startswith(BAND_PREFIX):
        words = selected_band.split()
        try:
            index = int(words[1]) - 1
        except (IndexError, ValueError):
            return [], []
        if 0 <= index < n_bands:
            return [index], [selected_band]
    return [], []


def series_matrix(values) -> np.ndarray:
    """A pixel series as T x bands (a one-dimensional series is one band); arrays pass uncopied."""
    vals = np.asarray(values)
    if vals.ndim == 1:
        vals = vals[:, np.newaxis]
    return vals


def mask_rows(vals_obs: np.ndarray, mask_series) -> np.ndarray:
    """A float32 copy of a T x bands series with every NoData row (mask true) set to NaN."""
    mask = np.asarray(mask_series, dtype=bool).reshape(-1)
    if mask.shape[0] != vals_obs.shape[0]:
        raise ValueError(
            f"mask series has {mask.shape[0]} entries for a series of {vals_obs.shape[0]} dates")
    out = np.array(vals_obs, dtype=np.float32, copy=True)
    out[mask] = np.nan
    return out


def y_limits(all_plotted_values: Sequence[np.ndarray]) -> tuple[float, float]:
    """Lower and upper y-limit for the charted series: their valid range, at least MIN_SPAN wide,
    with a margin on each side; (0, 1) when nothing valid is charted. The lower limit is floored
    at 0 only for data that is not negative, so negative values stay in view."""
    if not all_plotted_values:
        return 0.0, 1.0
    flat = np.concatenate([np.ravel(np.asarray(v, dtype=np.float64)) for v in all_plotted_values])
    valid = flat[~np.isnan(flat)]
    if valid.size == 0:
        return 0.0, 1.0
    lowest = float(valid.min())
    y_min, y_max = lowest, float(valid.max())
    span = y_max - y_min
    if span < MIN_SPAN:
        center = (y_max + y_min) / 2
        y_min, y_max, span = center - MIN_SPAN / 2, center + MIN_SPAN / 2, MIN_SPAN
    margin = span * Y_MARGIN_RATIO
    final_min, final_max = y_min - margin, y_max + margin
    if lowest >= 0.0:
        final_min = max(final_min, 0.0)
    return final_min, final_max


def trend_window_title(row, col) -> str:
    return f"Raw Observation @ ({row}, {col})"


def trend_axes_title(row, col) -> str:
    return f"Time Series: Pixel ({row}, {col})"


def draw_trend_chart(fig, obs_dates, vals_obs: np.ndarray, selected_band: str, n_bands: int,
                     row, col, current_dt: datetime | None = None):
    """Chart a pixel's T x bands series on `fig` (one curve per charted band, NaN as gaps), with a
    dashed line at `current_dt` when given. Returns the axes."""
    from matplotlib.dates import AutoDateLocator, DateFormatter

    ax = fig.add_subplot(111)
    band_indices, labels = chart_bands(selected_band, n_bands)
    all_plotted_values = []
    for i, b in enumerate(band_indices):
        series = vals_obs[:, b]
        all_plotted_values.append(series)
        ax.plot(obs_dates, series, color=BASE_COLORS[i % len(BASE_COLORS)], linestyle="-",
                marker="o", markersize=4, alpha=0.9, linewidth=1.2, label=f"{labels[i]} Obs")

    ax.xaxis.set_major_formatter(DateFormatter("%Y-%m"))
    ax.xaxis.set_major_locator(AutoDateLocator())
    fig.autofmt_xdate()
    ax.set_ylabel(Y_LABEL, fontsize=14)
    ax.set_title(trend_axes_title(row, col), fontsize=16, fontweight="bold")
    ax.tick_params(axis="both", which="major", labelsize=12)

    ax.set_ylim(*y_limits(all_plotted_values))
    ax.grid(True, linestyle="--", alpha=0.5)
    if current_dt is not None:
        ax.axvline(x=current_dt, color="black", linestyle="--", linewidth=1.5, alpha=0.8,
                   label=CURRENT_DATE_LABEL)
    ax.legend(loc="best", ncols=min(len(band_indices) + 1, 3), fontsize="large")
    return ax

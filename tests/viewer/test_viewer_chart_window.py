"""The pixel chart window under a real Tk root: the series the facade serves, NoData gaps, the
window and the figure it embeds, read back from the recorded canvas."""

from datetime import datetime

import numpy as np
import pytest
from viewer_chart_fakes import collect_tk_cycles  # noqa: F401 - autouse
from viewer_chart_fakes import FalseMask, SeriesFacade, record_canvases, toplevels


DATES = [datetime(2024, 3, 1), datetime(2024, 4, 2), datetime(2024, 5, 3)]
SERIES = np.array([[0.2, 0.3], [0.4, 0.5], [0.6, 0.3]], dtype=np.float64)


@pytest.fixture
def chart_viewer(viewer):
    """chart_viewer(facade, ...) -> the test's viewer reading `facade` over DATES."""
    def make(facade, *, n_bands=2, apply_mask=True, current_dt=None, show_current=True):
        viewer.reader = facade
        viewer.obs_datetimes = list(DATES)
        viewer.C = n_bands
        viewer.apply_mask.set(apply_mask)
        viewer.show_current_time_on_ts.set(show_current)
        viewer.current_dt = current_dt
        return viewer
    return make


@pytest.fixture
def canvases(monkeypatch):
    return record_canvases(monkeypatch)


def test_window_and_figure(chart_viewer, canvases):
    viewer = chart_viewer(SeriesFacade(SERIES), current_dt=datetime(2024, 4, 10))
    viewer.popup_trend_window(120, 455)
    (canvas,) = canvases
    assert canvas.drawn == 1
    viewer.root.update()

    (top,) = toplevels(viewer.root)
    assert top.title() == "Raw Observation @ (120, 455)"
    assert top.wm_transient() == ""
    widget = canvas.get_tk_widget()
    assert widget.master is top
    assert widget.pack_info()["fill"] == "both" and widget.pack_info()["expand"] == 1
    ax = canvas.figure.axes[0]
    assert ax.get_title() == "Time Series: Pixel (120, 455)"
    assert [ln.get_label() for ln in ax.get_lines()] == ["B1 Obs", "B2 Obs", "Current Date"]
    assert list(ax.get_lines()[0].get_xdata()) == DATES
    np.testing.assert_array_equal(ax.get_lines()[1].get_ydata(), SERIES[:, 1])
    assert ax.get_ylim() == pytest.approx((0.08, 0.72))
    assert ax.get_legend()._ncols == 3


@pytest.mark.parametrize("apply_mask, mask_vol, nan_row, dtype, mask_calls", [
    (True, object(), True, np.float32, 1),
    (True, FalseMask(), True, np.float32, 1),
    (True, None, False, np.float64, 0),
    (False, object(), False, np.float64, 0),
])
def test_nodata_dates_become_gaps_only_when_masking_runs(chart_viewer, canvases, apply_mask,
                                                         mask_vol, nan_row, dtype, mask_calls):
    facade = SeriesFacade(SERIES, mask=[False, True, False], mask_vol=mask_vol)
    viewer = chart_viewer(facade, apply_mask=apply_mask)

    vals = viewer._query_pixel_series(7, 9)
    assert vals.dtype == dtype
    assert bool(np.isnan(vals[1]).all()) is nan_row
    np.testing.assert_array_equal(vals[[0, 2]], SERIES[[0, 2]].astype(dtype))
    assert [c[0] for c in facade.calls].count("mask") == mask_calls
    if not nan_row:
        assert vals is SERIES

    viewer.popup_trend_window(7, 9)
    for line in canvases[0].figure.axes[0].get_lines():
        assert bool(np.isnan(line.get_ydata()[1])) is nan_row


def test_one_dimensional_series_is_one_band(chart_viewer, canvases):
    facade = SeriesFacade(np.array([0.2, 0.3, 0.4], dtype=np.float32))
    viewer = chart_viewer(facade, n_bands=1)
    viewer.popup_trend_window(0, 0)
    (line,) = canvases[0].figure.axes[0].get_lines()
    assert line.get_label() == "B1 Obs"
    np.testing.assert_array_equal(line.get_ydata(), facade.series)


@pytest.mark.parametrize("show_current, current_dt, marked", [
    (True, datetime(2024, 4, 10), True),
    (True, None, False),
    (False, datetime(2024, 4, 10), False),
])
def test_current_date_marker(chart_viewer, canvases, show_current, current_dt, marked):
    viewer = chart_viewer(SeriesFacade(SERIES), current_dt=current_dt,
                     show_current=show_current)
    viewer.popup_trend_window(1, 1)
    labels = [ln.get_label() for ln in canvases[0].figure.axes[0].get_lines()]
    assert ("Current Date" in labels) is marked


def test_band_choice_is_read_at_the_click(chart_viewer, canvases):
    viewer = chart_viewer(SeriesFacade(SERIES))
    viewer.ts_band_var.set("Band 2")
    viewer.popup_trend_window(1, 1)
    viewer.ts_band_var.set("Band 9")
    viewer.popup_trend_window(1, 1)
    first, second = (c.figure.axes[0] for c in canvases)
    assert [ln.get_label() for ln in first.get_lines()] == ["Band 2 Obs"]
    assert first.get_lines()[0].get_color() == "r"
    assert second.get_lines() == [] and second.get_ylim() == (0.0, 1.0)


def test_two_clicks_open_two_windows(chart_viewer, canvases):
    facade = SeriesFacade(SERIES)
    viewer = chart_viewer(facade)
    viewer.popup_trend_window(3, 4)
    facade.series = SERIES[:, ::-1].copy()
    viewer.popup_trend_window(5, 6)
    viewer.root.update()
    assert [t.title() for t in toplevels(viewer.root)] == ["Raw Observation @ (3, 4)",
                                                       "Raw Observation @ (5, 6)"]
    first, second = (c.figure for c in canvases)
    assert first is not second
    np.testing.assert_array_equal(first.axes[0].get_lines()[0].get_ydata(), SERIES[:, 0])
    np.testing.assert_array_equal(second.axes[0].get_lines()[0].get_ydata(), SERIES[:, 1])
    assert facade.calls == [("series", 3, 4), ("series", 5, 6)]


@pytest.mark.parametrize("facade, error", [
    (SeriesFacade(None, error=RuntimeError("chunk 3 failed")), RuntimeError),
    (SeriesFacade(SERIES, mask=[False, True], mask_vol=object()), ValueError),
])
def test_series_failures_propagate_and_open_no_window(chart_viewer, canvases, facade, error):
    viewer = chart_viewer(facade)
    with pytest.raises(error):
        viewer.popup_trend_window(1, 2)
    assert toplevels(viewer.root) == [] and canvases == []


def test_real_container_pixel_charts_its_series_with_nodata_gaps(chart_viewer, canvases,
                                                                 tiled_halo):
    import klvrkit
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    nodata = tiled_halo.nodata
    T, H, W, C = tiled_halo.values.shape
    partly = np.argwhere(nodata.any(0) & ~nodata.all(0))
    row, col = (int(v) for v in partly[0])
    with klvrkit.open(tiled_halo.path, mode="native_cpu") as ds:
        shim = MultiChunkReaderShim(ds)
        viewer = chart_viewer(shim, n_bands=C)
        viewer.obs_datetimes = [datetime(2024, 1, 1 + 7 * t) for t in range(T)]
        viewer.popup_trend_window(row, col)
        want = np.asarray(shim.reconstruct_pixel_series(row, col), dtype=np.float32)
    lines = canvases[0].figure.axes[0].get_lines()
    assert [ln.get_label() for ln in lines] == [f"B{b + 1} Obs" for b in range(C)]
    for b, line in enumerate(lines):
        got = np.asarray(line.get_ydata())
        np.testing.assert_array_equal(np.isnan(got), nodata[:, row, col])
        valid = ~nodata[:, row, col]
        np.testing.assert_array_equal(got[valid], want[valid, b])

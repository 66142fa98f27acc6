"""The pixel chart's pure logic, without a display: band choice, y-range, NoData rows, and the
figure it draws (read back from a plain matplotlib Figure)."""

from datetime import datetime

import numpy as np
import pytest
from matplotlib.figure import Figure

from klvrkit.viewer import chart

NAN = float("nan")


@pytest.mark.parametrize("selected, n_bands, indices, labels", [
    ("ALL", 12, list(range(10)), [f"B{k}" for k in range(1, 11)]),
    ("ALL", 4, [0, 1, 2, 3], ["B1", "B2", "B3", "B4"]),
    ("ALL", 0, [], []),
    ("Band 3", 4, [2], ["Band 3"]),
    ("Band 1", 1, [0], ["Band 1"]),
    ("Band 2 x", 4, [1], ["Band 2 x"]),
    ("Band 5", 4, [], []),
    ("Band 0", 4, [], []),
    ("Band -1", 4, [], []),
    ("Band x", 4, [], []),
    ("Band ", 4, [], []),
    ("band 1", 4, [], []),
    ("B1", 4, [], []),
])
def test_chart_bands(selected, n_bands, indices, labels):
    assert chart.chart_bands(selected, n_bands) == (indices, labels)


@pytest.mark.parametrize("n_bands, expected", [
    (0, ["ALL"]),
    (3, ["ALL", "Band 1", "Band 2", "Band 3"]),
])
def test_band_choices(n_bands, expected):
    assert chart.band_choices(n_bands) == expected


@pytest.mark.parametrize("series, expected", [
    ([[0.2, 0.6]], (0.08, 0.72)),
    ([[0.01, 0.5]], (0.0, 0.647)),
    ([[0.4, 0.4, 0.4]], (0.32, 0.48)),
    ([[NAN, NAN]], (0.0, 1.0)),
    ([], (0.0, 1.0)),
    ([[NAN, 0.2, NAN, 0.6]], (0.08, 0.72)),
    ([[0.2, 0.3], [0.5, 0.6]], (0.08, 0.72)),
    ([np.array([2, 6], dtype=np.int16)], (0.8, 7.2)),
    ([np.array([0.2, 0.6], dtype=np.float32)], (0.08, 0.72)),
    # negative data stays in view: no floor at 0
    ([[-0.5, -0.3]], (-0.56, -0.24)),
    ([[-0.4, -0.4]], (-0.48, -0.32)),
    ([[-0.2, 0.4]], (-0.38, 0.58)),
    ([[0.1], [-0.02]], (-0.056, 0.136)),
    # a constant 0 is not negative: the widened range is floored
    ([[0.0, 0.0]], (0.0, 0.08)),
])
def test_y_limits(series, expected):
    low, high = chart.y_limits([np.asarray(s) for s in series])
    assert isinstance(low, float) and isinstance(high, float)
    assert (low, high) == pytest.approx(expected, abs=1e-6)
    assert low < high


def test_series_matrix_shapes():
    one_d = chart.series_matrix(np.arange(5, dtype=np.float32))
    assert one_d.shape == (5, 1) and one_d.dtype == np.float32
    two_d = np.zeros((5, 3), dtype=np.float64)
    assert chart.series_matrix(two_d) is two_d
    assert chart.series_matrix([[1, 2], [3, 4]]).shape == (2, 2)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32])
def test_mask_rows_sets_nodata_rows_to_nan(dtype):
    vals = np.array([[1, 2], [3, 4], [5, 6]], dtype=dtype)
    out = chart.mask_rows(vals, np.array([False, True, False]))
    assert out.dtype == np.float32
    assert np.isnan(out[1]).all()
    np.testing.assert_array_equal(out[[0, 2]], [[1, 2], [5, 6]])
    # the reader's array is left as it was
    np.testing.assert_array_equal(vals, [[1, 2], [3, 4], [5, 6]])


def test_mask_rows_refuses_a_mask_of_another_length():
    with pytest.raises(ValueError, match="2 entries.*3 dates"):
        chart.mask_rows(np.zeros((3, 2), np.float32), [True, False])


def _dates(n):
    return [datetime(2024, 1 + k // 28, 1 + k % 28) for k in range(n)]


def _draw(vals, selected="ALL", n_bands=None, current_dt=None, row=120, col=455):
    fig = Figure(figsize=chart.FIGSIZE, dpi=chart.FIG_DPI)
    vals = np.asarray(vals)
    ax = chart.draw_trend_chart(fig, _dates(vals.shape[0]), vals, selected,
                                vals.shape[1] if n_bands is None else n_bands, row, col,
                                current_dt=current_dt)
    return fig, ax


def _legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def test_figure_titles_labels_and_size():
    fig, ax = _draw(np.full((3, 2), 0.3))
    assert fig.axes == [ax]
    assert ax.get_title() == "Time Series: Pixel (120, 455)"
    assert ax.title.get_fontsize() == 16 and ax.title.get_fontweight() == "bold"
    assert ax.get_ylabel() == "Reflectance / Value" and ax.yaxis.label.get_fontsize() == 14
    assert ax.get_xlabel() == ""
    assert tuple(fig.get_size_inches()) == (9, 5) and fig.dpi == 100
    assert ax.xaxis.get_major_formatter().fmt == "%Y-%m"
    assert ax.get_ygridlines()[0].get_linestyle() == "--"


def test_all_on_twelve_bands_charts_ten_coloured_curves():
    vals = np.linspace(0.1, 0.5, 4 * 12).reshape(4, 12)
    _, ax = _draw(vals)
    lines = ax.get_lines()
    assert [ln.get_label() for ln in lines] == [f"B{k} Obs" for k in range(1, 11)]
    assert [ln.get_color() for ln in lines] == list("rgbcmykrgb")
    np.testing.assert_array_equal(lines[9].get_ydata(), vals[:, 9])
    assert ax.get_legend()._ncols == 3
    ln = lines[0]
    assert (ln.get_linestyle(), ln.get_marker(), ln.get_markersize(), ln.get_linewidth(),
            ln.get_alpha()) == ("-", "o", 4, 1.2, 0.9)


def test_one_band_is_red_with_its_choice_as_label():
    vals = np.array([[0.1, 0.2, 0.4, 0.9], [0.2, 0.3, 0.4, -0.5]])
    _, ax = _draw(vals, selected="Band 3", current_dt=datetime(2024, 1, 2))
    line, _marker = ax.get_lines()
    assert line.get_label() == "Band 3 Obs" and line.get_color() == "r"
    np.testing.assert_array_equal(line.get_ydata(), vals[:, 2])
    assert ax.get_legend()._ncols == 2
    assert ax.get_ylim() == pytest.approx((0.32, 0.48))


@pytest.mark.parametrize("selected", ["Band 5", "Band 0", "Band x", "Band "])
def test_no_band_gives_an_empty_chart(selected):
    _, ax = _draw(np.full((3, 4), -3.0), selected=selected)
    assert ax.get_lines() == []
    assert ax.get_ylim() == (0.0, 1.0)
    assert ax.get_legend()._ncols == 1 and _legend_texts(ax) == []
    assert ax.get_title() == "Time Series: Pixel (120, 455)"


def test_nan_rows_are_gaps_and_leave_the_range():
    vals = np.array([[0.2, 0.3], [NAN, NAN], [0.6, 0.5]], dtype=np.float32)
    _, ax = _draw(vals)
    for line in ax.get_lines():
        assert np.isnan(line.get_ydata()[1])
    assert ax.get_ylim() == pytest.approx((0.08, 0.72))


def test_all_negative_series_keeps_its_values_in_view():
    _, ax = _draw(np.array([[-0.5], [-0.4], [-0.3]]))
    low, high = ax.get_ylim()
    assert (low, high) == pytest.approx((-0.56, -0.24))
    assert low <= -0.5 and high >= -0.3


@pytest.mark.parametrize("current_dt, legend", [
    (datetime(2024, 1, 2, 12), ["B1 Obs", "B2 Obs", "Current Date"]),
    (None, ["B1 Obs", "B2 Obs"]),
])
def test_current_date_line_is_the_last_entry(current_dt, legend):
    _, ax = _draw(np.full((3, 2), 0.3), current_dt=current_dt)
    assert _legend_texts(ax) == legend
    if current_dt is not None:
        marker = ax.get_lines()[-1]
        assert marker.get_label() == "Current Date"
        assert (marker.get_color(), marker.get_linestyle(), marker.get_linewidth(),
                marker.get_alpha()) == ("black", "--", 1.5, 0.8)
        assert list(marker.get_xdata()) == [current_dt, current_dt]

"""The pixel chart of a viewer that opened a project-written container: a click in the pick
mode charts the facade's series (NoData dates as gaps) with the slider's date marked; the
settings dialog is reached from the menu and its band choice drives the next chart."""

import contextlib
import io

import numpy as np
import pytest
from viewer_chart_fakes import collect_tk_cycles  # noqa: F401 - autouse
from viewer_chart_fakes import record_canvases, toplevels
from viewer_shell_harness import entry_index, menu_at


@pytest.fixture
def opened(viewer, viewer_tiled_klvr):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        viewer.load_model(viewer_tiled_klvr)
        viewer.root.update()
    assert viewer.is_loaded, out.getvalue()
    return viewer


def _click(viewer, row, col):
    """Press the canvas at the centre of full-frame pixel (row, col); returns what it printed."""
    ext_l, ext_t, ext_r, ext_b = viewer._render_extent
    rw, rh = viewer._render_dims
    x = viewer.img_offset_x + (col + 0.5 - ext_l) * rw / (ext_r - ext_l) * viewer.img_scale
    y = viewer.img_offset_y + (row + 0.5 - ext_t) * rh / (ext_b - ext_t) * viewer.img_scale
    with contextlib.redirect_stdout(io.StringIO()) as out:
        viewer.main_canvas.event_generate("<ButtonPress-1>", x=round(x), y=round(y))
        viewer.main_canvas.event_generate("<ButtonRelease-1>", x=round(x), y=round(y))
    return out.getvalue()


def _pixel(viewer, nodata):
    """A pixel that is NoData at every date (nodata true) or at none."""
    T = len(viewer.obs_datetimes)
    masks = np.stack([viewer.reader.get_mask(t) for t in range(T)])
    row, col = np.argwhere(masks.all(0) if nodata else ~masks.any(0))[0]
    return int(row), int(col)


@pytest.mark.parametrize("nodata", [True, False])
def test_click_charts_the_pixel_series(opened, monkeypatch, nodata):
    canvases = record_canvases(monkeypatch)
    row, col = _pixel(opened, nodata)
    opened.ts_btn.invoke()
    assert _click(opened, row, col) == f"Clicked Pixel: {row}, {col}\n"
    opened.root.update()

    (top,) = toplevels(opened.root)
    assert top.title() == f"Raw Observation @ ({row}, {col})"
    ax = canvases[0].figure.axes[0]
    want = np.asarray(opened.reader.reconstruct_pixel_series(row, col), dtype=np.float32)
    mask = np.asarray(opened.reader.get_pixel_mask_series(row, col))
    assert mask.all() if nodata else not mask.any()
    lines = ax.get_lines()
    assert [ln.get_label() for ln in lines] == ["B1 Obs", "B2 Obs", "B3 Obs", "Current Date"]
    for b, line in enumerate(lines[:-1]):
        got = np.asarray(line.get_ydata())
        np.testing.assert_array_equal(np.isnan(got), mask)
        np.testing.assert_array_equal(got[~mask], want[~mask, b])
        assert list(line.get_xdata()) == opened.obs_datetimes
    assert list(lines[-1].get_xdata()) == [opened.current_dt] * 2
    if nodata:
        assert ax.get_ylim() == (0.0, 1.0)


def test_menu_dialog_choice_drives_the_next_chart(opened, monkeypatch):
    canvases = record_canvases(monkeypatch)
    ts_menu = menu_at(opened, "Option", "TimeSeries")
    ts_menu.invoke(entry_index(ts_menu, "TimeSeries Settings..."))
    opened.root.update()
    (dialog,) = toplevels(opened.root)
    assert dialog.title() == "TimeSeries Settings"
    assert opened.ts_band_var.get() == "ALL"
    opened.ts_band_var.set("Band 3")
    dialog.destroy()
    ts_menu.invoke(entry_index(ts_menu, "Show Current Time Line"))
    assert opened.show_current_time_on_ts.get() is False

    row, col = _pixel(opened, nodata=False)
    opened.popup_trend_window(row, col)
    (line,) = canvases[0].figure.axes[0].get_lines()
    assert line.get_label() == "Band 3 Obs" and line.get_color() == "r"
    want = np.asarray(opened.reader.reconstruct_pixel_series(row, col), dtype=np.float32)
    np.testing.assert_array_equal(line.get_ydata(), want[:, 2])

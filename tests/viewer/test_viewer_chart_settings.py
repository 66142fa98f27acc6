"""The time-series settings dialog under a real Tk root: its widgets, the band list, and the
viewer variables it edits in place (Apply and Cancel only close it)."""

import tkinter as tk
from tkinter import ttk

import pytest
from viewer_chart_fakes import collect_tk_cycles  # noqa: F401 - autouse
from viewer_chart_fakes import toplevels
from viewer_shell_harness import all_widgets

from klvrkit.viewer import chart


def _open(viewer):
    viewer.show_timeseries_settings_dialog()
    viewer.root.update()
    (dialog,) = toplevels(viewer.root)
    widgets = list(all_widgets(dialog))
    combos = [w for w in widgets if isinstance(w, ttk.Combobox)]
    (entry,) = [w for w in widgets if isinstance(w, ttk.Entry) and not isinstance(w, ttk.Combobox)]
    buttons = {w.cget("text"): w for w in widgets if isinstance(w, ttk.Button)}
    return dialog, entry, combos, buttons, widgets


@pytest.mark.parametrize("n_bands, expected", [
    (0, ("ALL",)),
    (3, ("ALL", "Band 1", "Band 2", "Band 3")),
])
def test_band_list_follows_the_band_count(viewer, n_bands, expected):
    viewer.C = n_bands
    _, _, (smooth, band), _, _ = _open(viewer)
    assert tuple(band.cget("values")) == expected
    assert tuple(smooth.cget("values")) == ("None", "Simple", "Savitzky-Golay")
    assert str(smooth.cget("state")) == "readonly" and str(band.cget("state")) == "readonly"


def test_dialog_window_texts_and_grab(tk_root, viewer):
    viewer.C = 2
    dialog, entry, _, buttons, widgets = _open(viewer)
    assert dialog.title() == "TimeSeries Settings"
    assert str(dialog.wm_transient()) == str(tk_root)
    assert dialog.grab_current() is dialog
    assert str(entry.cget("textvariable")) == str(viewer.res_var)
    texts = [w.cget("text") for w in widgets if isinstance(w, (tk.Label, ttk.Label))]
    assert texts == ["Time Series Resolution:", "Res (Days):", "(0 = Original observation dates)",
                     "Smooth:", "TS Band:", chart.TIMESERIES_HELP]
    assert chart.TIMESERIES_HELP.split("\n")[2].startswith("\u2022 Res (Days):")
    assert len(chart.TIMESERIES_HELP.split("\n")) == 11
    assert list(buttons) == ["Apply", "Cancel"]


@pytest.mark.parametrize("close", ["Apply", "Cancel", "window manager"])
def test_choices_stay_whatever_closes_the_dialog(tk_root, viewer, close):
    viewer.C = 3
    dialog, entry, (smooth, band), buttons, _ = _open(viewer)
    smooth.set("Savitzky-Golay")
    entry.delete(0, tk.END)
    entry.insert(0, "7")
    band.set("Band 2")
    if close == "window manager":
        dialog.destroy()
    else:
        buttons[close].invoke()
    tk_root.update()
    assert toplevels(tk_root) == []
    assert (viewer.smooth_method.get(), viewer.res_var.get(), viewer.ts_band_var.get()) == \
        ("Savitzky-Golay", "7", "Band 2")


def test_each_opening_resets_the_band_to_all(viewer):
    viewer.C = 3
    original = viewer.ts_band_var
    original.set("Band 3")
    dialog, _, (_, band), buttons, _ = _open(viewer)
    assert viewer.ts_band_var is not original and band.get() == "ALL"
    band.set("Band 2")
    buttons["Apply"].invoke()
    viewer.res_var.set("5")

    dialog, _, (_, band), _, _ = _open(viewer)
    assert band.get() == "ALL"
    dialog.destroy()
    assert viewer.ts_band_var.get() == "ALL" and viewer.res_var.get() == "5"

"""The model information dialog on a real Tk root: the guard before anything is open, the
summary labels, the per-band table (caption, columns, rows, height, scrollbar) in both layouts,
the notes and the minimum size, read back from the widgets; and the dialog over a container the
tiled encoder wrote."""

import pytest

from viewer_dialogs_cases import (Boxes, Calls, bare_viewer, button, column, encoded,
                                  is_modal_over, only_window, tree_rows, widgets, windows)
from klvrkit.viewer import interactive

DASH = "\u2014"


@pytest.fixture
def boxes(monkeypatch):
    found = Boxes()
    monkeypatch.setattr(interactive, "messagebox", found, raising=False)
    return found


@pytest.mark.parametrize("path, model", [(None, object()), ("x.klvr", None), (None, None)])
def test_nothing_open_shows_only_the_box(tk_root, boxes, path, model):
    viewer = bare_viewer(tk_root, loaded_path=path)
    viewer.reader.model = model
    viewer._gather_model_info = Calls(AssertionError("gathered"))
    viewer.show_model_info_dialog()
    assert boxes.calls == [("showinfo", ("Model Info", "No model loaded. Open a .klvr file first."),
                            {})]
    assert viewer._gather_model_info == [] and windows(tk_root) == []


def _row(i, pre=None, **kw):
    row = {"band": f"B{i}", "psnr": 40.0 + i, "rmse": 0.01, "mae": 0.005, "max": 0.02,
           "n_valid": 1234567}
    row.update(kw)
    if pre is not None:
        row["_pre"] = pre
    return row


def _open(tk_root, summary, rows, notes):
    viewer = bare_viewer(tk_root, loaded_path="x.klvr")
    viewer.reader.model = object()
    viewer._gather_model_info = Calls((summary, rows, notes))
    viewer.show_model_info_dialog()
    assert len(viewer._gather_model_info) == 1
    return only_window(tk_root)


@pytest.mark.parametrize("n, pre, minsize, height", [
    (0, False, (600, 300), None), (1, False, (600, 326), 3), (2, True, (820, 352), 3),
    (12, False, (600, 612), 12), (20, True, (820, 612), 12),
])
def test_window_size_table_height_and_layout(tk_root, boxes, n, pre, minsize, height):
    rows = [_row(i, {"psnr": 30.0} if pre and i == 0 else None) for i in range(n)]
    dialog = _open(tk_root, [("File", "x.klvr")], rows, [])
    assert dialog.title() == "Model Info \u2014 Accuracy Metrics"
    assert dialog.minsize() == minsize
    assert is_modal_over(dialog, tk_root)
    frames = widgets(dialog, "Labelframe")
    trees, bars = widgets(dialog, "Treeview"), widgets(dialog, "TScrollbar")
    if height is None:
        assert [f.cget("text") for f in frames] == ["Summary"] and trees == bars == []
        return
    caption = "Per-band accuracy (physical units)"
    if pre:
        caption += " \u2014 value = post-residual, (parens) = pre-residual"
    assert [f.cget("text") for f in frames] == ["Summary", caption]
    assert str(frames[1].cget("font")) in ("Arial 10 bold", "{Arial} 10 bold")
    (tree,), (bar,) = trees, bars
    assert int(tree.cget("height")) == height and [str(s) for s in tree.cget("show")] == ["headings"]
    assert str(tree.cget("yscrollcommand")).endswith("set") and len(tree_rows(tree)) == n
    wide = 150 if pre else 90
    got = [column(tree, k) for k in tree.cget("columns")]
    assert got[0]["width"] >= 90  # the one column that takes the window's extra width
    got[0]["width"] = 90
    # row 0's PSNR cell with its pre-residual value needs more than 90 pixels
    assert got[1]["width"] > 90 if pre else got[1]["width"] == 90
    got[1]["width"] = 90
    assert got == [
        {"heading": "Band", "width": 90, "minwidth": 70, "anchor": "w", "stretch": True},
        {"heading": "PSNR (dB)", "width": 90, "minwidth": 70, "anchor": "e", "stretch": False},
        {"heading": "RMSE", "width": wide, "minwidth": 70, "anchor": "e", "stretch": False},
        {"heading": "MAE", "width": wide, "minwidth": 70, "anchor": "e", "stretch": False},
        {"heading": "Max", "width": wide, "minwidth": 70, "anchor": "e", "stretch": False},
        {"heading": "N valid", "width": 110, "minwidth": 70, "anchor": "e", "stretch": False},
    ]


def test_rows_summary_notes_and_close(tk_root, boxes):
    rows = [
        _row(0, {"psnr": 38.5, "rmse": 0.5, "mae": None}),
        {"psnr": None, "rmse": "n/a", "n_valid": 999},
        _row(2, n_valid=None),
        _row(3, n_valid=1234.99, max=None),
        _row(4, n_valid=0),
    ]
    summary = [("File", "cube.klvr"), ("CRS", "EPSG:4326"), ("Weight quantization", None)]
    notes = ["first note", "second note"]
    dialog = _open(tk_root, summary, rows, notes)
    (tree,) = widgets(dialog, "Treeview")
    assert tree_rows(tree) == [
        ("B0", "40.00 (38.50)", "0.0100 (0.5000)", "0.0050", "0.0200", "1,234,567"),
        ("?", DASH, "n/a", DASH, DASH, "999"),
        ("B2", "42.00", "0.0100", "0.0050", "0.0200", DASH),
        ("B3", "43.00", "0.0100", "0.0050", DASH, "1,234"),
        ("B4", "44.00", "0.0100", "0.0050", "0.0200", "0"),
    ]
    box = widgets(dialog, "Labelframe")[0]
    texts = [(w.cget("text"), int(w.grid_info()["row"]), int(w.grid_info()["column"]))
             for w in widgets(box, "Label")]
    assert texts == [("File:", 0, 0), ("cube.klvr", 0, 1), ("CRS:", 1, 0), ("EPSG:4326", 1, 1),
                     ("Weight quantization:", 2, 0), ("None", 2, 1)]
    lines = [w for w in dialog.winfo_children() if w.winfo_class() == "Label"]
    assert [(w.cget("text"), w.cget("fg"), int(w.cget("wraplength"))) for w in lines] == [
        ("first note", "#666", 520), ("second note", "#666", 520)]
    button(dialog, "Close").invoke()
    assert windows(tk_root) == []


# a WKT2 of a projected CRS runs to thousands of characters, long stretches without a blank
LONG_WKT = ('PROJCRS["WGS 84 / UTM zone 33N",BASEGEOGCRS["WGS 84",ENSEMBLE["World Geodetic '
            'System 1984 ensemble",ELLIPSOID["WGS 84",6378137,298.257223563]]],CONVERSION['
            '"UTM zone 33N",METHOD["Transverse Mercator",ID["EPSG",9807]],'
            + ",".join(f'PARAMETER["Parameter_number_{i}",{i}.5,LENGTHUNIT["metre",1],'
                       f'ID["EPSG",{8800 + i}]]' for i in range(40)) + "]]")


def _natural_size(tk_root, summary, rows):
    """The size the window takes (its contents' size, at least its minimum size)."""
    dialog = _open(tk_root, summary, rows, ["a note"])
    dialog.update_idletasks()
    size = tuple(max(req, least) for req, least in zip(
        (dialog.winfo_reqwidth(), dialog.winfo_reqheight()), dialog.minsize()))
    labels = [w.cget("text") for w in widgets(widgets(dialog, "Labelframe")[0], "Label")]
    dialog.destroy()
    return size, labels


@pytest.mark.parametrize("pre", [False, True])
@pytest.mark.parametrize("label", ["CRS", "File"])
def test_a_long_value_keeps_the_dialog_to_its_width(tk_root, boxes, pre, label):
    rows = [_row(i, {"psnr": 30.0, "rmse": 0.5} if pre else None) for i in range(12)]
    base = [("File", "cube.klvr"), ("Dimensions (T\u00d7H\u00d7W\u00d7C)", "3 \u00d7 16"),
            ("CRS", "EPSG:32633")]
    (short_w, short_h), _ = _natural_size(tk_root, base, rows)
    long = [(k, LONG_WKT if k == label else v) for k, v in base]
    (long_w, long_h), labels = _natural_size(tk_root, long, rows)
    assert long_w == short_w
    assert long_w <= tk_root.winfo_screenwidth() and long_h <= tk_root.winfo_screenheight()
    shown = labels[2 * [k for k, _ in base].index(label) + 1]
    assert shown.replace("\n", "").startswith(LONG_WKT[:60])


def test_every_metric_cell_shows_its_whole_text(tk_root, boxes):
    import tkinter.font as tkfont
    from tkinter import ttk

    big = {"psnr": 123.456, "rmse": 12345.6789, "mae": 2345.6789, "max": 99999.0001}
    rows = [_row(0, {"psnr": 31.456, "rmse": 0.5}), _row(1, dict(big), **big),
            _row(2, n_valid=12345678901)]
    dialog = _open(tk_root, [("File", "x.klvr")], rows, [])
    (tree,) = widgets(dialog, "Treeview")
    font = tkfont.Font(root=dialog, font=ttk.Style(dialog).lookup("ModelInfo.Treeview", "font"))
    inset = 8    # the cell's own inset on this theme is about 5 pixels
    for key in tree.cget("columns")[1:]:
        width = column(tree, key)["width"]
        for item in tree.get_children(""):
            text = tree.set(item, key)
            assert font.measure(text) + inset <= width, (key, text, width)


def test_over_a_tiled_encode(tk_root, boxes, tmp_path_factory):
    import klvrkit
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    path = encoded(str(tmp_path_factory.mktemp("dialogs_info")))
    viewer = bare_viewer(tk_root, loaded_path=path)
    viewer.reader = MultiChunkReaderShim(klvrkit.open(path, mode="native_cpu"))
    try:
        viewer.show_model_info_dialog()
        dialog = only_window(tk_root)
        (tree,) = widgets(dialog, "Treeview")
        rows = tree_rows(tree)
        assert [r[0] for r in rows] == ["B1", "B2"]
        assert all("(" in cell for r in rows for cell in r[1:5])  # pre-residual shown
        assert dialog.minsize() == (820, 352)
        assert len(viewer.reader._ds._chunk_readers) == 0
    finally:
        viewer.reader._ds.close()

"""The dialogs reached through the real viewer's menus: before anything is open every entry
answers for itself; over a container the tiled encoder wrote, opened by `load_model`, the
model information reads the file, Apply in the display settings redraws the canvas for real,
and the chunk cache limit reaches the dataset whose renders made its readers resident."""

import contextlib
import io

import pytest

from viewer_dialogs_cases import button, only_window, tree_rows, widgets, windows


def _menu(viewer, *path):
    """The Tk menu at the cascade labels `path` of the main window's menu bar."""
    menu = viewer.root.nametowidget(viewer.root.cget("menu"))
    for label in path:
        menu = menu.nametowidget(menu.entrycget(label, "menu"))
    return menu


def _invoke(viewer, label, *path):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        _menu(viewer, *path).invoke(label)
        viewer.root.update_idletasks()
    return out.getvalue()


@pytest.mark.parametrize("label, path, shown", [
    ("Model Info...", ("Tools",), ("messagebox", "showinfo", (
        "Model Info", "No model loaded. Open a .klvr file first."))),
    ("WGPU Adapter...", ("Tools",), ("messagebox", "showwarning", (
        "WGPU Adapter", "No WGPU adapters were found."))),
    ("CUDA Device...", ("Tools",), ("messagebox", "showwarning", (
        "CUDA Device", "PyTorch CUDA is not available in this Python environment."))),
    ("Chunk Cache...", ("Tools",), ("simpledialog", "askinteger", None)),
])
def test_entries_before_anything_is_open(viewer, dialogs, label, path, shown):
    assert _menu(viewer, *path).entrycget(label, "state") == "normal"
    _invoke(viewer, label, *path)
    (module, name, args, kwargs), = dialogs.calls
    assert (module, name) == shown[:2] and (shown[2] is None or args == shown[2])
    assert windows(viewer.root) == []


def test_display_settings_before_anything_is_open(viewer, renders):
    _invoke(viewer, "Display Settings...", "Option", "Display")
    dialog = only_window(viewer.root)
    assert [c.get() for c in widgets(dialog, "TCombobox")] == ["Band 1"] * 3
    button(dialog, "Apply").invoke()
    assert viewer.bands_idx == [0] and len(renders) == 1


@pytest.fixture
def opened(viewer, viewer_tiled_klvr):
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.load_model(viewer_tiled_klvr)
    assert viewer.is_loaded
    return viewer


def test_model_info_of_the_open_container(opened, dialogs):
    _invoke(opened, "Model Info...", "Tools")
    dialog = only_window(opened.root)
    (tree,) = widgets(dialog, "Treeview")
    assert [r[0] for r in tree_rows(tree)] == ["B1", "B2", "B3"]
    summary = [w.cget("text") for w in widgets(widgets(dialog, "Labelframe")[0], "Label")]
    assert summary[:2] == ["File:", "tiled.klvr"] and "CRS:" in summary
    assert dialogs.calls == []


def test_display_apply_redraws_the_canvas(opened, dialogs):
    import numpy as np

    before = np.asarray(opened.cached_pil_img).copy()
    _invoke(opened, "Display Settings...", "Option", "Display")
    dialog = only_window(opened.root)
    for combo, pick in zip(widgets(dialog, "TCombobox"), (2, 1, 0)):
        combo.current(pick)
    with contextlib.redirect_stdout(io.StringIO()):
        button(dialog, "Apply").invoke()
    assert opened.bands_idx == [2, 1, 0] and windows(opened.root) == []
    after = np.asarray(opened.cached_pil_img)
    assert after.shape == before.shape and not np.array_equal(after, before)
    assert dialogs.calls == []


def test_chunk_cache_limit_reaches_the_open_dataset(opened, dialogs):
    ds = opened.reader._ds
    with contextlib.redirect_stdout(io.StringIO()):
        for when in opened.obs_datetimes[1:]:  # later dates are decoded from the chunks
            opened.time_slider.set(when.timestamp())
            opened.root.update()
    assert ds.chunk_reader_cache_info()["entries"] == 4
    dialogs.answer("simpledialog", "askinteger", 2)
    printed = _invoke(opened, "Chunk Cache...", "Tools")
    (args, kwargs), = dialogs.shown("simpledialog", "askinteger")
    assert "Currently resident: 4 model(s)" in args[1] and kwargs["initialvalue"] == 9
    assert printed.endswith("[viewer] chunk reader LRU cache changed to 2; released 2 resident "
                            "model(s)\n")
    assert opened.max_cached_chunk_readers == 2 and ds.chunk_reader_cache_info()["entries"] == 2

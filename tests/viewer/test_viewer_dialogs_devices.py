"""The WebGPU adapter and CUDA device dialogs on a real Tk root, and what their Apply and
Cancel change: real paths where this machine has them (no adapters, PyTorch without CUDA, no
tiny-cuda-nn), stand-ins for the engine's adapter listing, for `torch` in the viewer module and
for `tinycudann`."""

import json
import sys
import types
from types import SimpleNamespace

import pytest

from viewer_dialogs_cases import (Boxes, Calls, bare_viewer, button, column, is_modal_over,
                                  only_window, tree_rows, widgets, windows)
import klvrkit
from klvrkit.reader import inferbridge
from klvrkit.viewer import interactive


@pytest.fixture
def boxes(monkeypatch):
    found = Boxes()
    monkeypatch.setattr(interactive, "messagebox", found, raising=False)
    return found


@pytest.fixture
def fresh_choice(monkeypatch):
    monkeypatch.setattr(inferbridge, "_adapter_choice", None)


def _adapter(i, preferred=False, **kw):
    return dict({"index": i, "backend": "Vulkan", "name": f"GPU {i}", "device_type": "Discrete",
                 "max_storage_buffers_per_shader_stage": 8 + i, "preferred": preferred}, **kw)


@pytest.fixture
def adapters(monkeypatch, fresh_choice):
    """Puts a listing of these adapter records in the engine's place."""
    def use(records):
        engine = SimpleNamespace(wgpu_adapters_json=lambda: json.dumps(records))
        monkeypatch.setattr(inferbridge, "_native", engine)
        monkeypatch.setattr(inferbridge, "HAS_NATIVE", True)
        return records
    return use


# ---- WebGPU adapter --------------------------------------------------------------------------

def test_this_machine_has_no_adapter(tk_root, boxes, fresh_choice):
    bare_viewer(tk_root).show_wgpu_adapter_dialog()
    assert boxes.calls == [("showwarning", ("WGPU Adapter", "No WGPU adapters were found."), {})]
    assert windows(tk_root) == []


@pytest.mark.parametrize("listing, call", [
    (Calls(RuntimeError("engine gone")), ("showerror", ("WGPU Adapter", "engine gone"), {})),
    (Calls(None), ("showwarning", ("WGPU Adapter", "No WGPU adapters were found."), {})),
])
def test_listing_failures_open_no_window(tk_root, boxes, monkeypatch, listing, call):
    monkeypatch.setattr(klvrkit, "list_wgpu_adapters", listing)
    viewer = bare_viewer(tk_root)
    viewer.show_wgpu_adapter_dialog()
    assert boxes.calls == [call] and windows(tk_root) == []
    assert viewer.mode_var.get() == "native_cpu"


def _open_adapters(tk_root, **state):
    viewer = bare_viewer(tk_root, **state)
    viewer.show_wgpu_adapter_dialog()
    dialog = only_window(tk_root)
    (combo,) = widgets(dialog, "TCombobox")
    (tree,) = widgets(dialog, "Treeview")
    return viewer, dialog, combo, tree


@pytest.mark.parametrize("n, height", [(1, 4), (6, 6), (9, 8)])
def test_adapter_window(tk_root, boxes, adapters, n, height):
    records = adapters([_adapter(i, preferred=i == 2) for i in range(n - 1)] + [{"index": n - 1}])
    _, dialog, combo, tree = _open_adapters(tk_root)
    assert dialog.title() == "WGPU Adapter" and dialog.wm_geometry().startswith("980x420")
    assert dialog.minsize() == (760, 360) and is_modal_over(dialog, tk_root)
    labels = [f"[{i}] Vulkan: GPU {i} (Discrete)" + (" [preferred]" if i == 2 else "")
              for i in range(n - 1)] + [f"[{n - 1}] :  ()"]
    assert list(combo.cget("values")) == labels
    assert str(combo.cget("state")) == "readonly" and int(combo.cget("width")) == 86
    assert combo.get() == labels[2 if n > 2 else 0]
    assert int(tree.cget("height")) == height and tree.selection() == ()
    assert tree_rows(tree) == [
        (str(i), "Vulkan", "Discrete", str(8 + i), f"GPU {i}" + (" [preferred]" if i == 2 else ""))
        for i in range(n - 1)] + [(str(n - 1), "", "", "", "")]
    got = [column(tree, k) for k in tree.cget("columns")]
    assert got[-1]["width"] >= 520
    got[-1]["width"] = 520
    assert got == [
        {"heading": "Index", "width": 70, "minwidth": 60, "anchor": "center", "stretch": False},
        {"heading": "Backend", "width": 130, "minwidth": 100, "anchor": "w", "stretch": False},
        {"heading": "Type", "width": 150, "minwidth": 120, "anchor": "w", "stretch": False},
        {"heading": "Storage Buffers", "width": 150, "minwidth": 130, "anchor": "e",
         "stretch": False},
        {"heading": "Name", "width": 520, "minwidth": 320, "anchor": "w", "stretch": True},
    ]
    assert sorted(str(b.cget("orient")) for b in widgets(dialog, "TScrollbar")) == [
        "horizontal", "vertical"]
    apply_, cancel = button(dialog, "Apply"), button(dialog, "Cancel")
    assert cancel.winfo_x() < apply_.winfo_x()
    if n == 9:  # the ninth row scrolls into view
        tree.yview_moveto(1.0)
        tk_root.update_idletasks()
        assert tree.bbox(tree.get_children("")[-1]) != ""
    assert len(records) == n


@pytest.mark.parametrize("chosen, want", [(None, 2), (1, 1), (3, 3)])
def test_preselection_follows_the_package_choice(tk_root, boxes, adapters, chosen, want):
    adapters([_adapter(i, preferred=i in (2, 4)) for i in range(5)])
    if chosen is not None:
        klvrkit.set_wgpu_adapter_index(chosen)
    _, _, combo, _ = _open_adapters(tk_root)
    assert combo.get().startswith(f"[{want}] ")


@pytest.mark.parametrize("loaded, before", [(False, "native_cpu"), (True, "native_cuda"),
                                            (True, "native_wgpu")])
def test_apply_stores_the_choice_and_switches_the_mode(tk_root, boxes, adapters, loaded,
                                                       before):
    adapters([_adapter(i) for i in range(3)])
    viewer, dialog, combo, _ = _open_adapters(tk_root, is_loaded=loaded)
    viewer.mode_var.set(before)
    combo.current(2)
    button(dialog, "Apply").invoke()
    assert klvrkit.get_wgpu_adapter_index() == 2 and klvrkit.get_wgpu_adapter() == "Vulkan: GPU 2"
    assert viewer.mode_var.get() == "native_wgpu" and windows(tk_root) == []
    info = ("showinfo", ("WGPU Adapter", "Adapter preference saved. Restart the viewer to switch "
                         "an already initialized WGPU device."), {})
    assert boxes.calls == ([info] if loaded else [])


def test_cancel_changes_nothing(tk_root, boxes, adapters):
    adapters([_adapter(i) for i in range(3)])
    viewer, dialog, combo, _ = _open_adapters(tk_root, is_loaded=True)
    combo.current(1)
    button(dialog, "Cancel").invoke()
    assert klvrkit.get_wgpu_adapter_index() is None and viewer.mode_var.get() == "native_cpu"
    assert boxes.calls == [] and windows(tk_root) == []


def test_a_refused_index_leaves_the_dialog_open(tk_root, boxes, adapters, monkeypatch):
    adapters([_adapter(0), _adapter(1)])
    viewer, dialog, _, _ = _open_adapters(tk_root)
    errors = Calls()
    monkeypatch.setattr(tk_root, "report_callback_exception", errors)
    widgets(dialog, "TCombobox")[0].current(1)
    adapters([_adapter(0)])  # the second adapter went away after the listing
    button(dialog, "Apply").invoke()
    assert [type(e[0][1]) for e in errors] == [ValueError]
    assert viewer.mode_var.get() == "native_cpu" and windows(tk_root) == [dialog]


# ---- CUDA device -----------------------------------------------------------------------------

def _props(name, gib, major, minor):
    return SimpleNamespace(name=name, total_memory=int(gib * 2 ** 30), major=major, minor=minor)


class _Torch:
    """Stands in for PyTorch's CUDA queries; `set_device` recorded."""

    def __init__(self, devices, current=0, available=True):
        self.set_device = Calls()
        self.counted = Calls(len(devices))
        self.cuda = SimpleNamespace(
            is_available=lambda: available, device_count=self.counted,
            get_device_properties=lambda i: devices[i], current_device=lambda: current,
            set_device=self.set_device)


@pytest.fixture
def tcnn(monkeypatch):
    monkeypatch.setitem(sys.modules, "tinycudann", types.ModuleType("tinycudann"))


TWO = [_props("RTX", 24, 8, 6), _props("RTX", 24, 8, 6)]


def test_this_machine_has_no_cuda(tk_root, boxes):
    bare_viewer(tk_root).show_cuda_device_dialog()
    assert boxes.calls == [("showwarning", (
        "CUDA Device", "PyTorch CUDA is not available in this Python environment."), {})]
    assert windows(tk_root) == []


@pytest.mark.parametrize("torch, call", [
    (None, ("showerror", ("CUDA Device", "PyTorch is not installed. tcnn_cuda requires a "
                          "user-installed PyTorch CUDA and tiny-cuda-nn environment."), {})),
    (_Torch(TWO, available=False), ("showwarning", (
        "CUDA Device", "PyTorch CUDA is not available in this Python environment."), {})),
    (_Torch([]), ("showwarning", ("CUDA Device", "No CUDA devices were found."), {})),
])
def test_missing_cuda_opens_no_window(tk_root, boxes, monkeypatch, torch, call):
    monkeypatch.setattr(interactive, "torch", torch, raising=False)
    bare_viewer(tk_root).show_cuda_device_dialog()
    assert boxes.calls == [call] and windows(tk_root) == []
    if torch is not None and call[1][1].startswith("PyTorch CUDA"):
        assert torch.counted == []  # not counted without CUDA


def _open_cuda(tk_root, monkeypatch, torch, **state):
    monkeypatch.setattr(interactive, "torch", torch, raising=False)
    viewer = bare_viewer(tk_root, **state)
    viewer.show_cuda_device_dialog()
    dialog = only_window(tk_root)
    return viewer, dialog, widgets(dialog, "TCombobox")[0], widgets(dialog, "Treeview")[0]


def test_cuda_window(tk_root, boxes, monkeypatch):
    torch = _Torch([_props("RTX", 24, 8, 6), _props("RTX", 24, 8, 6), _props("A", 11.9994, 12, 0),
                    _props("B", 1.25, 7, 5)], current=1)
    _, dialog, combo, tree = _open_cuda(tk_root, monkeypatch, torch)
    assert dialog.title() == "CUDA Device" and dialog.wm_geometry().startswith("760x360")
    assert dialog.minsize() == (620, 300) and is_modal_over(dialog, tk_root)
    labels = ["[0] RTX (24.0 GB)", "[1] RTX (24.0 GB)", "[2] A (12.0 GB)", "[3] B (1.2 GB)"]
    assert list(combo.cget("values")) == labels and combo.get() == labels[1]
    assert str(combo.cget("state")) == "readonly" and int(combo.cget("width")) == 72
    assert tree_rows(tree) == [("0", "RTX", "24.0 GB", "8.6"), ("1", "RTX", "24.0 GB", "8.6"),
                               ("2", "A", "12.0 GB", "12.0"), ("3", "B", "1.2 GB", "7.5")]
    assert int(tree.cget("height")) == 8 and tree.selection() == ()
    got = [column(tree, k) for k in tree.cget("columns")]
    assert got[1]["width"] >= 360
    got[1]["width"] = 360
    assert [(c["heading"], c["width"], c["anchor"], c["stretch"]) for c in got] == [
        ("Index", 70, "center", False), ("Name", 360, "w", True), ("Memory", 110, "e", False),
        ("Compute Capability", 150, "center", False)]
    assert widgets(dialog, "TScrollbar") == []
    assert button(dialog, "Cancel").winfo_x() < button(dialog, "Apply").winfo_x()


def test_without_tiny_cuda_nn_apply_changes_nothing(tk_root, boxes, monkeypatch):
    torch = _Torch(TWO)
    viewer, dialog, combo, _ = _open_cuda(tk_root, monkeypatch, torch, is_loaded=True)
    combo.current(1)
    button(dialog, "Apply").invoke()
    assert boxes.calls == [("showerror", (
        "CUDA Device", "tiny-cuda-nn is not installed in this Python environment."), {})]
    assert torch.set_device == [] and viewer.mode_var.get() == "native_cpu"
    assert windows(tk_root) == [dialog]


@pytest.mark.parametrize("loaded, choice", [(False, 0), (True, 1)])
def test_apply_makes_the_device_current(tk_root, boxes, monkeypatch, tcnn, loaded, choice):
    torch = _Torch(TWO, current=0)
    viewer, dialog, combo, _ = _open_cuda(tk_root, monkeypatch, torch, is_loaded=loaded)
    combo.current(choice)
    button(dialog, "Apply").invoke()
    assert torch.set_device == [((choice,), {})] and viewer.mode_var.get() == "tcnn_cuda"
    info = ("showinfo", ("CUDA Device", "CUDA device selected. Reopen the .klvr file to use "
                         "tcnn_cuda on this device."), {})
    assert boxes.calls == ([info] if loaded else []) and windows(tk_root) == []


def test_cuda_cancel_and_reopening_ask_afresh(tk_root, boxes, monkeypatch, tcnn):
    torch = _Torch(TWO)
    viewer, dialog, _, _ = _open_cuda(tk_root, monkeypatch, torch)
    button(dialog, "Cancel").invoke()
    assert torch.set_device == [] and viewer.mode_var.get() == "native_cpu"
    viewer.show_cuda_device_dialog()
    assert len(torch.counted) == 2 and len(windows(tk_root)) == 1

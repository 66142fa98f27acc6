"""The viewer's construction and its main window on a real Tk root: state after construction,
the environment limits, the menus (order, kinds, shared variables, Mode availability), the
toolbar and the time bar."""

import sys
import tkinter
from tkinter import ttk

import pytest

from klvrkit.viewer import interactive
from viewer_shell_harness import all_widgets, entries, entry_index, menu_at


MENUS = [
    ((), [("cascade", "File"), ("cascade", "Option"), ("cascade", "Tools")]),
    (("File",), [("command", "Open Model..."), ("command", "Load Mask (Optional)..."),
                 ("separator", None), ("command", "Save Current View as TIF (Visual)..."),
                 ("separator", None), ("command", "Export Current Frame (Raw Data)..."),
                 ("command", "Export Time Series (Raw Data)..."), ("separator", None),
                 ("command", "Export GIF Animation..."), ("separator", None),
                 ("command", "Exit")]),
    (("Option",), [("cascade", "Display"), ("cascade", "TimeSeries"), ("cascade", "Mode")]),
    (("Option", "Display"), [("command", "Display Settings..."), ("separator", None),
                             ("checkbutton", "Show Colorbar"), ("checkbutton", "Apply Mask"),
                             ("cascade", "Contrast Stretch (RGB)")]),
    (("Option", "Display", "Contrast Stretch (RGB)"),
     [("radiobutton", m) for m in ["None", "Linear", "Linear 1%", "Linear 2%", "Linear 5%",
                                   "Optimized Linear"]]),
    (("Option", "TimeSeries"), [("command", "TimeSeries Settings..."), ("separator", None),
                                ("checkbutton", "Show Current Time Line")]),
    (("Option", "Mode"), [("radiobutton", m) for m in ["native_wgpu", "native_cuda",
                                                        "native_cpu", "tcnn_cuda"]]),
    (("Tools",), [("command", "WGPU Adapter..."), ("command", "CUDA Device..."),
                  ("command", "Chunk Cache..."), ("separator", None),
                  ("command", "Model Info...")]),
]


@pytest.mark.parametrize("path, expected", MENUS)
def test_menu_entries_in_order(viewer, path, expected):
    menu = menu_at(viewer, *path)
    assert entries(menu) == expected
    if path:
        assert int(menu.cget("tearoff")) == 0
        assert viewer.root.tk.splitlist(menu.cget("font"))[:2] in (("Arial", "12"),)


COMMANDS = [
    (("File",), "Open Model...", "load_model", ()),
    (("File",), "Load Mask (Optional)...", "load_mask", ()),
    (("File",), "Save Current View as TIF (Visual)...", "save_current_view_as_tif", ()),
    (("File",), "Export Current Frame (Raw Data)...", "save_current_frame_raw", ()),
    (("File",), "Export Time Series (Raw Data)...", "save_time_series_raw", ()),
    (("File",), "Export GIF Animation...", "export_gif_animation", ()),
    (("Option", "Display"), "Display Settings...", "show_display_settings_dialog", ()),
    (("Option", "Display"), "Apply Mask", "_on_apply_mask_changed", ()),
    (("Option", "Display", "Contrast Stretch (RGB)"), "Linear 5%", "_on_stretch_changed", ()),
    (("Option", "TimeSeries"), "TimeSeries Settings...", "show_timeseries_settings_dialog", ()),
    (("Tools",), "WGPU Adapter...", "show_wgpu_adapter_dialog", ()),
    (("Tools",), "CUDA Device...", "show_cuda_device_dialog", ()),
    (("Tools",), "Chunk Cache...", "show_chunk_cache_dialog", ()),
    (("Tools",), "Model Info...", "show_model_info_dialog", ()),
]


def record_calls(viewer, name):
    calls = []
    setattr(viewer, name, lambda *args: calls.append(args))
    return calls


@pytest.mark.parametrize("path, label, operation, args", COMMANDS)
def test_menu_entries_call_their_operations(viewer, path, label, operation, args):
    calls = record_calls(viewer, operation)
    menu = menu_at(viewer, *path)
    menu.invoke(entry_index(menu, label))
    assert calls == [args]


@pytest.mark.parametrize("text, operation, args", [
    ("📂 Open", "load_model", ()),
    ("✂ Select Region", "toggle_crop_mode", ()),
    ("⟳ Reset View", "reset_to_full_image", ()),
    ("📈 Time Series", "toggle_ts_mode", ()),
    ("Mask", "_on_apply_mask_changed", ()),
    ("< Prev Obs", "step_time", (-1,)),
    ("Next Obs >", "step_time", (1,)),
])
def test_buttons_call_their_operations(viewer, text, operation, args):
    calls = record_calls(viewer, operation)
    (button,) = [w for w in all_widgets(viewer.root) if isinstance(w, (ttk.Button,
                 ttk.Checkbutton)) and w.cget("text") == text]
    button.invoke()
    assert calls == [args]


def test_exit_ends_the_event_loop(viewer):
    menu = menu_at(viewer, "File")
    viewer.root.after(50, lambda: menu.invoke(entry_index(menu, "Exit")))
    timed_out = []

    def watchdog():
        # an error raised in a Tk callback is only printed and the loop runs on: end the loop
        # here and fail below
        timed_out.append(True)
        viewer.root.quit()

    watchdog_id = viewer.root.after(5000, watchdog)
    viewer.root.mainloop()
    viewer.root.after_cancel(watchdog_id)
    assert not timed_out, "Exit did not end the event loop within 5 s"


def test_toolbar_layout(viewer):
    root = viewer.root
    packed = root.pack_slaves()
    assert packed[1] is viewer.main_canvas and len(packed) == 3
    toolbar, _, control = packed
    assert int(toolbar.cget("bd")) == 1 and str(toolbar.cget("relief")) == "raised"
    kinds = []
    for w in toolbar.pack_slaves():
        if isinstance(w, ttk.Separator):
            kinds.append("|")
            info = w.pack_info()
            assert (str(w.cget("orient")), info["fill"], info["padx"], info["pady"]) == (
                "vertical", "y", 6, 4)
        elif isinstance(w, ttk.Combobox):
            kinds.append(f"combo{w.cget('width')}")
        else:
            kinds.append(w.cget("text"))
    assert kinds == ["📂 Open", "|", "✂ Select Region", "⟳ Reset View", "📈 Time Series", "|",
                     "Display:", "combo13", "|", "Mask", "Stretch:", "combo15"]
    assert viewer.crop_btn.cget("text") == "✂ Select Region"
    assert viewer.ts_btn.cget("text") == "📈 Time Series"
    assert str(viewer.main_canvas.cget("bg")) == "#202020"
    style = ttk.Style(viewer.root)
    for name in (".", "TButton", "TCombobox", "TRadiobutton"):
        assert viewer.root.tk.splitlist(style.lookup(name, "font")) == ("Arial", "12"), name
    # classic widgets made later take the option database's font
    probe = tkinter.Label(viewer.root)
    assert viewer.root.tk.splitlist(probe.cget("font")) == ("Arial", "12")
    assert viewer.time_slider.master.master is control


def test_time_bar_before_any_container(viewer):
    slider = viewer.time_slider
    assert (float(slider.cget("from")), float(slider.cget("to")), slider.get()) == (0.0, 1.0, 0.0)
    assert str(slider.cget("orient")) == "horizontal" and int(slider.cget("length")) == 400
    assert viewer.time_label.cget("text") == "Date: YYYY-MM-DD"
    assert viewer.root.tk.splitlist(viewer.time_label.cget("font")) == ("Arial", "14", "bold")
    assert isinstance(viewer.time_label, tkinter.Label)


def test_state_after_construction(viewer):
    v = viewer
    assert v.root.title() == "Kelvara Neural Earth Viewer"
    assert (v.is_loaded, v.H, v.W, v.C, v.meta, v.obs_datetimes, v.valid_dates_set) == (
        False, 0, 0, 0, {}, [], set())
    assert (v.stretch_mode.get(), v.display_mode.get(), v.apply_mask.get()) == (
        "Linear 2%", "RGB", True)
    assert (v.last_rendered_ts, v.current_dt, v.decoder_pool, v.loaded_path) == (0, None, None,
                                                                                  None)
    assert v.reader.model is None and v.device == "cpu" and v.mask_is_static is True
    assert (v.ts_band_var.get(), v.res_var.get(), v.smooth_method.get()) == ("ALL", "0", "None")
    assert v.show_colorbar.get() and v.show_current_time_on_ts.get()
    assert v._STRETCH_MODES == ["None", "Linear", "Linear 1%", "Linear 2%", "Linear 5%",
                                "Optimized Linear"]
    assert v._STRETCH_PCTS == {"Linear": 0.0, "Linear 1%": 1.0, "Linear 2%": 2.0,
                               "Linear 5%": 5.0}
    assert v.max_render_dim == 1600 and (v.img_scale, v.img_offset_x, v.img_offset_y) == (
        1.0, 0, 0)
    for name in ("bands_idx", "tk_image_ref", "canvas_image_id", "global_vmin", "global_vmax",
                 "cached_pil_img", "cropped_region", "crop_rect_id", "crop_start", "_overview",
                 "external_mask_bool"):
        assert getattr(v, name) is None, name
    assert not v.crop_mode and not v.ts_mode and v._cbar_cache == {}
    assert not hasattr(v, "_render_extent") and not hasattr(v, "_render_dims")


@pytest.mark.parametrize("mode, expected", [(None, "native_wgpu"), ("", "native_wgpu"),
                                            ("native_cpu", "native_cpu"),
                                            ("native_wgpu", "native_wgpu")])
def test_mode_of_a_new_viewer(make_viewer, mode, expected):
    v = make_viewer(mode=mode)
    assert v.mode_var.get() == expected == v.reader.mode


@pytest.mark.parametrize("mode", ["webgpu", "cpu"])
def test_unknown_mode_is_refused(make_viewer, mode):
    with pytest.raises(ValueError, match=f"Invalid mode '{mode}'. Choose from: native_wgpu, "
                                         "native_cpu, native_cuda, tcnn_cuda"):
        make_viewer(mode=mode)


LIMITS = [("KLVRKIT_VIEWER_MAX_CACHED_CHUNKS", "max_cached_chunk_readers"),
          ("KLVRKIT_VIEWER_WGPU_SLOTS", "max_wgpu_decoder_slots")]


@pytest.mark.parametrize("variable, attribute", LIMITS)
@pytest.mark.parametrize("text, expected", [(None, 9), ("0", 1), ("-3", 1), (" 12 ", 12),
                                            ("1", 1), ("40", 40)])
def test_environment_limits(make_viewer, monkeypatch, variable, attribute, text, expected):
    if text is None:
        monkeypatch.delenv(variable, raising=False)
    else:
        monkeypatch.setenv(variable, text)
    assert getattr(make_viewer(), attribute) == expected


@pytest.mark.parametrize("variable, attribute", LIMITS)
@pytest.mark.parametrize("text", ["", "abc", "1.5"])
def test_environment_limit_not_an_integer(make_viewer, monkeypatch, variable, attribute, text):
    monkeypatch.setenv(variable, text)
    with pytest.raises(ValueError, match="invalid literal for int"):
        make_viewer()


def test_own_root_is_configured_a_given_master_is_not(make_viewer, tk_root, monkeypatch):
    steps = []
    monkeypatch.setattr(interactive, "configure_root", lambda root: steps.append(root))
    monkeypatch.setattr(interactive, "enable_high_dpi", lambda: steps.append("dpi"))
    tk_root.geometry("300x200+5+5")
    tk_root.update_idletasks()
    given = make_viewer()
    assert given.root is tk_root and steps == ["dpi"]
    assert tk_root.title() == "Kelvara Neural Earth Viewer"
    tk_root.update_idletasks()
    assert tk_root.geometry() == "300x200+5+5"
    steps.clear()
    own = make_viewer(master=None)
    assert own.root is not tk_root and steps == ["dpi", own.root]
    assert own.root.title() == "Kelvara Neural Earth Viewer"


def test_own_root_is_sized_for_the_screen(make_viewer):
    v = make_viewer(master=None)
    v.root.update_idletasks()
    w, h = v.root.winfo_screenwidth(), v.root.winfo_screenheight()
    if (w, h) != (1920, 1080):
        pytest.skip(f"the session's display is {w} x {h}")
    assert v.root.minsize() == (960, 640)
    assert v.root.geometry().startswith("1689x885")


@pytest.mark.parametrize("native, states", [
    (True, ["normal", "normal", "normal", "normal"]),
    (False, ["disabled", "disabled", "disabled", "normal"]),
    ("fails", ["disabled", "disabled", "disabled", "normal"]),
])
def test_mode_entries_by_native_engine(make_viewer, monkeypatch, native, states):
    import klvrkit.reader.inferbridge as inferbridge

    if native == "fails":
        monkeypatch.setitem(sys.modules, "klvrkit.reader.inferbridge", None)
    else:
        monkeypatch.setattr(inferbridge, "HAS_NATIVE", native)
    v = make_viewer()
    menu = menu_at(v, "Option", "Mode")
    assert [str(menu.entrycget(i, "state")) for i in range(4)] == states
    # a disabled entry cannot be chosen; tcnn_cuda always can
    menu.invoke(0)
    assert v.mode_var.get() == ("native_wgpu" if native is True else "native_cpu")
    menu.invoke(3)
    assert v.mode_var.get() == "tcnn_cuda"


def test_choosing_a_mode_only_sets_the_variable(viewer, renders):
    menu = menu_at(viewer, "Option", "Mode")
    reader = viewer.reader
    menu.invoke(entry_index(menu, "native_wgpu"))
    assert viewer.mode_var.get() == "native_wgpu"
    assert viewer.reader is reader and viewer.reader.mode == "native_cpu" and renders == []


def test_mask_switch_is_shared_by_menu_and_toolbar(viewer):
    calls = record_calls(viewer, "_on_apply_mask_changed")
    menu = menu_at(viewer, "Option", "Display")
    (box,) = [w for w in all_widgets(viewer.root)
              if isinstance(w, ttk.Checkbutton) and w.cget("text") == "Mask"]
    box.invoke()
    assert viewer.apply_mask.get() is False and not box.instate(["selected"])
    menu.invoke(entry_index(menu, "Apply Mask"))
    assert viewer.apply_mask.get() is True and box.instate(["selected"])
    assert calls == [(), ()]


def test_stretch_is_shared_by_menu_and_combobox(viewer):
    calls = record_calls(viewer, "_on_stretch_changed")
    menu = menu_at(viewer, "Option", "Display", "Contrast Stretch (RGB)")
    menu.invoke(entry_index(menu, "Linear 5%"))
    assert viewer._stretch_combo.get() == "Linear 5%"
    viewer._stretch_combo.set("None")
    viewer._stretch_combo.event_generate("<<ComboboxSelected>>")
    assert viewer.stretch_mode.get() == "None"
    assert calls == [(), ()]
    assert str(viewer._stretch_combo.cget("state")) == "readonly"
    assert list(viewer._stretch_combo.cget("values")) == viewer._STRETCH_MODES


def test_checks_without_a_handler_only_flip_their_variable(viewer, renders):
    for path, label, var in [(("Option", "Display"), "Show Colorbar", viewer.show_colorbar),
                             (("Option", "TimeSeries"), "Show Current Time Line",
                              viewer.show_current_time_on_ts)]:
        menu = menu_at(viewer, *path)
        menu.invoke(entry_index(menu, label))
        assert var.get() is False
    assert renders == []


@pytest.mark.parametrize("label, mode", [("NDVI", "NDVI"), ("RGB", "RGB"), ("EVI", "RGB")])
def test_display_choice_before_loading(viewer, renders, label, mode):
    viewer.display_mode.set("NDVI" if mode == "RGB" else "RGB")
    combo = viewer._disp_combo
    assert combo.get() == "RGB" and list(combo.cget("values")) == ["RGB", "NDVI"]
    combo.set(label)
    combo.event_generate("<<ComboboxSelected>>")
    assert viewer.display_mode.get() == mode and renders == []


def test_display_combo_does_not_follow_the_variable(viewer):
    viewer.display_mode.set("NDVI")
    assert viewer._disp_combo.get() == "RGB"


def test_canvas_bindings_reach_their_handlers(viewer):
    seen = []
    for name in ("on_canvas_press", "on_canvas_drag", "on_canvas_release", "on_window_resize"):
        setattr(viewer, name, lambda e, name=name: seen.append(name))
    viewer.root.update()
    seen.clear()
    c = viewer.main_canvas
    c.event_generate("<Button-1>", x=5, y=5)
    c.event_generate("<B1-Motion>", x=8, y=8)
    c.event_generate("<ButtonRelease-1>", x=8, y=8)
    c.event_generate("<Configure>", width=300, height=200)
    assert seen == ["on_canvas_press", "on_canvas_drag", "on_canvas_release",
                    "on_window_resize"]


def test_before_loading_nothing_renders(viewer, renders):
    viewer.root.update()
    viewer.time_slider.set(0.7)
    viewer.time_slider.event_generate("<Button-1>", x=3, y=3)
    viewer.main_canvas.event_generate("<Configure>", width=320, height=240)
    viewer._on_stretch_changed()
    viewer._on_apply_mask_changed()
    viewer.step_time(1)
    viewer.root.update()
    assert renders == [] and viewer.time_label.cget("text") == "Date: YYYY-MM-DD"
    assert viewer.last_rendered_ts == 0


def test_canvas_fills_between_toolbar_and_time_bar(make_viewer):
    v = make_viewer(master=None)
    seen = []
    v.on_window_resize = lambda e: seen.append((e.width, e.height))
    v.root.geometry("1000x700+0+0")
    v.root.update()
    toolbar, canvas, control = v.root.pack_slaves()
    assert toolbar.winfo_y() < canvas.winfo_y() < control.winfo_y()
    assert canvas.winfo_width() == 1000
    v.root.geometry("1100x760+0+0")
    v.root.update()
    assert seen[-1] == (1100, canvas.winfo_height()) and canvas.winfo_height() > 0

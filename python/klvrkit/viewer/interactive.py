"""Interactive Viewer module for KLVR.

The desktop viewer: a single-threaded Tk application that opens a `.klvr` container as a
multi-chunk dataset behind the reader-shaped facade and shows its frames along a time slider.
Every decode runs synchronously inside the Tk event handlers.
"""

# Several names bound here serve the drawing, chart, export and dialog operations of the class.
import gc
import os
import sys
import tkinter as tk
import traceback
from pathlib import Path
from tkinter import filedialog, messagebox, simpledialog, ttk  # noqa: F401

import matplotlib  # noqa: F401
import matplotlib.dates as mdates  # noqa: F401
import matplotlib.pyplot as plt  # noqa: F401
import numpy as np  # noqa: F401
from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg  # noqa: F401

if not __package__:
    # run as a file: the checkout's own package must win over any installed copy
    _source_root = str(Path(__file__).resolve().parent.parent.parent)
    if _source_root in sys.path:
        sys.path.remove(_source_root)
    sys.path.insert(0, _source_root)

if not os.environ.get("GDAL_DATA"):
    # must happen before the raster library loads GDAL
    for _gdal_candidate in (Path(sys.prefix) / "Library" / "share" / "gdal",
                            Path(sys.prefix) / "share" / "gdal"):
        if (_gdal_candidate / "gdalvrt.xsd").is_file():
            os.environ["GDAL_DATA"] = str(_gdal_candidate)
            break

# the raster library and the package are bound only after the two adjustments above
import rasterio  # noqa: E402
from datetime import datetime, timedelta  # noqa: E402, F401
from PIL import Image, ImageDraw, ImageFont, ImageTk  # noqa: E402, F401
from rasterio.enums import Resampling  # noqa: E402

from klvrkit.reader.reader import KLVRReader  # noqa: E402
from klvrkit.utils.timeaid import normalize_time  # noqa: E402, F401
from klvrkit.viewer.dpi import configure_root, enable_high_dpi  # noqa: E402
from klvrkit.viewer.shellrules import mask_validity, step_index  # noqa: E402

try:
    import torch
except ImportError:
    torch = None

DEFAULT_MAX_CACHED_CHUNK_READERS = 9
DEFAULT_MAX_WGPU_DECODER_SLOTS = 9


def _naive_iso(s):
    """A date or date-time text as a date-time without time zone.

    A trailing "Z" or numeric offset is cut off, not applied: the rendering arithmetic mixes
    user-supplied dates with stored timestamps, and keeping all of them naive avoids comparing
    zone-aware values with naive ones.
    """
    if not isinstance(s, str):
        raise TypeError(f"s must be a str, got {type(s).__name__}: {s!r}")
    if "T" not in s and " " in s:
        s = s.replace(" ", "T", 1)
    if s.endswith("Z"):
        s = s[:-1]
    elif "+" in s[10:]:
        s = s[:s.index("+")]
    elif "-" in s[11:]:
        s = s[:s.rindex("-")]
    return datetime.fromisoformat(s).replace(tzinfo=None)


try:
    from scipy.signal import savgol_filter
except Exception:  # noqa: BLE001 - the chart smooths without it
    savgol_filter = None


def _viewer_default_mode():
    """Preferred decode backend for the native-only viewer."""
    return "native_wgpu"


def _display_device(reader_device):
    """Display work is NumPy/PIL based; keep the reported decode device only."""
    return reader_device if isinstance(reader_device, str) else str(reader_device)


def _env_limit(name, default):
    """max(1, the decimal integer in `name`); `default` only when the variable is unset."""
    text = os.environ.get(name)
    return max(1, int(text) if text is not None else default)


def _forced_redraw(viewer):
    """Draw the slider's unchanged position again, with stretch bounds computed afresh."""
    viewer.global_vmax = None
    viewer.global_vmin = None
    viewer.last_rendered_ts = -1.0
    viewer.on_slider_change(viewer.time_slider.get())


class KLVRInteractiveViewer:
    """Full-featured interactive viewer for KLVR compressed data."""

    def __init__(self, master=None, mode=None):
        enable_high_dpi()
        if master is None:
            self.root = tk.Tk()
            self.root.title("Kelvara Neural Earth Viewer")
            configure_root(self.root)
        else:
            self.root = master
            self.root.title("Kelvara Neural Earth Viewer")

        initial_mode = mode if mode else _viewer_default_mode()
        self.mode_var = tk.StringVar(master=self.root, value=initial_mode)
        self.reader = KLVRReader(mode=initial_mode)
        self.mode_var.set(self.reader.mode)
        self.device = _display_device(self.reader.device)
        self.loaded_path = None
        self.max_cached_chunk_readers = _env_limit("KLVRKIT_VIEWER_MAX_CACHED_CHUNKS",
                                                   DEFAULT_MAX_CACHED_CHUNK_READERS)
        self.max_wgpu_decoder_slots = _env_limit("KLVRKIT_VIEWER_WGPU_SLOTS",
                                                 DEFAULT_MAX_WGPU_DECODER_SLOTS)
        self.decoder_pool = None
        self.is_loaded = False

        self.meta = {}
        self.H, self.W, self.C = 0, 0, 0
        self.max_render_dim = 1600
        self.has_mask = False
        self.external_mask_bool = None
        self.apply_mask = tk.BooleanVar(master=self.root, value=True)
        self.mask_is_static = True
        self._overview = None

        self.obs_datetimes = []
        self.valid_dates_set = set()
        self.current_dt = None
        self.last_rendered_ts = 0

        self.display_mode = tk.StringVar(master=self.root, value="RGB")
        self.bands_idx = None
        self._STRETCH_MODES = ["None", "Linear", "Linear 1%", "Linear 2%", "Linear 5%",
                               "Optimized Linear"]
        self._STRETCH_PCTS = {"Linear": 0.0, "Linear 1%": 1.0, "Linear 2%": 2.0,
                              "Linear 5%": 5.0}
        self.stretch_mode = tk.StringVar(master=self.root, value="Linear 2%")
        self.global_vmin = None
        self.global_vmax = None
        self.show_colorbar = tk.BooleanVar(master=self.root, value=True)
        self._cbar_cache = {}
        self.cached_pil_img = None
        self.tk_image_ref = None
        self.canvas_image_id = None
        self.img_scale = 1.0
        self.img_offset_x = 0
        self.img_offset_y = 0

        self.crop_mode = False
        self.ts_mode = False
        self.crop_start = None
        self.crop_rect_id = None
        self.cropped_region = None

        self.ts_band_var = tk.StringVar(master=self.root, value="ALL")
        self.res_var = tk.StringVar(master=self.root, value="0")
        self.smooth_method = tk.StringVar(master=self.root, value="None")
        self.show_current_time_on_ts = tk.BooleanVar(master=self.root, value=True)

        self.setup_ui()

    def setup_ui(self):
        root = self.root
        # every command looks its handler up when it runs, so a handler replaced on the
        # instance later is the one that is called
        def call(name, *args):
            return lambda: getattr(self, name)(*args)

        BASE_FONT_SIZE = 12
        UI_FONT = ("Arial", BASE_FONT_SIZE)
        root.option_add("*Font", UI_FONT)
        style = ttk.Style(root)
        for name in (".", "TButton", "TCombobox", "TRadiobutton"):
            style.configure(name, font=UI_FONT)

        self.main_canvas = tk.Canvas(root, bg="#202020", highlightthickness=0)
        self.main_canvas.pack(side="top", fill="both", expand=True)

        menu_font = ("Arial", 12)
        menubar = tk.Menu(root)

        file_menu = tk.Menu(menubar, tearoff=0, font=menu_font)
        file_menu.add_command(label="Open Model...", command=call("load_model"))
        file_menu.add_command(label="Load Mask (Optional)...", command=call("load_mask"))
        file_menu.add_separator()
        file_menu.add_command(label="Save Current View as TIF (Visual)...",
                              command=call("save_current_view_as_tif"))
        file_menu.add_separator()
        file_menu.add_command(label="Export Current Frame (Raw Data)...",
                              command=call("save_current_frame_raw"))
        file_menu.add_command(label="Export Time Series (Raw Data)...",
                              command=call("save_time_series_raw"))
        file_menu.add_separator()
        file_menu.add_command(label="Export GIF Animation...",
                              command=call("export_gif_animation"))
        file_menu.add_separator()
        file_menu.add_command(label="Exit", command=root.quit)
        menubar.add_cascade(label="File", menu=file_menu)

        option_menu = tk.Menu(menubar, tearoff=0, font=menu_font)
        display_settings_menu = tk.Menu(option_menu, tearoff=0, font=menu_font)
        display_settings_menu.add_command(label="Display Settings...",
                                          command=call("show_display_settings_dialog"))
        display_settings_menu.add_separator()
        display_settings_menu.add_checkbutton(label="Show Colorbar", variable=self.show_colorbar,
                                              onvalue=True, offvalue=False)
        display_settings_menu.add_checkbutton(label="Apply Mask", variable=self.apply_mask,
                                              onvalue=True, offvalue=False,
                                              command=call("_on_apply_mask_changed"))
        stretch_menu = tk.Menu(display_settings_menu, tearoff=0, font=menu_font)
        for stretch in self._STRETCH_MODES:
            stretch_menu.add_radiobutton(label=stretch, variable=self.stretch_mode,
                                         value=stretch, command=call("_on_stretch_changed"))
        display_settings_menu.add_cascade(label="Contrast Stretch (RGB)", menu=stretch_menu)
        option_menu.add_cascade(label="Display", menu=display_settings_menu)

        ts_settings_menu = tk.Menu(option_menu, tearoff=0, font=menu_font)
        ts_settings_menu.add_command(label="TimeSeries Settings...",
                                     command=call("show_timeseries_settings_dialog"))
        ts_settings_menu.add_separator()
        ts_settings_menu.add_checkbutton(label="Show Current Time Line",
                                         variable=self.show_current_time_on_ts,
                                         onvalue=True, offvalue=False)
        option_menu.add_cascade(label="TimeSeries", menu=ts_settings_menu)

        try:
            from klvrkit.reader.inferbridge import HAS_NATIVE as _native_ok
            _native_ok = bool(_native_ok)
        except Exception:  # noqa: BLE001 - without the engine only tcnn_cuda is offered
            _native_ok = False
        native_state = "normal" if _native_ok else "disabled"
        mode_menu = tk.Menu(option_menu, tearoff=0, font=menu_font)
        for decode_mode in ("native_wgpu", "native_cuda", "native_cpu"):
            mode_menu.add_radiobutton(label=decode_mode, variable=self.mode_var,
                                      value=decode_mode, state=native_state)
        mode_menu.add_radiobutton(label="tcnn_cuda", variable=self.mode_var, value="tcnn_cuda",
                                  state="normal")
        option_menu.add_cascade(label="Mode", menu=mode_menu)
        menubar.add_cascade(label="Option", menu=option_menu)

        tools_menu = tk.Menu(menubar, tearoff=0, font=menu_font)
        tools_menu.add_command(label="WGPU Adapter...", command=call("show_wgpu_adapter_dialog"))
        tools_menu.add_command(label="CUDA Device...", command=call("show_cuda_device_dialog"))
        tools_menu.add_command(label="Chunk Cache...", command=call("show_chunk_cache_dialog"))
        tools_menu.add_separator()
        tools_menu.add_command(label="Model Info...", command=call("show_model_info_dialog"))
        menubar.add_cascade(label="Tools", menu=tools_menu)
        root.config(menu=menubar)

        toolbar = tk.Frame(root, bd=1, relief="raised")
        toolbar.pack(side="top", fill="x", before=self.main_canvas)

        def _tb_sep():
            ttk.Separator(toolbar, orient="vertical").pack(side="left", fill="y", padx=6,
                                                            pady=4)

        ttk.Button(toolbar, text="📂 Open", command=call("load_model")).pack(
            side="left", padx=3, pady=3)
        _tb_sep()
        self.crop_btn = ttk.Button(toolbar, text="✂ Select Region",
                                   command=call("toggle_crop_mode"))
        self.crop_btn.pack(side="left", padx=3)
        ttk.Button(toolbar, text="⟳ Reset View", command=call("reset_to_full_image")).pack(
            side="left", padx=3)
        self.ts_btn = ttk.Button(toolbar, text="📈 Time Series", command=call("toggle_ts_mode"))
        self.ts_btn.pack(side="left", padx=3)
        _tb_sep()

        ttk.Label(toolbar, text="Display:").pack(side="left", padx=(2, 3))
        self._disp_labels = {"RGB": "RGB", "NDVI": "NDVI"}
        self._disp_combo = ttk.Combobox(toolbar, state="readonly", width=13,
                                        values=list(self._disp_labels.keys()))
        self._disp_combo.set("RGB")
        self._disp_combo.pack(side="left", padx=3)

        def _on_disp(_e=None):
            self.display_mode.set(self._disp_labels.get(self._disp_combo.get(), "RGB"))
            if self.is_loaded:
                _forced_redraw(self)

        self._disp_combo.bind("<<ComboboxSelected>>", _on_disp)
        _tb_sep()

        ttk.Checkbutton(toolbar, text="Mask", variable=self.apply_mask,
                        command=call("_on_apply_mask_changed")).pack(side="left", padx=3)
        ttk.Label(toolbar, text="Stretch:").pack(side="left", padx=(2, 3))
        self._stretch_combo = ttk.Combobox(toolbar, state="readonly", width=15,
                                           textvariable=self.stretch_mode,
                                           values=self._STRETCH_MODES)
        self._stretch_combo.pack(side="left", padx=3)
        self._stretch_combo.bind("<<ComboboxSelected>>",
                                 lambda _e: self._on_stretch_changed())

        canvas = self.main_canvas
        canvas.bind("<Button-1>", lambda e: self.on_canvas_press(e))
        canvas.bind("<B1-Motion>", lambda e: self.on_canvas_drag(e))
        canvas.bind("<ButtonRelease-1>", lambda e: self.on_canvas_release(e))
        canvas.bind("<Configure>", lambda e: self.on_window_resize(e))

        control_frame = tk.Frame(root)
        control_frame.pack(side="bottom", fill="x", padx=10, pady=10)
        btn_frame = tk.Frame(control_frame)
        btn_frame.pack(side="top", fill="x", pady=5)
        self.time_label = tk.Label(btn_frame, text="Date: YYYY-MM-DD",
                                   font=("Arial", 14, "bold"))
        self.time_label.pack(side="left", padx=15)
        slider_frame = tk.Frame(control_frame)
        slider_frame.pack(side="top", fill="x", pady=5)
        self.time_slider = ttk.Scale(slider_frame, from_=0.0, to=1.0, orient="horizontal",
                                     length=400, command=lambda v: self.on_slider_change(v))
        self.time_slider.set(0)
        self.time_slider.pack(side="left", fill="x", expand=True)
        self.time_slider.bind("<Button-1>", lambda e: self.jump_to_click_slider(e))
        step_frame = tk.Frame(slider_frame)
        step_frame.pack(side="right", padx=5)
        ttk.Button(step_frame, text="< Prev Obs", command=call("step_time", -1)).pack(
            side="left")
        ttk.Button(step_frame, text="Next Obs >", command=call("step_time", 1)).pack(
            side="left")

    def jump_to_click_slider(self, event):
        width = self.time_slider.winfo_width()
        if width == 0:
            return
        fraction = min(max(float(event.x) / width, 0.0), 1.0)
        lo = float(self.time_slider.cget("from"))
        hi = float(self.time_slider.cget("to"))
        self.time_slider.set(lo + (hi - lo) * fraction)

    def on_window_resize(self, event):
        if self.is_loaded and self.current_dt is not None:
            self.render_image_fast()

    def _resolve_loadable_path(self, path):
        from klvrkit.format.container import Container

        with Container.open(path) as container:
            if len(container.manifest.chunks) > 1:
                return None
        return path

    def load_model(self, path=None):
        if not path:
            self.root.lift()
            self.root.focus_force()
            self.root.update()
            path = filedialog.askopenfilename(
                defaultextension=".klvr",
                filetypes=[("KLVR Container", "*.klvr"), ("All Files", "*.*")])
        if not path:
            return
        try:
            if self.is_loaded or getattr(self.reader, "model", None) is not None:
                print("Unloading previous model...")
                self._reset_app_state()
            mode = self.mode_var.get()
            from klvrkit.dataset.dataset import KLVRDataset
            from klvrkit.viewer.tilefacade import MultiChunkReaderShim

            pool = None
            if mode == "native_wgpu":
                from klvrkit.reader.inferbridge import NativeWgpuDecoderPool

                pool = NativeWgpuDecoderPool(max_slots=self.max_wgpu_decoder_slots)
            ds = KLVRDataset(path, mode=mode, max_cached_readers=self.max_cached_chunk_readers,
                             decoder_pool=pool)
            self.decoder_pool = pool
            self.reader = MultiChunkReaderShim(ds)
            self.mode_var.set(self.reader.mode)
            self.device = _display_device(self.reader.device)

            try:
                from klvrkit.overview import read_overview

                ov = read_overview(ds._container)
                self._overview = ov[0] if ov else None
                if self._overview is not None:
                    oh, ow = self._overview.shape[:2]
                    print(f"[viewer] overview {oh}x{ow} loaded - full-extent first paint is "
                          f"instant; zoom loads chunks on demand")
            except Exception:  # noqa: BLE001 - without an overview every paint decodes
                self._overview = None

            print(f"[viewer] opened native container: {len(ds.manifest.chunks)} chunks, "
                  f"{ds.shape[1]}x{ds.shape[2]} px")
            print(f"[viewer] chunk reader LRU cache: max {self.max_cached_chunk_readers} "
                  f"host-cached models")
            if pool is not None:
                print(f"[viewer] shared WGPU decoder pool: max {self.max_wgpu_decoder_slots} "
                      f"resident model slots")
            self.root.title(f"Kelvara Viewer - {os.path.basename(os.fspath(path))}")
            self.loaded_path = path

            self.meta, self.H, self.W, self.C = self._prepare_spatial_coords(self.reader)
            self.mask_is_static = True
            if self.reader.mask_vol is not None:
                self.mask_is_static = getattr(self.reader, "mask_is_static", True)
                self.has_mask = True
                kind = "Static" if self.mask_is_static else "Dynamic"
                print(f"Mask available (Type: {kind})")
                if self.apply_mask.get():
                    print("Apply Mask is ON — filtering pixels")
                else:
                    print("Apply Mask is OFF — using all pixels")
            else:
                self.has_mask = False

            if self.C >= 5:
                self.bands_idx = [0, 3, 2]
            elif self.C >= 3:
                self.bands_idx = [0, 1, 2]
            else:
                self.bands_idx = [0]
            dt = str(self.meta.get("dtype", "")).lower()
            is_display_referred = any(s in dt for s in ("uint8", "int8", "byte"))
            self.stretch_mode.set("None" if is_display_referred else "Linear 2%")
            self.global_vmax = None
            self.global_vmin = None

            timestamps_str = self.meta.get("timestamps", [])
            self.obs_datetimes = [_naive_iso(s) for s in timestamps_str]
            self.valid_dates_set = {d.strftime("%Y-%m-%d") for d in self.obs_datetimes}
            min_ts = self.obs_datetimes[0].timestamp()
            max_ts = self.obs_datetimes[-1].timestamp()
            self.time_slider.config(from_=min_ts, to=max_ts)
            self.time_slider.set(min_ts)
            self.is_loaded = True
            self.on_slider_change(min_ts)
        except Exception as e:  # noqa: BLE001 - the user sees every failure of an open
            traceback.print_exc()
            messagebox.showerror("Error", str(e))

    def _reset_app_state(self):
        self.is_loaded = False
        self.reader.reset()
        if self.decoder_pool is not None:
            self.decoder_pool.clear()
        self.decoder_pool = None
        self.meta = {}
        self.H, self.W, self.C = 0, 0, 0
        self.has_mask = False
        self.external_mask_bool = None
        self.tk_image_ref = None
        self.canvas_image_id = None
        self.global_vmax = None
        self.global_vmin = None
        self.cached_pil_img = None
        self.cropped_region = None
        self.crop_mode = False
        if self.crop_rect_id is not None:
            self.main_canvas.delete(self.crop_rect_id)
            self.crop_rect_id = None
        self._sync_crop_btn()
        self.main_canvas.delete("all")
        self.obs_datetimes = []
        self.valid_dates_set = set()
        self.last_rendered_ts = -1.0
        # the released chunk readers hold host and device memory: return it now
        gc.collect()

    def _prepare_spatial_coords(self, reader: KLVRReader):
        meta = reader.dataset_meta
        if meta is None:
            raise RuntimeError("No dataset metadata available.")
        _, H, W, C = meta["shape"]
        return meta, H, W, C

    def _stretch_sample(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_stretch_sample: frame rendering is not built yet")

    def _compute_stretch_bounds(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_compute_stretch_bounds: frame rendering is not built yet")

    def _on_stretch_changed(self):
        """Re-render when the RGB contrast stretch mode changes."""
        if self.is_loaded:
            _forced_redraw(self)

    def _on_apply_mask_changed(self):
        if self.is_loaded:
            _forced_redraw(self)

    def load_mask(self):
        if not self.is_loaded:
            return
        path = filedialog.askopenfilename(filetypes=[("GeoTIFF", "*.tif;*.tiff")])
        if not path:
            return
        try:
            with rasterio.open(path) as src:
                values = src.read(1, out_shape=(self.H, self.W),
                                  resampling=Resampling.nearest)
                nodata = src.nodata
            self.external_mask_bool = mask_validity(values, nodata)
            self.has_mask = True
            self.last_rendered_ts = -1.0
            self.on_slider_change(self.time_slider.get())
            print(f"External Mask Loaded: {path}")
        except Exception as e:  # noqa: BLE001 - a bad mask file must not end the session
            messagebox.showerror("Mask Error", str(e))

    def step_time(self, step_dir):
        if not self.is_loaded or not self.obs_datetimes:
            return
        times = [d.timestamp() for d in self.obs_datetimes]
        current = self.time_slider.get()
        new_idx = step_index(times, current, step_dir)
        target = times[new_idx]
        if target == current:
            return
        self.time_slider.set(target)
        print(f"Jump to Frame {new_idx + 1}/{len(times)}: "
              f"{self.obs_datetimes[new_idx].isoformat(sep=' ')}")

    def on_slider_change(self, val):
        if not self.is_loaded:
            return
        ts = float(val)
        if abs(ts - self.last_rendered_ts) < 10.0:
            return
        self.last_rendered_ts = ts
        self.current_dt = datetime.fromtimestamp(ts)
        date_text = self.current_dt.strftime("%Y-%m-%d")
        color = "blue" if date_text in self.valid_dates_set else "black"
        self.time_label.config(text=f"Date: {date_text}", fg=color)
        self.render_image_fast()

    def render_image_fast(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("render_image_fast: frame rendering is not built yet")

    def _sync_crop_btn(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_sync_crop_btn: frame rendering is not built yet")

    def toggle_crop_mode(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("toggle_crop_mode: frame rendering is not built yet")

    def toggle_ts_mode(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("toggle_ts_mode: frame rendering is not built yet")

    def on_canvas_press(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("on_canvas_press: frame rendering is not built yet")

    def on_canvas_drag(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("on_canvas_drag: frame rendering is not built yet")

    def on_canvas_release(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("on_canvas_release: frame rendering is not built yet")

    def display_cropped_image(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("display_cropped_image: frame rendering is not built yet")

    def reset_to_full_image(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("reset_to_full_image: frame rendering is not built yet")

    def on_click_canvas(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("on_click_canvas: frame rendering is not built yet")

    def popup_trend_window(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("popup_trend_window: the pixel chart is not built yet")

    def _query_pixel_series(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("_query_pixel_series: the pixel chart is not built yet")

    def _render_composite_image(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_render_composite_image: frame rendering is not built yet")

    def _render_without_colorbar(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_render_without_colorbar: frame rendering is not built yet")

    def _render_with_colorbar(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_render_with_colorbar: frame rendering is not built yet")

    def _get_cached_colorbar(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_get_cached_colorbar: frame rendering is not built yet")

    def _get_data_range(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_get_data_range: frame rendering is not built yet")

    def save_current_view_as_tif(self, *args, **kwargs):
        # export: not built yet
        raise NotImplementedError("save_current_view_as_tif: exports is not built yet")

    def _generate_raw_data_for_t(self, *args, **kwargs):
        # export: not built yet
        raise NotImplementedError("_generate_raw_data_for_t: exports is not built yet")

    def save_current_frame_raw(self, *args, **kwargs):
        # export: not built yet
        raise NotImplementedError("save_current_frame_raw: exports is not built yet")

    def save_time_series_raw(self, *args, **kwargs):
        # export: not built yet
        raise NotImplementedError("save_time_series_raw: exports is not built yet")

    def export_gif_animation(self, *args, **kwargs):
        # export: not built yet
        raise NotImplementedError("export_gif_animation: exports is not built yet")

    def run(self):
        self.root.mainloop()

    def _gather_model_info(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("_gather_model_info: the dialogs is not built yet")

    def show_model_info_dialog(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("show_model_info_dialog: the dialogs is not built yet")

    def show_wgpu_adapter_dialog(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("show_wgpu_adapter_dialog: the dialogs is not built yet")

    def show_cuda_device_dialog(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("show_cuda_device_dialog: the dialogs is not built yet")

    def show_chunk_cache_dialog(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("show_chunk_cache_dialog: the dialogs is not built yet")

    def show_display_settings_dialog(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("show_display_settings_dialog: the dialogs is not built yet")

    def apply_display_settings(self, *args, **kwargs):
        # dialogs: not built yet
        raise NotImplementedError("apply_display_settings: the dialogs is not built yet")

    def show_timeseries_settings_dialog(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("show_timeseries_settings_dialog: the pixel chart is not built yet")



def start_viewer():
    """Start the interactive viewer."""
    viewer = KLVRInteractiveViewer()
    viewer.root.mainloop()


if __name__ == "__main__":
    start_viewer()

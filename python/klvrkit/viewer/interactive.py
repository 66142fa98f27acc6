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

    def _stretch_sample(self, pixels):
        """Band values of the sampled pixels that are real observations (finite, not all 0)."""
        from klvrkit.viewer.render import stretch_sample

        return stretch_sample(pixels)

    def _compute_stretch_bounds(self, sample):
        """(vmin, vmax) of the current stretch mode over a non-empty sample."""
        from klvrkit.viewer.render import stretch_bounds

        return stretch_bounds(sample, self.stretch_mode.get(), self._STRETCH_PCTS)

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

    def render_image_fast(self):
        """Decode the current date on the sampling grid of the shown region (observation 0's
        whole view from the overview), turn it into a picture and show it."""
        if not self.is_loaded:
            return
        from klvrkit.viewer import render as R

        mode = self.display_mode.get() if hasattr(self, "display_mode") else "RGB"
        meta = self.reader.dataset_meta
        start = _naive_iso(meta["global_start_date"])
        end = _naive_iso(meta["global_end_date"])
        t_norm = normalize_time(self.current_dt, start, end)
        t_idx = R.nearest_observation(self.obs_datetimes, self.current_dt)
        use_overview = (self._overview is not None and not self.cropped_region and t_idx == 0)
        use_mask = bool(self.apply_mask.get()) and bool(self.has_mask)
        extent = R.render_region(self.cropped_region, self.W, self.H)
        render_W, render_H = R.grid_dims(extent, self.max_render_dim)
        left, top, right, bottom = extent
        row_idx_np = R.grid_indices(top, bottom, render_H)
        col_idx_np = R.grid_indices(left, right, render_W)
        external = self.external_mask_bool
        nodata_dec = None
        # the user's own mask hides pixels in the overview paint as well
        if use_mask and external is not None:
            nodata_dec = R.external_nodata(external, row_idx_np, col_idx_np)
        if use_overview:
            decimated_np = R.overview_grid(self._overview, render_H, render_W)
        else:
            decimated_np = self.reader.render_decimated_window(
                t_norm=t_norm, t_idx=t_idx, row_idx_np=row_idx_np, col_idx_np=col_idx_np,
                apply_mask=use_mask and external is None,
                add_residuals=self.reader.has_residuals)
            if use_mask and external is None:
                nodata_dec = R.nonfinite_cells(decimated_np)
        pil_img = self._render_composite_image(decimated_np, mode, nodata_dec, render_H, render_W)
        # recorded with the picture, so a failed render never maps picks through its region
        self._render_extent = extent
        self._render_dims = (render_W, render_H)
        self.cached_pil_img = pil_img
        self.display_cropped_image(pil_img)

    def _sync_crop_btn(self):
        """Crop button caption from `crop_mode`."""
        self.crop_btn.config(text="✂ Stop Selecting" if self.crop_mode else "✂ Select Region")

    def toggle_crop_mode(self):
        """Arm or disarm region selection; disarming removes a leftover selection rectangle."""
        self.crop_mode = not self.crop_mode
        self._sync_crop_btn()
        if not self.crop_mode and self.crop_rect_id:
            self.main_canvas.delete(self.crop_rect_id)
            self.crop_rect_id = None

    def toggle_ts_mode(self):
        """Enter or leave pixel picking; entering ends region selection and disables its
        button until the mode ends."""
        self.ts_mode = not self.ts_mode
        if self.ts_mode:
            if self.crop_mode:
                self.crop_mode = False
                if self.crop_rect_id:
                    self.main_canvas.delete(self.crop_rect_id)
                    self.crop_rect_id = None
                self._sync_crop_btn()
            self.main_canvas.config(cursor="crosshair")
            self.ts_btn.config(text="📈 Exit Time Series")
            if hasattr(self, "crop_btn"):
                self.crop_btn.config(state="disabled")
        else:
            self.main_canvas.config(cursor="")
            self.ts_btn.config(text="📈 Time Series")
            if hasattr(self, "crop_btn"):
                self.crop_btn.config(state="normal")

    def on_canvas_press(self, event):
        """Start a selection in crop mode, else pick a pixel in time-series mode."""
        if self.crop_mode:
            self.crop_start = (event.x, event.y)
        elif self.ts_mode:
            self.on_click_canvas(event)

    def on_canvas_drag(self, event):
        """Redraw the selection rectangle from the press point to the pointer."""
        if not (self.crop_mode and self.crop_start):
            return
        if self.crop_rect_id:
            self.main_canvas.delete(self.crop_rect_id)
        x0, y0 = self.crop_start
        self.crop_rect_id = self.main_canvas.create_rectangle(
            x0, y0, event.x, event.y, outline="yellow", width=2)

    def on_canvas_release(self, event):
        """Map the selection to frame pixels through the last display and render, and show
        that window."""
        if not (self.crop_mode and self.crop_start):
            return
        from klvrkit.viewer import render as R

        rect = R.canvas_rect(self.crop_start, (event.x, event.y))
        left, top, right, bottom = rect
        if right - left < R.MIN_SELECTION or bottom - top < R.MIN_SELECTION:
            return
        if self.cached_pil_img is None or not hasattr(self, "_render_extent"):
            return
        region = R.crop_region(rect, self.img_scale, self.img_offset_x, self.img_offset_y,
                               self._render_extent, self._render_dims, self.W, self.H)
        if region is None:
            print("Invalid crop region.")
            return
        self.cropped_region = region
        self.render_image_fast()
        if self.crop_rect_id:
            self.main_canvas.delete(self.crop_rect_id)
            self.crop_rect_id = None

    def display_cropped_image(self, pil_img):
        """Fit the picture to the canvas, centred, in the one canvas image item, and record
        the scale and offsets used."""
        from klvrkit.viewer.render import fit_to_canvas

        canvas = self.main_canvas
        fit = fit_to_canvas(canvas.winfo_width(), canvas.winfo_height(), *pil_img.size)
        off_x, off_y = fit.offset
        shown = pil_img.resize(fit.size, Image.Resampling.BILINEAR)
        self.tk_image_ref = ImageTk.PhotoImage(shown, master=canvas)
        if self.canvas_image_id is None:
            self.canvas_image_id = canvas.create_image(off_x, off_y, anchor="nw",
                                                       image=self.tk_image_ref)
        else:
            canvas.itemconfig(self.canvas_image_id, image=self.tk_image_ref)
            canvas.coords(self.canvas_image_id, off_x, off_y)
        self.img_scale = fit.scale
        self.img_offset_x = off_x
        self.img_offset_y = off_y

    def reset_to_full_image(self):
        """Back to the whole frame."""
        if self.cropped_region is None:
            return
        self.cropped_region = None
        if self.crop_rect_id:
            self.main_canvas.delete(self.crop_rect_id)
            self.crop_rect_id = None
        self.render_image_fast()

    def on_click_canvas(self, event):
        """Open the chart of the frame pixel under the pointer."""
        if not self.is_loaded:
            return
        from klvrkit.viewer.render import pick_pixel

        canvas = self.main_canvas
        extent = getattr(self, "_render_extent", None)
        row, col = pick_pixel(canvas.canvasx(event.x), canvas.canvasy(event.y), self.img_scale,
                              self.img_offset_x, self.img_offset_y, extent,
                              getattr(self, "_render_dims", None) if extent else None)
        if 0 <= col < self.W and 0 <= row < self.H:
            print(f"Clicked Pixel: {row}, {col}")
            self.popup_trend_window(row, col)

    def popup_trend_window(self, row, col):
        """Open a window charting pixel (row, col)'s observed series per band."""
        import tkinter as tk

        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        from matplotlib.figure import Figure

        from klvrkit.viewer import chart

        vals_obs = self._query_pixel_series(row, col)
        top = tk.Toplevel(self.root)
        top.title(chart.trend_window_title(row, col))
        fig_pop = Figure(figsize=chart.FIGSIZE, dpi=chart.FIG_DPI)
        marker_dt = self.current_dt if self.show_current_time_on_ts.get() else None
        chart.draw_trend_chart(fig_pop, self.obs_datetimes, vals_obs, self.ts_band_var.get(),
                               self.C, row, col, current_dt=marker_dt)
        canvas_pop = FigureCanvasTkAgg(fig_pop, master=top)
        canvas_pop.draw()
        canvas_pop.get_tk_widget().pack(fill=tk.BOTH, expand=True)

    def _query_pixel_series(self, row, col):
        """The pixel's T x bands series from the reader, NoData dates as NaN when masking runs."""
        from klvrkit.viewer import chart

        vals_obs = chart.series_matrix(self.reader.reconstruct_pixel_series(row, col))
        if self.apply_mask.get() and self.reader.mask_vol is not None:
            vals_obs = chart.mask_rows(vals_obs, self.reader.get_pixel_mask_series(row, col))
        return vals_obs

    def _render_composite_image(self, vals, mode, nodata_dec, render_H, render_W):
        """The picture of one decoded frame: RGB composite, grey band or NDVI."""
        from klvrkit.viewer import render as R

        arr = np.asarray(vals, dtype=np.float32)
        if arr.ndim == 2:
            arr = arr[:, :, None]
        C = arr.shape[2]
        if mode == "RGB":
            if C < 3:
                return Image.fromarray(R.grey_image(arr, nodata_dec), "L")
            bands = R.band_list(self.bands_idx, C)
            stretch = self.stretch_mode.get()
            bounds = None
            if stretch != "None":
                if self.global_vmax is None or self.global_vmin is None:
                    sample = self._stretch_sample(R.grid_sample(arr, bands, nodata_dec))
                    if sample.size:
                        vmin, vmax = self._compute_stretch_bounds(sample)
                        self.global_vmin = vmin
                        self.global_vmax = vmax
                        print(R.stretch_line(stretch, vmin, vmax))
                bounds = (self.global_vmin, self.global_vmax)
            return Image.fromarray(R.rgb_bytes(arr, bands, bounds, nodata_dec), "RGB")
        if mode == "NDVI":
            if C < 2:
                return self._render_composite_image(vals, "RGB", nodata_dec, render_H, render_W)
            red, nir = R.ndvi_bands(getattr(self.reader, "band_common_names", None), C)
            ndvi = R.ndvi(arr[:, :, red], arr[:, :, nir], nodata_dec)
            show = getattr(self, "show_colorbar", None)
            with_bar = show.get() if isinstance(show, tk.BooleanVar) else True
            vmin, vmax = R.NDVI_BOUNDS
            render = self._render_with_colorbar if with_bar else self._render_without_colorbar
            return render(ndvi, cmap_name=R.NDVI_CMAP, vmin=vmin, vmax=vmax)
        raise ValueError(f"Unknown mode {mode}")

    def _render_without_colorbar(self, arr, cmap_name="viridis", vmin=None, vmax=None):
        """`arr` through the colour map as an RGB picture, NaN black."""
        from klvrkit.viewer.render import colormap_rgb

        return Image.fromarray(colormap_rgb(arr, cmap_name, vmin, vmax), "RGB")

    def _render_with_colorbar(self, arr, cmap_name="viridis", vmin=None, vmax=None):
        """`arr` through the colour map with its colour bar pasted to the right."""
        from klvrkit.viewer import render as R

        H, W = arr.shape
        vmin, vmax = R.colormap_bounds(arr, vmin, vmax)
        picture = Image.fromarray(R.colormap_rgb(arr, cmap_name, vmin, vmax), "RGB")
        bar = self._get_cached_colorbar(cmap_name, vmin, vmax, H)
        layout = R.colorbar_layout(W, H, *bar.size)
        out = Image.new("RGB", layout.size, (0, 0, 0))
        out.paste(picture, (0, 0))
        out.paste(bar, layout.bar_at)
        return out

    def _get_cached_colorbar(self, cmap_name, vmin, vmax, height):
        """The colour bar of a map and bounds for a picture `height` rows tall (32-row
        buckets), built once per key and kept."""
        from klvrkit.viewer import render as R

        h_bucket = R.colorbar_bucket(height)
        key = (cmap_name, float(vmin), float(vmax), h_bucket)
        bar = self._cbar_cache.get(key)
        if bar is not None:
            return bar
        strip = R.colorbar_strip(cmap_name, h_bucket)
        strip_w = strip.shape[1]
        bar = Image.new("RGB", (strip_w + R.COLORBAR_TEXT_WIDTH, h_bucket), (0, 0, 0))
        bar.paste(Image.fromarray(strip, "RGB"), (0, 0))
        try:
            draw = ImageDraw.Draw(bar)
            try:
                font = ImageFont.truetype(R.COLORBAR_FONT, R.COLORBAR_FONT_SIZE)
            except Exception:  # noqa: BLE001 - any unusable font falls back to the default
                font = ImageFont.load_default()
            upper, lower = R.colorbar_label_positions(strip_w, h_bucket)
            draw.text(upper, R.colorbar_label(vmax), fill=(255, 255, 255), font=font)
            draw.text(lower, R.colorbar_label(vmin), fill=(255, 255, 255), font=font)
        except Exception as e:  # noqa: BLE001 - the bar without labels still serves
            print(f"Warning: Could not add colorbar text labels: {e}")
        self._cbar_cache[key] = bar
        return bar

    def _get_data_range(self, to_tensor=True):
        """(low, high) of the open dataset's value range: floats, or per-band float32 arrays."""
        from klvrkit.viewer.render import data_range

        return data_range(self.meta["data_range"])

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

    def show_timeseries_settings_dialog(self):
        """Open the dialog of the chart's resolution, smoothing and band settings."""
        import tkinter as tk
        from tkinter import ttk

        from klvrkit.viewer import chart

        dialog = tk.Toplevel(self.root)
        dialog.title("TimeSeries Settings")
        dialog.transient(self.root)
        dialog.grab_set()

        ttk.Label(dialog, text="Time Series Resolution:").pack(anchor=tk.W, padx=10, pady=(10, 5))
        res_frame = tk.Frame(dialog)
        res_frame.pack(fill=tk.X, padx=10, pady=5)
        ttk.Label(res_frame, text="Res (Days):").pack(side=tk.LEFT)
        ttk.Entry(res_frame, textvariable=self.res_var, width=10).pack(side=tk.LEFT, padx=5)
        ttk.Label(res_frame, text="(0 = Original observation dates)").pack(side=tk.LEFT)

        smooth_frame = tk.Frame(dialog)
        smooth_frame.pack(fill=tk.X, padx=10, pady=5)
        tk.Label(smooth_frame, text="Smooth:").pack(side=tk.LEFT)
        smooth_combo = ttk.Combobox(smooth_frame, textvariable=self.smooth_method,
                                    values=list(chart.SMOOTH_METHODS), state="readonly", width=15)
        smooth_combo.pack(side=tk.LEFT, padx=5)

        ts_band_frame = tk.Frame(dialog)
        ts_band_frame.pack(fill=tk.X, padx=10, pady=5)
        tk.Label(ts_band_frame, text="TS Band:").pack(side=tk.LEFT)
        # A fresh variable each opening: the chart goes back to all bands.
        self.ts_band_var = tk.StringVar(master=self.root, value=chart.ALL_BANDS)
        band_values = chart.band_choices(self.C)
        ts_band_combo = ttk.Combobox(ts_band_frame, textvariable=self.ts_band_var,
                                     values=band_values, state="readonly", width=15)
        ts_band_combo.pack(side=tk.LEFT, padx=5)

        info_frame = tk.Frame(dialog, relief=tk.SUNKEN, bd=1)
        info_frame.pack(fill=tk.BOTH, expand=True, padx=10, pady=10)
        tk.Label(info_frame, text=chart.TIMESERIES_HELP, justify=tk.LEFT,
                 font=("Arial", 9)).pack(anchor=tk.W, padx=5, pady=5)

        btn_frame = tk.Frame(dialog)
        btn_frame.pack(side=tk.BOTTOM, pady=10)
        ttk.Button(btn_frame, text="Apply", command=dialog.destroy).pack(side=tk.LEFT, padx=5)
        ttk.Button(btn_frame, text="Cancel", command=dialog.destroy).pack(side=tk.LEFT, padx=5)



def start_viewer():
    """Start the interactive viewer."""
    viewer = KLVRInteractiveViewer()
    viewer.root.mainloop()


if __name__ == "__main__":
    start_viewer()

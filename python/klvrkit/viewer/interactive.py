"""Interactive Viewer module for KLVR.

The desktop viewer: a single-threaded Tk application that opens a `.klvr` container as a
multi-chunk dataset behind the reader-shaped facade and shows its frames along a time slider.
Every decode runs synchronously inside the Tk event handlers.
"""

# Several names bound here serve the drawing, chart, export and dialog operations of the class.
import os
import sys
import tkinter as tk
import tkinter.font as tkfont
import traceback
from pathlib import Path
from tkinter import filedialog, messagebox, simpledialog, ttk  # noqa: F401

import matplotlib  # noqa: F401
import matplotlib.dates as mdates  # noqa: F401
import matplotlib.pyplot as plt  # noqa: F401
import numpy as np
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
from klvrkit.utils.gcpass import collect_garbage  # noqa: E402
from klvrkit.utils.timeaid import normalize_time  # noqa: E402, F401
from klvrkit.viewer.dpi import configure_root, enable_high_dpi  # noqa: E402
from klvrkit.viewer import chart, exports  # noqa: E402
from klvrkit.viewer import dialogs as D  # noqa: E402
from klvrkit.viewer import render as R  # noqa: E402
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


_CELL_INSET = 12          # a table cell's text inset (about 5 pixels here) with room to spare
_MAX_VALUE_LINES = 6
_MIN_VALUE_WRAP = 200


def _fit_summary_values(box, values, width):
    """Wrap the summary's value labels so that `box` is at most `width` pixels wide, and cut a
    value that would still take more than a few lines (a CRS in WKT runs to thousands of
    characters)."""
    fixed = box.winfo_reqwidth() - max(v.winfo_reqwidth() for v in values)
    room = width - fixed
    for label in values:
        def px(option, label=label):
            return label.winfo_pixels(label.cget(option))

        inset = 2 * (px("bd") + px("highlightthickness"))
        pad = 2 * px("padx")
        wrap = max(room - inset - pad, _MIN_VALUE_WRAP)
        if label.winfo_reqwidth() <= wrap + inset + pad:
            continue
        label.configure(wraplength=wrap)
        font = tkfont.Font(root=label, font=label.cget("font"))
        most = _MAX_VALUE_LINES * font.metrics("linespace") + inset + 2 * px("pady")
        text = label.cget("text")
        if label.winfo_reqheight() <= most:
            continue
        low, high = 0, len(text)    # longest prefix that fits, ended by an ellipsis
        while low < high:
            mid = (low + high + 1) // 2
            label.configure(text=text[:mid] + "\u2026")
            if label.winfo_reqheight() <= most:
                low = mid
            else:
                high = mid - 1
        label.configure(text=text[:low] + "\u2026")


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
        self._STRETCH_PCTS = dict(R.STRETCH_PCTS)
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
        if exports.refuse_during_export(self):
            return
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
        collect_garbage()

    def _prepare_spatial_coords(self, reader: KLVRReader):
        meta = reader.dataset_meta
        if meta is None:
            raise RuntimeError("No dataset metadata available.")
        _, H, W, C = meta["shape"]
        return meta, H, W, C

    def _stretch_sample(self, pixels):
        """Band values of the sampled pixels that are real observations (finite, not all 0)."""
        return R.stretch_sample(pixels)

    def _compute_stretch_bounds(self, sample):
        """(vmin, vmax) of the current stretch mode over a non-empty sample."""
        return R.stretch_bounds(sample, self.stretch_mode.get(), self._STRETCH_PCTS)

    def _on_stretch_changed(self):
        """Re-render when the RGB contrast stretch mode changes."""
        if self.is_loaded:
            _forced_redraw(self)

    def _on_apply_mask_changed(self):
        if self.is_loaded:
            _forced_redraw(self)

    def load_mask(self):
        if exports.refuse_during_export(self):
            return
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
        # checked last: a release that would change no region has nothing to refuse
        if exports.refuse_during_export(self):
            return
        self.cropped_region = region
        self.render_image_fast()
        if self.crop_rect_id:
            self.main_canvas.delete(self.crop_rect_id)
            self.crop_rect_id = None

    def display_cropped_image(self, pil_img):
        """Fit the picture to the canvas, centred, in the one canvas image item, and record
        the scale and offsets used."""
        canvas = self.main_canvas
        fit = R.fit_to_canvas(canvas.winfo_width(), canvas.winfo_height(), *pil_img.size)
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
        if exports.refuse_during_export(self):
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

        canvas = self.main_canvas
        extent = getattr(self, "_render_extent", None)
        row, col = R.pick_pixel(canvas.canvasx(event.x), canvas.canvasy(event.y),
                                self.img_scale, self.img_offset_x, self.img_offset_y, extent,
                                getattr(self, "_render_dims", None) if extent else None)
        if 0 <= col < self.W and 0 <= row < self.H:
            print(f"Clicked Pixel: {row}, {col}")
            self.popup_trend_window(row, col)

    def popup_trend_window(self, row, col):
        """Open a window charting pixel (row, col)'s observed series per band."""
        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        from matplotlib.figure import Figure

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
        vals_obs = chart.series_matrix(self.reader.reconstruct_pixel_series(row, col))
        if self.apply_mask.get() and self.reader.mask_vol is not None:
            vals_obs = chart.mask_rows(vals_obs, self.reader.get_pixel_mask_series(row, col))
        return vals_obs

    def _render_composite_image(self, vals, mode, nodata_dec, render_H, render_W):
        """The picture of one decoded frame: RGB composite, grey band or NDVI."""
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
        return Image.fromarray(R.colormap_rgb(arr, cmap_name, vmin, vmax), "RGB")

    def _render_with_colorbar(self, arr, cmap_name="viridis", vmin=None, vmax=None):
        """`arr` through the colour map with its colour bar pasted to the right."""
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
        return R.data_range(self.meta["data_range"])

    def save_current_view_as_tif(self):
        """Save the picture on view as an 8-bit GeoTIFF, georeferenced by the region and grid
        it was rendered from."""
        messagebox, filedialog = exports.dialogs(self)
        if not self.is_loaded or self.cached_pil_img is None:
            messagebox.showwarning("Warning", "No image rendered yet.")
            return
        if exports.refuse_during_export(self):
            return
        default_name = exports.view_default_name(self.display_mode.get(), self.current_dt)
        out_path = filedialog.asksaveasfilename(
            defaultextension=".tif", initialfile=default_name,
            filetypes=[("GeoTIFF", "*.tif;*.tiff")])
        if not out_path:
            return
        try:
            meta = self.reader.dataset_meta
            # the region and grid the picture was rendered from, not the current crop
            transform = exports.view_transform(exports.source_transform(meta),
                                               self._render_extent, self._render_dims)
            exports.write_view_geotiff(out_path, self.cached_pil_img, transform, meta["crs"])
            print(f"Saved view to {out_path}")
        except Exception as exc:  # noqa: BLE001 - reported to the user, the viewer goes on
            exports.report_failure(self, "Error", f"Failed to save TIF:\n{exc}")

    def _generate_raw_data_for_t(self, t_idx):
        """(values, transform): the current region at observation `t_idx`, full resolution,
        float32 (rows, cols, bands), with the region's geotransform."""
        meta = self.reader.dataset_meta
        transform = exports.source_transform(meta)
        left, top, right, bottom = R.render_region(self.cropped_region, self.W, self.H)
        if self.cropped_region:
            transform = exports.region_transform(transform, left, top)
        height, width = bottom - top, right - left
        exports.check_window_memory(height, width, int(getattr(self, "C", 0) or 0))
        values = self.reader.reconstruct_window(t_idx=t_idx, t_norm=None, row_off=top,
                                                col_off=left, height=height, width=width,
                                                band_idx=-1)
        values = np.asarray(values, dtype=np.float32)
        if values.ndim == 2:
            values = values[:, :, np.newaxis]
        return values, transform

    def save_current_frame_raw(self):
        """Write the observation nearest the slider's date over the current region as a
        float32 GeoTIFF."""
        if not self.is_loaded or exports.refuse_during_export(self):
            return

        messagebox, filedialog = exports.dialogs(self)
        t_idx = R.nearest_observation(self.obs_datetimes, self.current_dt)
        name = exports.raw_frame_name(self.obs_datetimes[t_idx],
                                      exports.region_tag(self.cropped_region))
        path = filedialog.asksaveasfilename(defaultextension=".tif", initialfile=name,
                                            filetypes=[("GeoTIFF", "*.tif")])
        if not path:
            return
        try:
            with exports.running_export(self):
                print("Generating Raw Data...")
                frame, transform = self._generate_raw_data_for_t(t_idx)
                exports.write_raw_geotiff(path, frame, transform, self.meta, describe=True)
                del frame
            print(f"Saved Raw Frame to {path}")
            messagebox.showinfo("Success", f"Saved:\n{path}")
        except Exception as exc:  # noqa: BLE001 - reported to the user, the viewer goes on
            exports.report_failure(self, "Export Error", str(exc))

    def save_time_series_raw(self):
        """Write every observation over the current region into a folder, one float32 GeoTIFF
        each, after asking before replacing files already there."""
        if not self.is_loaded or exports.refuse_during_export(self):
            return
        messagebox, filedialog = exports.dialogs(self)
        folder = filedialog.askdirectory(title="Select Output Directory for Time Series")
        if not folder:
            return
        try:
            n = len(self.obs_datetimes)
            tag = exports.region_tag(self.cropped_region)
            paths = [os.path.join(folder, name)
                     for name in exports.series_file_names(self.obs_datetimes, tag)]
            existing = sum(os.path.exists(p) for p in paths)
            if existing and not messagebox.askyesno(
                    "Replace Files",
                    f"{existing} of the {n} files already exist in:\n{folder}\n"
                    f"Replace them?"):
                return
            print(f"Starting Batch Export of {n} frames...")
            with exports.running_export(self):
                for i, path in enumerate(paths):
                    frame, transform = self._generate_raw_data_for_t(i)
                    exports.write_raw_geotiff(path, frame, transform, self.meta,
                                              describe=False)
                    del frame
                    self.root.update()
            print("Batch Export Done.")
            messagebox.showinfo("Success", f"Exported {len(paths)} files to:\n{folder}")
        except Exception as exc:  # noqa: BLE001 - reported to the user, the viewer goes on
            exports.report_failure(self, "Export Error", str(exc))

    def export_gif_animation(self):
        """Export current view as GIF animation."""
        messagebox = exports.dialogs(self)[0]
        if not self.is_loaded:
            messagebox.showwarning("Warning", "No model loaded.")
            return
        if not self.obs_datetimes:
            messagebox.showwarning("Warning", "No time series data available.")
            return
        if exports.refuse_during_export(self):
            return
        font, label_font = ("Arial", 10), ("Arial", 10, "bold")
        dialog = tk.Toplevel(self.root)
        dialog.title("Export GIF Animation")
        dialog.transient(self.root)
        dialog.grab_set()
        content_frame = tk.Frame(dialog)
        content_frame.pack(fill=tk.BOTH, expand=True, padx=15, pady=10)

        def label(text):
            tk.Label(content_frame, text=text, font=label_font).pack(anchor=tk.W, pady=(5, 3))

        def field(widget):
            widget.pack(anchor=tk.W, pady=(0, 10))
            return widget

        label("Start Date:")
        date_strings = exports.list_dates(self.obs_datetimes)
        start_var = tk.StringVar(dialog, value=date_strings[0])
        field(ttk.Combobox(content_frame, textvariable=start_var, values=date_strings,
                           state="readonly", width=20))
        label("End Date:")
        end_var = tk.StringVar(dialog, value=date_strings[-1])
        field(ttk.Combobox(content_frame, textvariable=end_var, values=date_strings,
                           state="readonly", width=20))
        label("Frame Interval (ms):")
        interval_var = tk.StringVar(dialog, value="500")
        field(ttk.Entry(content_frame, textvariable=interval_var, width=22))
        label("Resolution Scale (0.1-1.0):")
        scale_var = tk.StringVar(dialog, value="0.5")
        field(ttk.Entry(content_frame, textvariable=scale_var, width=22))

        mode = self.display_mode.get()
        info_text = f"Current Mode: {mode}"
        if mode == "RGB":
            info_text += f"\nRGB Bands: {list(self.bands_idx)}"
        if self.cropped_region:
            info_text += "\nCrop Region: Active"
        tk.Label(content_frame, text=info_text, font=font, fg="gray").pack(anchor=tk.W,
                                                                           pady=(10, 5))
        btn_frame = tk.Frame(content_frame)
        btn_frame.pack(side=tk.BOTTOM, pady=(15, 0))
        state = exports.GifExportDialogState(self, dialog, date_strings, start_var, end_var,
                                             interval_var, scale_var, mode)
        ttk.Button(btn_frame, text="Export", command=state.start_export).pack(side=tk.LEFT,
                                                                             padx=5)
        ttk.Button(btn_frame, text="Cancel", command=dialog.destroy).pack(side=tk.LEFT, padx=5)

    def run(self):
        self.root.mainloop()

    def _gather_model_info(self):
        """Collect summary + per-band accuracy metrics for the loaded file."""
        return D.gather_model_info(self.reader, self.loaded_path)

    def show_model_info_dialog(self):
        """Show accuracy / quality metrics for the currently loaded file."""
        if self.loaded_path is None or getattr(self.reader, "model", None) is None:
            messagebox.showinfo(
                "Model Info", "No model loaded. Open a .klvr file first.")
            return
        summary, band_rows, notes = self._gather_model_info()
        dialog = tk.Toplevel(self.root)
        dialog.title("Model Info \u2014 Accuracy Metrics")
        dialog.transient(self.root)
        dialog.grab_set()
        pre = D.has_pre(band_rows)
        min_width = 820 if pre else 600
        dialog.minsize(min_width, 300 + 26 * min(len(band_rows), 12))
        LABEL_FONT = ("Arial", 10, "bold")
        VALUE_FONT = ("Consolas", 10)
        box = tk.LabelFrame(dialog, text="Summary", font=LABEL_FONT)
        box.pack(fill=tk.X, padx=12, pady=(12, 6))
        values = []
        for i, (label, value) in enumerate(summary):
            tk.Label(box, text=f"{label}:", font=LABEL_FONT, anchor=tk.W).grid(
                row=i, column=0, sticky=tk.W, padx=(8, 12), pady=2)
            shown = tk.Label(box, text=str(value), font=VALUE_FONT, anchor=tk.W, justify=tk.LEFT)
            shown.grid(row=i, column=1, sticky=tk.W, padx=(0, 8), pady=2)
            values.append(shown)
        table = None
        if band_rows:
            style = ttk.Style(dialog)
            style.configure("ModelInfo.Treeview", rowheight=26, font=VALUE_FONT)
            style.configure("ModelInfo.Treeview.Heading", font=LABEL_FONT)
            caption = "Per-band accuracy (physical units)"
            if pre:
                caption += " \u2014 value = post-residual, (parens) = pre-residual"
            table = tk.LabelFrame(dialog, text=caption, font=LABEL_FONT)
            table.pack(fill=tk.BOTH, expand=True, padx=12, pady=6)
            wide = 150 if pre else 90
            cols = ("band", "psnr", "rmse", "mae", "max", "n_valid")
            headers = ("Band", "PSNR (dB)", "RMSE", "MAE", "Max", "N valid")
            widths = (90, 90, wide, wide, wide, 110)
            tree = ttk.Treeview(table, columns=cols, show="headings",
                                height=min(max(len(band_rows), 3), 12), style="ModelInfo.Treeview")
            cells = [(b.get("band", "?"), D.cell(b, "psnr", 2), D.cell(b, "rmse", 4),
                      D.cell(b, "mae", 4), D.cell(b, "max", 4), D.n_valid_text(b.get("n_valid")))
                     for b in band_rows]
            measure = tkfont.Font(root=dialog, font=VALUE_FONT).measure
            for i, (key, heading, width) in enumerate(zip(cols, headers, widths)):
                if key != "band":
                    # a fixed column is widened to its longest cell, which it would clip
                    width = max(width, max(measure(str(c[i])) for c in cells) + _CELL_INSET)
                tree.heading(key, text=heading)
                tree.column(key, anchor=tk.W if key == "band" else tk.E, width=width, minwidth=70,
                            stretch=key == "band")
            for row in cells:
                tree.insert("", tk.END, values=row)
            scroll = ttk.Scrollbar(table, orient="vertical", command=tree.yview)
            tree.configure(yscrollcommand=scroll.set)
            tree.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
            scroll.pack(side=tk.RIGHT, fill=tk.Y)
        for note in notes:
            tk.Label(dialog, text=note, font=("Arial", 9), fg="#666", anchor=tk.W, justify=tk.LEFT,
                     wraplength=520).pack(fill=tk.X, padx=14, pady=(1, 2))
        ttk.Button(dialog, text="Close", command=dialog.destroy).pack(pady=(6, 12))
        if values:
            dialog.update_idletasks()
            width = min_width if table is None else max(min_width, table.winfo_reqwidth() + 24)
            _fit_summary_values(box, values, width - 24)

    def show_wgpu_adapter_dialog(self):
        """Select the WebGPU adapter used by WGPU devices created afterwards."""
        try:
            import klvrkit

            adapters = klvrkit.list_wgpu_adapters()
        except Exception as exc:  # the engine's own failure is the user's message
            messagebox.showerror("WGPU Adapter", str(exc))
            return
        if not adapters:
            messagebox.showwarning("WGPU Adapter", "No WGPU adapters were found.")
            return
        dialog, frame = D.device_dialog(
            self.root, "WGPU Adapter", "980x420", (760, 360),
            "Choose before opening a .klvr file. Existing WGPU devices are process-wide.", 900)
        labels, label_to_index = [], {}
        for record in adapters:
            index = int(record["index"])
            label = D.adapter_label(record)
            labels.append(label)
            label_to_index[label] = index
        current_index = klvrkit.get_wgpu_adapter_index()
        current_text = klvrkit.get_wgpu_adapter()
        selected_var = tk.StringVar(dialog, value=D.preselect_adapter(
            adapters, labels, label_to_index, current_index, current_text))
        ttk.Combobox(frame, textvariable=selected_var, values=labels, state="readonly",
                     width=86).pack(fill=tk.X, pady=(0, 10))
        style = ttk.Style(dialog)
        style.configure("WgpuAdapter.Treeview", rowheight=30, font=("Arial", 11))
        style.configure("WgpuAdapter.Treeview.Heading", font=("Arial", 11, "bold"))
        table_frame = ttk.Frame(frame)
        table_frame.pack(fill=tk.BOTH, expand=True, pady=(0, 10))
        cols = ("index", "backend", "device_type", "storage", "name")
        tree = ttk.Treeview(table_frame, columns=cols, show="headings",
                            height=D.adapter_table_height(len(adapters)),
                            style="WgpuAdapter.Treeview")
        for key, heading, width, minwidth, anchor, stretch in (
                ("index", "Index", 70, 60, tk.CENTER, False),
                ("backend", "Backend", 130, 100, tk.W, False),
                ("device_type", "Type", 150, 120, tk.W, False),
                ("storage", "Storage Buffers", 150, 130, tk.E, False),
                ("name", "Name", 520, 320, tk.W, True)):
            tree.heading(key, text=heading)
            tree.column(key, width=width, minwidth=minwidth, anchor=anchor, stretch=stretch)
        for record in adapters:
            tree.insert("", tk.END, values=D.adapter_row(record))
        yscroll = ttk.Scrollbar(table_frame, orient=tk.VERTICAL, command=tree.yview)
        xscroll = ttk.Scrollbar(table_frame, orient=tk.HORIZONTAL, command=tree.xview)
        tree.configure(yscrollcommand=yscroll.set, xscrollcommand=xscroll.set)
        tree.grid(row=0, column=0, sticky="nsew")
        yscroll.grid(row=0, column=1, sticky="ns")
        xscroll.grid(row=1, column=0, sticky="ew")
        table_frame.rowconfigure(0, weight=1)
        table_frame.columnconfigure(0, weight=1)

        def apply_selection():
            klvrkit.set_wgpu_adapter_index(label_to_index[selected_var.get()])
            D.finish_device_choice(self, dialog, messagebox, "native_wgpu", "WGPU Adapter",
                                   "Adapter preference saved. Restart the viewer to switch an "
                                   "already initialized WGPU device.")

        D.device_buttons(frame, dialog, apply_selection)

    def show_cuda_device_dialog(self):
        """Select the CUDA device used by the optional TCNN decoder."""
        if torch is None:
            messagebox.showerror("CUDA Device", "PyTorch is not installed. tcnn_cuda requires a "
                                 "user-installed PyTorch CUDA and tiny-cuda-nn environment.")
            return
        if not torch.cuda.is_available():
            messagebox.showwarning("CUDA Device",
                                   "PyTorch CUDA is not available in this Python environment.")
            return
        devices = [D.cuda_device_record(i, torch.cuda.get_device_properties(i))
                   for i in range(torch.cuda.device_count())]
        if not devices:
            messagebox.showwarning("CUDA Device", "No CUDA devices were found.")
            return
        dialog, frame = D.device_dialog(
            self.root, "CUDA Device", "760x360", (620, 300),
            "Choose the CUDA device used by tcnn_cuda before opening a .klvr file.", 700)
        labels = [D.cuda_device_label(d) for d in devices]
        current_index = int(torch.cuda.current_device())
        selected_var = tk.StringVar(dialog, value=labels[current_index])
        ttk.Combobox(frame, textvariable=selected_var, values=labels, state="readonly",
                     width=72).pack(fill=tk.X, pady=(0, 10))
        table_frame = ttk.Frame(frame)
        table_frame.pack(fill=tk.BOTH, expand=True, pady=(0, 10))
        columns = (("index", "Index", 70, tk.CENTER, False), ("name", "Name", 360, tk.W, True),
                   ("memory", "Memory", 110, tk.E, False),
                   ("capability", "Compute Capability", 150, tk.CENTER, False))
        tree = ttk.Treeview(table_frame, columns=[c[0] for c in columns], show="headings",
                            height=8)
        for key, heading, *_ in columns:
            tree.heading(key, text=heading)
        for key, _, width, anchor, stretch in columns:
            tree.column(key, width=width, anchor=anchor, stretch=stretch)
        for d in devices:
            tree.insert("", tk.END, values=(d["index"], d["name"], f"{d['memory_gb']:.1f} GB",
                                            d["capability"]))
        tree.pack(fill=tk.BOTH, expand=True)

        def apply_selection():
            index = labels.index(selected_var.get())
            try:
                import tinycudann  # noqa: F401 - only whether it is installed
            except ImportError:
                messagebox.showerror("CUDA Device",
                                     "tiny-cuda-nn is not installed in this Python environment.")
                return
            torch.cuda.set_device(index)
            D.finish_device_choice(self, dialog, messagebox, "tcnn_cuda", "CUDA Device",
                                   "CUDA device selected. Reopen the .klvr file to use tcnn_cuda "
                                   "on this device.")

        D.device_buttons(frame, dialog, apply_selection)

    def show_chunk_cache_dialog(self):
        """Change the maximum number of decoded chunk readers kept in the LRU."""
        dataset = getattr(getattr(self, "reader", None), "_ds", None)
        info = None
        if dataset is not None and hasattr(dataset, "chunk_reader_cache_info"):
            info = dataset.chunk_reader_cache_info()
        value = simpledialog.askinteger(
            "Chunk Cache", D.cache_prompt_text(info), parent=self.root,
            initialvalue=self.max_cached_chunk_readers, minvalue=1, maxvalue=256)
        if value is None:
            return
        self.max_cached_chunk_readers = value
        released = 0
        if dataset is not None and hasattr(dataset, "set_max_cached_readers"):
            released = dataset.set_max_cached_readers(value)
        print(f"[viewer] chunk reader LRU cache changed to {value}; released {released} "
              "resident model(s)")

    def show_display_settings_dialog(self):
        """Choose RGB or NDVI display and the bands of the RGB composite."""
        dialog = tk.Toplevel(self.root)
        dialog.title("Display Settings")
        dialog.transient(self.root)
        dialog.grab_set()
        LABEL_FONT = ("Arial", 10, "bold")
        content_frame = tk.Frame(dialog)
        content_frame.pack(fill=tk.BOTH, expand=True, padx=15, pady=10)
        tk.Label(content_frame, text="Display Mode:", font=LABEL_FONT).pack(anchor=tk.W,
                                                                           pady=(5, 3))
        for caption, value in (("RGB", "RGB"), ("NDVI", "NDVI")):
            ttk.Radiobutton(content_frame, text=caption, variable=self.display_mode,
                            value=value).pack(anchor=tk.W, padx=15)
        tk.Label(content_frame, text="RGB Bands:", font=LABEL_FONT).pack(anchor=tk.W,
                                                                        pady=(15, 3))
        values = D.band_values(self.C)
        row_frame = tk.Frame(content_frame)
        row_frame.pack(fill=tk.X, padx=10)
        combos = []
        for k, (channel, start) in enumerate(zip("RGB", D.starting_bands(self.C))):
            ttk.Label(row_frame, text=f"{channel}:").grid(row=0, column=2 * k, sticky=tk.W,
                                                          padx=5, pady=2)
            var = tk.StringVar(self.root, value=values[start])
            setattr(self, f"rgb_{channel.lower()}_var", var)
            combo = ttk.Combobox(row_frame, textvariable=var, values=values, state="readonly",
                                 width=12)
            combo.grid(row=0, column=2 * k + 1, padx=5, pady=2)
            combos.append(combo)
        btn_frame = tk.Frame(dialog)
        btn_frame.pack(side=tk.BOTTOM, fill=tk.X, padx=15, pady=10)

        def apply():
            r_idx, g_idx, b_idx = (combo.current() for combo in combos)
            self.apply_display_settings(r_idx, g_idx, b_idx)
            dialog.destroy()

        ttk.Button(btn_frame, text="Apply", command=apply).pack(side=tk.LEFT, padx=5)
        ttk.Button(btn_frame, text="Cancel", command=dialog.destroy).pack(side=tk.LEFT, padx=5)

    def apply_display_settings(self, r_idx, g_idx, b_idx):
        """Apply display settings and re-render."""
        self.bands_idx = D.composite_bands(self.display_mode.get(), self.C, r_idx, g_idx,
                                           b_idx, self.bands_idx)
        self.render_image_fast()

    def show_timeseries_settings_dialog(self):
        """Open the dialog of the chart's resolution, smoothing and band settings."""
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


# The GIF dialog's record lives with the exports; it is one of this module's names too.
from klvrkit.viewer.exports import GifExportDialogState  # noqa: E402,F401


if __name__ == "__main__":
    start_viewer()

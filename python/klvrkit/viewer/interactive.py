"""Interactive Viewer module for KLVR."""


class KLVRInteractiveViewer:
    """Full-featured interactive viewer for KLVR compressed data."""

    def __init__(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("__init__: the viewer shell is not built yet")

    def setup_ui(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("setup_ui: the viewer shell is not built yet")

    def jump_to_click_slider(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("jump_to_click_slider: the viewer shell is not built yet")

    def on_window_resize(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("on_window_resize: the viewer shell is not built yet")

    def _resolve_loadable_path(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("_resolve_loadable_path: the viewer shell is not built yet")

    def load_model(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("load_model: the viewer shell is not built yet")

    def _reset_app_state(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("_reset_app_state: the viewer shell is not built yet")

    def _prepare_spatial_coords(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("_prepare_spatial_coords: the viewer shell is not built yet")

    def _stretch_sample(self, pixels):
        """Band values of the sampled pixels that are real observations (finite, not all 0)."""
        from klvrkit.viewer.render import stretch_sample

        return stretch_sample(pixels)

    def _compute_stretch_bounds(self, sample):
        """(vmin, vmax) of the current stretch mode over a non-empty sample."""
        from klvrkit.viewer.render import stretch_bounds

        return stretch_bounds(sample, self.stretch_mode.get())

    def _on_stretch_changed(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("_on_stretch_changed: the viewer shell is not built yet")

    def _on_apply_mask_changed(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("_on_apply_mask_changed: the viewer shell is not built yet")

    def load_mask(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("load_mask: the viewer shell is not built yet")

    def step_time(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("step_time: the viewer shell is not built yet")

    def on_slider_change(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("on_slider_change: the viewer shell is not built yet")

    def render_image_fast(self):
        """Decode the current date on the sampling grid of the shown region (observation 0's
        whole view from the overview), turn it into a picture and show it."""
        if not self.is_loaded:
            return
        from klvrkit.utils.timeaid import normalize_time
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
        from PIL import Image, ImageTk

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
        import tkinter

        import numpy as np
        from PIL import Image

        from klvrkit.viewer import render as R

        arr = np.asarray(vals, dtype=np.float32)
        if arr.ndim == 2:
            arr = arr[:, :, None]
        C = arr.shape[2]
        if mode == "RGB":
            if C < 3:
                return Image.fromarray(R.grey_image(arr[:, :, 0], nodata_dec), "L")
            rgb = arr[:, :, R.band_list(self.bands_idx, C)]
            stretch = self.stretch_mode.get()
            if stretch != "None":
                if self.global_vmax is None or self.global_vmin is None:
                    sample = self._stretch_sample(R.grid_sample(rgb, nodata_dec))
                    if sample.size:
                        vmin, vmax = self._compute_stretch_bounds(sample)
                        self.global_vmin = vmin
                        self.global_vmax = vmax
                        print(R.stretch_line(stretch, vmin, vmax))
                rgb = R.apply_stretch(rgb, self.global_vmin, self.global_vmax)
            return Image.fromarray(R.to_uint8(rgb, nodata_dec), "RGB")
        if mode == "NDVI":
            if C < 2:
                return self._render_composite_image(vals, "RGB", nodata_dec, render_H, render_W)
            red, nir = R.ndvi_bands(getattr(self.reader, "band_common_names", None), C)
            ndvi = R.ndvi(arr[:, :, red], arr[:, :, nir], nodata_dec)
            show = getattr(self, "show_colorbar", None)
            with_bar = show.get() if isinstance(show, tkinter.BooleanVar) else True
            vmin, vmax = R.NDVI_BOUNDS
            render = self._render_with_colorbar if with_bar else self._render_without_colorbar
            return render(ndvi, cmap_name=R.NDVI_CMAP, vmin=vmin, vmax=vmax)
        raise ValueError(f"Unknown mode {mode}")

    def _render_without_colorbar(self, arr, cmap_name="viridis", vmin=None, vmax=None):
        """`arr` through the colour map as an RGB picture, NaN black."""
        from PIL import Image

        from klvrkit.viewer.render import colormap_rgb

        return Image.fromarray(colormap_rgb(arr, cmap_name, vmin, vmax), "RGB")

    def _render_with_colorbar(self, arr, cmap_name="viridis", vmin=None, vmax=None):
        """`arr` through the colour map with its colour bar pasted to the right."""
        from PIL import Image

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
        from PIL import Image, ImageDraw, ImageFont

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

    def run(self, *args, **kwargs):
        # shell: not built yet
        raise NotImplementedError("run: the viewer shell is not built yet")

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
    raise NotImplementedError("start_viewer: the viewer shell is not built yet")

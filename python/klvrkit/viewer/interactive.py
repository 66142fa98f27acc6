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

    def _stretch_sample(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_stretch_sample: frame rendering is not built yet")

    def _compute_stretch_bounds(self, *args, **kwargs):
        # rendering: not built yet
        raise NotImplementedError("_compute_stretch_bounds: frame rendering is not built yet")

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

    def save_current_view_as_tif(self):
        """Save the picture on view as an 8-bit GeoTIFF, georeferenced by the region and grid
        it was rendered from."""
        from klvrkit.viewer import exports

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
            extent = getattr(self, "_render_extent", None) or exports.region_bounds(
                self.cropped_region, self.H, self.W)
            dims = getattr(self, "_render_dims", None) or exports.render_grid(extent)
            transform = exports.view_transform(exports.source_transform(meta), extent, dims)
            exports.write_view_geotiff(out_path, self.cached_pil_img, transform, meta["crs"])
            print(f"Saved view to {out_path}")
        except Exception as exc:  # noqa: BLE001 - reported to the user, the viewer goes on
            exports.report_failure(self, "Error", f"Failed to save TIF:\n{exc}")

    def _generate_raw_data_for_t(self, t_idx):
        """(values, transform): the current region at observation `t_idx`, full resolution,
        float32 (rows, cols, bands), with the region's geotransform."""
        import numpy as np

        from klvrkit.viewer import exports

        meta = self.reader.dataset_meta
        transform = exports.source_transform(meta)
        left, top, right, bottom = exports.region_bounds(self.cropped_region, self.H, self.W)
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
        from klvrkit.viewer import exports

        if not self.is_loaded or exports.refuse_during_export(self):
            return
        messagebox, filedialog = exports.dialogs(self)
        t_idx = exports.nearest_observation(self.obs_datetimes, self.current_dt)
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
        import os

        from klvrkit.viewer import exports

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
        import tkinter as tk
        from tkinter import ttk

        from klvrkit.viewer import exports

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

    def show_timeseries_settings_dialog(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("show_timeseries_settings_dialog: the pixel chart is not built yet")


def start_viewer():
    """Start the interactive viewer."""
    raise NotImplementedError("start_viewer: the viewer shell is not built yet")


# The GIF dialog's record lives with the exports; it is one of this module's names too.
from klvrkit.viewer.exports import GifExportDialogState  # noqa: E402,F401

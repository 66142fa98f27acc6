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

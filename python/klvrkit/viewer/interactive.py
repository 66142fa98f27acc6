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

    def popup_trend_window(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("popup_trend_window: the pixel chart is not built yet")

    def _query_pixel_series(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("_query_pixel_series: the pixel chart is not built yet")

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

    def _gather_model_info(self):
        """Collect summary + per-band accuracy metrics for the loaded file."""
        from klvrkit.viewer.dialogs import gather_model_info

        return gather_model_info(self.reader, self.loaded_path)

    def show_model_info_dialog(self):
        """Show accuracy / quality metrics for the currently loaded file."""
        import tkinter as tk
        from tkinter import ttk

        from klvrkit.viewer import dialogs as D

        if self.loaded_path is None or getattr(self.reader, "model", None) is None:
            D.bound(globals(), "messagebox").showinfo(
                "Model Info", "No model loaded. Open a .klvr file first.")
            return
        summary, band_rows, notes = self._gather_model_info()
        dialog = tk.Toplevel(self.root)
        dialog.title("Model Info \u2014 Accuracy Metrics")
        dialog.transient(self.root)
        dialog.grab_set()
        pre = D.has_pre(band_rows)
        dialog.minsize(820 if pre else 600, 300 + 26 * min(len(band_rows), 12))
        LABEL_FONT = ("Arial", 10, "bold")
        VALUE_FONT = ("Consolas", 10)
        box = tk.LabelFrame(dialog, text="Summary", font=LABEL_FONT)
        box.pack(fill=tk.X, padx=12, pady=(12, 6))
        for i, (label, value) in enumerate(summary):
            tk.Label(box, text=f"{label}:", font=LABEL_FONT, anchor=tk.W).grid(
                row=i, column=0, sticky=tk.W, padx=(8, 12), pady=2)
            tk.Label(box, text=str(value), font=VALUE_FONT, anchor=tk.W).grid(
                row=i, column=1, sticky=tk.W, padx=(0, 8), pady=2)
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
            for key, heading, width in zip(cols, headers, widths):
                tree.heading(key, text=heading)
                tree.column(key, anchor=tk.W if key == "band" else tk.E, width=width, minwidth=70,
                            stretch=key == "band")
            for b in band_rows:
                tree.insert("", tk.END, values=(
                    b.get("band", "?"), D.cell(b, "psnr", 2), D.cell(b, "rmse", 4),
                    D.cell(b, "mae", 4), D.cell(b, "max", 4), D.n_valid_text(b.get("n_valid"))))
            scroll = ttk.Scrollbar(table, orient="vertical", command=tree.yview)
            tree.configure(yscrollcommand=scroll.set)
            tree.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
            scroll.pack(side=tk.RIGHT, fill=tk.Y)
        for note in notes:
            tk.Label(dialog, text=note, font=("Arial", 9), fg="#666", anchor=tk.W, justify=tk.LEFT,
                     wraplength=520).pack(fill=tk.X, padx=14, pady=(1, 2))
        ttk.Button(dialog, text="Close", command=dialog.destroy).pack(pady=(6, 12))

    def show_wgpu_adapter_dialog(self):
        """Select the WebGPU adapter used by WGPU devices created afterwards."""
        import tkinter as tk
        from tkinter import ttk

        from klvrkit.viewer import dialogs as D

        messagebox = D.bound(globals(), "messagebox")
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
        import tkinter as tk
        from tkinter import ttk

        from klvrkit.viewer import dialogs as D

        messagebox = D.bound(globals(), "messagebox")
        torch = D.bound(globals(), "torch")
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
        from klvrkit.viewer import dialogs as D

        dataset = getattr(getattr(self, "reader", None), "_ds", None)
        info = None
        if dataset is not None and hasattr(dataset, "chunk_reader_cache_info"):
            info = dataset.chunk_reader_cache_info()
        value = D.bound(globals(), "simpledialog").askinteger(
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
        import tkinter as tk
        from tkinter import ttk

        from klvrkit.viewer import dialogs as D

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
        from klvrkit.viewer.dialogs import composite_bands

        self.bands_idx = composite_bands(self.display_mode.get(), self.C, r_idx, g_idx, b_idx,
                                         self.bands_idx)
        self.render_image_fast()

    def show_timeseries_settings_dialog(self, *args, **kwargs):
        # chart: not built yet
        raise NotImplementedError("show_timeseries_settings_dialog: the pixel chart is not built yet")


def start_viewer():
    """Start the interactive viewer."""
    raise NotImplementedError("start_viewer: the viewer shell is not built yet")

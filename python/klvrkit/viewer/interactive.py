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

"""KLVR Compressor - Main compression engine for geospatial time-series data.

Provides ``KLVRCompressor``: the single-model encoder that loads a raster time series,
prepares it for training, trains one neural field on it and writes the result as a chunk
blob or a single-chunk ``.klvr`` container.
"""

import os

# Two OpenMP runtimes (PyTorch's and the BLAS's) may be loaded into one process.
os.environ["KMP_DUPLICATE_LIB_OK"] = "TRUE"

import torch
import numpy as np
from tqdm import tqdm
import json
import struct
import gc
import torch.nn as nn

from klvrkit.models.Loomfield import Loomfield
from klvrkit.models.Plainloom import Plainloom
from klvrkit.encoder.loaders import KLVRDatasetLoader
from klvrkit.utils.compression import fast_compress, fast_decompress
from klvrkit.utils.timeaid import normalize_time
from pathlib import Path as _Path


def _has_tinycudann():
    """Whether tiny-cuda-nn's PyTorch bindings import (probed anew on every call)."""
    try:
        import tinycudann  # noqa: F401
    except Exception:
        return False
    return True


def _resolve_train_mode(train_mode="tcnn_cuda"):
    """The training mode as "tcnn_cuda" ("tcnn" is an alias, case is ignored), once tiny-cuda-nn
    and a CUDA device are known to be there."""
    mode = str(train_mode).lower() if train_mode else "tcnn_cuda"
    if mode == "tcnn":
        mode = "tcnn_cuda"
    if mode != "tcnn_cuda":
        raise ValueError("fitforge only supports train_mode='tcnn_cuda'")
    if not _has_tinycudann():
        raise ImportError(
            "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as "
            "'tinycudann'. Build/install tiny-cuda-nn for your CUDA/PyTorch environment first."
        )
    if not torch.cuda.is_available():
        raise RuntimeError("train_mode='" + mode + "' requires torch.cuda.is_available().")
    return mode


class KLVRCompressor:
    """Main compressor for geospatial time-series data.
    Handles data loading, model training, and model saving.
    Supports multiple data modes: standard, HiGLASS, HiGLASS LAI/FPAR.
    """

    # --- construction and data loading -------------------------------------------------
    def __init__(self, train_dtype="auto", global_start_date=None, global_end_date=None,
                 train_mode="tcnn_cuda"):
        """Fix the training mode, the training data type and the raster folder loader.

        ``train_dtype`` "float32" trains in full precision; "auto", "float16" and any other
        value train in float16 with mixed precision. The global dates bound the time axis.
        Raises ValueError, ImportError or RuntimeError when the mode cannot train here.
        """
        self.train_mode, self.train_backend, self.device = self._resolve_mode(train_mode)
        self.meta_info = {}
        self.model = None
        self.global_start_date = global_start_date
        self.global_end_date = global_end_date
        self.time_lut = None
        self.xyz_cache = None
        if train_dtype == "auto":
            train_dtype = "float16"
        self.train_dtype_str = train_dtype
        if train_dtype == "float32":
            print("Using Float32 (High Precision) Mode.")
            self.use_amp = False
            self.dtype_np = np.float32
            self.dtype_torch = torch.float32
            self.bytes_per_pixel = 4
        else:
            print("Using Float16 (Mixed Precision) Mode.")
            self.use_amp = self.device == "cuda"
            self.dtype_np = np.float16
            self.dtype_torch = torch.float16
            self.bytes_per_pixel = 2
        print("Training mode: " + self.train_mode)
        self.cpu_values = None
        self.cpu_mask = None
        self.streaming_source = None
        # set before preparation: keep the loaded values, the residual bound's reference
        self.keep_source_values = False
        self.source_values = None
        # how many chunk models a read blends at one pixel: the residual bound leaves the
        # blend's rounding room
        self.blend_chunks = 1
        # the name the residual pass's errors give the chunk, e.g. "t0000_y0000_x0000"
        self.chunk_name = None
        self.loader = KLVRDatasetLoader(dtype=self.dtype_np)

    @staticmethod
    def _resolve_mode(train_mode):
        """(mode, backend, device) of `train_mode`; the device is where the tensors of the
        preparation, metrics and residual passes live. An encoder with other training engines
        replaces this."""
        mode = _resolve_train_mode(train_mode)
        backend, device = mode.split("_", 1)
        return mode, backend, device

    def load_dataset_folder(self, folder_path, mode="standard", tile_name=None, expected_bands=1,
                            scale_factor=0.1, valid_range=None, p99_removal=False,
                            year_range=None):
        """Load a folder of dated rasters as the raw cube ``volume`` (T, H, W, B) and its NoData
        mask ``nodata_mask_vol`` (T, H, W), and merge its metadata into ``meta_info``.

        ``mode`` is the folder layout: "standard", "higlass" or "higlass_lai_fpar" (which needs
        ``tile_name``). Returns (volume, nodata_mask_vol).
        """
        if mode == "higlass":
            print(">>> Using HiGLASS Loader Mode <<<")
            loader, start, end = self.loader, self.global_start_date, self.global_end_date
            result = loader.load_folder_HiGLASS(
                folder_path=folder_path, scale_factor=scale_factor, valid_range=valid_range,
                p99_removal=p99_removal, global_start_date=start, global_end_date=end)
        elif mode == "higlass_lai_fpar":
            if tile_name is None:
                raise ValueError("Mode 'higlass_lai_fpar' requires 'tile_name' to be specified.")
            print(f">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile {tile_name} <<<")
            loader, start, end = self.loader, self.global_start_date, self.global_end_date
            result = loader.load_folder_HiGLASS_LAI_FPAR(
                folder_path=folder_path, tile_name=tile_name, scale_factor=scale_factor,
                valid_range=valid_range, p99_removal=p99_removal, global_start_date=start,
                global_end_date=end, year_range=year_range)
        else:
            loader, start, end = self.loader, self.global_start_date, self.global_end_date
            result = loader.load_folder(
                folder_path=folder_path, expected_bands=expected_bands, scale_factor=scale_factor,
                valid_range=valid_range, p99_removal=p99_removal, global_start_date=start,
                global_end_date=end)
        volume, nodata_mask, meta = result
        self.volume = volume
        self.nodata_mask_vol = nodata_mask
        self.meta_info.update(meta)
        if "trans_matrix" in self.meta_info:
            self.trans_matrix = self.meta_info["trans_matrix"]
        self.meta_info["scale_factor"] = scale_factor
        return self.volume, self.nodata_mask_vol

    def load_dataset_zarr(self, zarr_path, variable=None, scale_factor=None, valid_range=None):
        """Read one Zarr variable whole into memory as value rows normalised to [0, 1] by
        ``valid_range`` (required, physical units); cells the store leaves NaN are NoData."""
        from klvrkit.encoder.cubeflow import ZarrStreamingSource

        print(f">>> Using Zarr In-Memory Loader (variable={variable!r}) <<<")
        if valid_range is None:
            raise ValueError(
                "load_dataset_zarr requires input_valid_range (used as both physical-unit clip "
                "and normalisation endpoints).")
        src = ZarrStreamingSource(
            zarr_path=zarr_path, variable=variable, global_start_date=self.global_start_date,
            global_end_date=self.global_end_date, scale_factor=scale_factor,
            valid_range=valid_range, dtype_np=self.dtype_np)
        T, H, W, B = src.n_timesteps, src.height, src.width, src.n_bands
        itemsize = np.dtype(self.dtype_np).itemsize
        gb = T * H * W * B * itemsize / 1e9
        print(f"  Loading full volume into RAM: ({T}, {H}, {W}, {B}) "
              f"{np.dtype(self.dtype_np).name} ~{gb:.1f} GB, normalised to [0, 1] by valid_range")
        frames = src.read_timesteps(np.arange(T, dtype=np.int64))
        rows = np.ascontiguousarray(frames.reshape(T * H * W, B))
        if not rows.flags["WRITEABLE"]:
            rows = rows.copy()
        values = torch.from_numpy(rows)
        # a NaN of the store is NoData: out of training, value 0
        nodata = ~torch.isfinite(values).all(dim=1)
        values[nodata] = 0
        vmin, vmax = float(valid_range[0]), float(valid_range[1])
        self.cpu_values = values
        self.cpu_mask = ~nodata
        self.channel_ranges = [[vmin, vmax] for _ in range(B)]
        self.meta_info.update(src.build_meta_info())
        if "trans_matrix" in self.meta_info:
            self.trans_matrix = self.meta_info["trans_matrix"]
        self.meta_info["scale_factor"] = src.scale_factor
        self.meta_info["data_range"] = self.channel_ranges
        self.meta_info["use_log"] = False
        self.volume = None
        self.nodata_mask_vol = None

    def load_dataset_zarr_streaming(self, zarr_path, variable=None, scale_factor=None,
                                    valid_range=None):
        """Attach one Zarr variable as ``streaming_source``: frames are read when training asks
        for them, normalised by ``valid_range`` (required by preparation, not here)."""
        from klvrkit.encoder.cubeflow import ZarrStreamingSource

        print(f">>> Using Zarr Streaming Mode (variable={variable!r}) <<<")
        self.streaming_source = ZarrStreamingSource(
            zarr_path=zarr_path, variable=variable, global_start_date=self.global_start_date,
            global_end_date=self.global_end_date, scale_factor=scale_factor,
            valid_range=valid_range, dtype_np=self.dtype_np)
        src = self.streaming_source
        self.meta_info.update(src.build_meta_info())
        if "trans_matrix" in self.meta_info:
            self.trans_matrix = self.meta_info["trans_matrix"]
        self.meta_info["scale_factor"] = src.scale_factor
        print(f"  Streaming source: {src.n_timesteps} timesteps, {src.height} x {src.width} grid, "
              f"{src.n_bands} channel(s)")
        self.volume = None
        self.nodata_mask_vol = None

    # --- training-data preparation -----------------------------------------------------
    def prepare_training_data_optimized(self, use_log=False, norm_mode=3,
                                        force_zero_training=False, block_size=(1, 1)):
        """Turn the loaded data into training inputs: normalised value rows ``cpu_values``, the
        used-row mask ``cpu_mask``, per-band ``channel_ranges``, the frame-time table
        ``time_lut`` and the cell coordinate cache ``xyz_cache``.

        ``norm_mode`` picks the coordinates (3 pixel, 2 plane, 0 and 1 unit sphere; any other
        value is refused with ValueError before anything changes); ``force_zero_training``
        trains NoData pixels as 0.0; ``block_size`` (rows, columns) other than (1, 1) regroups
        the rows into pixel blocks. NaN and infinite values are NoData. With
        ``keep_source_values`` set, ``source_values`` keeps a float32 copy of the loaded values
        (NoData as NaN) on the pixel grid, parked in a file of the spill folder until a pass
        reads it: the residual and metrics passes then compare what a reader returns with them
        instead of with the normalised rows mapped back, and the rows take the training type.
        """
        from klvrkit.encoder import _fitprep
        from klvrkit.utils.cellcoords import check_norm_mode

        check_norm_mode(norm_mode)
        self.meta_info["norm_mode"] = norm_mode
        block_size = (int(block_size[0]), int(block_size[1]))
        if block_size != (1, 1) and self.streaming_source is not None:
            raise NotImplementedError(
                "block prediction (block_size != (1,1)) is not yet supported in streaming mode.")
        self.source_values = None
        if self.streaming_source is not None:
            _fitprep.prepare_streaming(self, use_log)
        elif self.cpu_values is not None and self.volume is None:
            _fitprep.prepare_prenormalised(self, use_log)
        else:
            _fitprep.volume_to_rows(self, force_zero_training)
            _fitprep.normalise_rows(self, use_log, force_zero_training)
        _fitprep.block_hook(self, block_size)
        _fitprep.build_time_lut(self)
        _fitprep.build_coord_cache(self, norm_mode)

    def _apply_block_reshape(self, block_size):
        """Regroup the pixel rows into rows of ``block_size`` (bh, bw) pixel blocks, padding the
        frames at the bottom and right; a buffer that does not fit in memory spills to disk."""
        from klvrkit.encoder import _fitprep

        _fitprep.block_reshape(self, block_size)

    # --- model, optimiser, losses and sampling -----------------------------------------
    def build_klvr_model(self, xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale,
                         xy_features_per_level, t_hash_size, t_base_resolution, t_n_levels,
                         t_per_level_scale, t_features_per_level, spatial_scale, decoder_hidden,
                         n_hidden_layers, enable_deformation=False, ref_t_for_deformation=-1.0,
                         disable_temporal=False, block_size=(1, 1), temporal_mode="hash3d",
                         code_hash_size=None, code_base_resolution=None, code_n_levels=None,
                         code_per_level_scale=None, code_features_per_level=None,
                         t1d_hash_size=None, t1d_base_resolution=None, t1d_n_levels=None,
                         t1d_per_level_scale=None, t1d_features_per_level=None):
        """Build the network for the loaded data on the encoder's device (`model`) and its
        configuration record (`config`), replacing both. A `Loomfield` for the "tcnn"
        backend, a `Plainloom` otherwise; the record's "type" is "Loomfield" either way."""
        print(f"Building KLVR Model (Quality: xy={xy_hash_size}, t={t_hash_size}, "
              f"disable_temporal={disable_temporal})...")
        n_bands = self.meta_info["n_bands"]
        norm_mode = self.meta_info.get("norm_mode", 3)
        spatial_dims = 2 if (norm_mode == 2 or norm_mode == 3) else 3
        print(f"Detected Spatial Dims: {spatial_dims} (based on norm_mode={norm_mode})")
        block = (int(block_size[0]), int(block_size[1]))
        latent = dict(
            code_hash_size=code_hash_size, code_base_resolution=code_base_resolution,
            code_n_levels=code_n_levels, code_per_level_scale=code_per_level_scale,
            code_features_per_level=code_features_per_level,
            t1d_hash_size=t1d_hash_size, t1d_base_resolution=t1d_base_resolution,
            t1d_n_levels=t1d_n_levels, t1d_per_level_scale=t1d_per_level_scale,
            t1d_features_per_level=t1d_features_per_level)
        grids = dict(
            xy_hash_size=xy_hash_size, xy_base_resolution=xy_base_resolution,
            xy_n_levels=xy_n_levels, xy_per_level_scale=xy_per_level_scale,
            xy_features_per_level=xy_features_per_level,
            t_hash_size=t_hash_size, t_base_resolution=t_base_resolution,
            t_n_levels=t_n_levels, t_per_level_scale=t_per_level_scale,
            t_features_per_level=t_features_per_level,
            spatial_scale=spatial_scale, decoder_hidden=decoder_hidden,
            n_hidden_layers=n_hidden_layers)
        self.model = self._make_network(n_output_dims=n_bands, **grids, spatial_dims=spatial_dims,
                                        enable_deformation=enable_deformation,
                                        ref_t_for_deformation=ref_t_for_deformation,
                                        disable_temporal=disable_temporal, block_size=block,
                                        temporal_mode=temporal_mode, **latent)
        config = {"type": "Loomfield", "train_mode": self.train_mode, "n_bands": n_bands}
        config.update(grids)
        config.update(spatial_dims=spatial_dims, disable_temporal=bool(disable_temporal),
                      block_size=[block[0], block[1]], temporal_mode=temporal_mode)
        # Without them a stored latent model could not be rebuilt, whichever form trained it.
        if str(temporal_mode) == "latent" and not bool(disable_temporal):
            config.update(latent)
        self.config = config

    def _make_network(self, **settings):
        """The network of `settings` (the constructor arguments of both network forms) on the
        encoder's device; an encoder that trains another form replaces this."""
        network = Loomfield if self.train_backend == "tcnn" else Plainloom
        return network(**settings).to(self.device)

    @torch.no_grad()
    def _importance_weights(self, valid_pos_gpu, values, xyz, time_lut, spatial_size, batch,
                            alpha):
        """Sampling weight of each position: the network's mean squared error over the
        position's finite targets, to the power `alpha`, plus 1e-8."""
        from klvrkit.encoder._fitloop import row_error_weights

        self.model.eval()

        def rows(i, j):
            vi = valid_pos_gpu[i:j]
            f_idx = torch.div(vi, spatial_size, rounding_mode="floor")
            s_idx = vi % spatial_size
            coords = torch.cat([xyz[s_idx], time_lut[f_idx].unsqueeze(1)], dim=-1)
            return coords, values[vi]

        w = row_error_weights(self.model, self.use_amp, valid_pos_gpu.numel(), batch,
                              self.device, alpha, rows)
        self.model.train()
        return w

    @staticmethod
    def _trainable_params(module):
        """The parameters of one module: its flat `params` parameter when it has one (as a
        tiny-cuda-nn module does), else all of its parameters in registration order."""
        flat = getattr(module, "params", None)
        if isinstance(flat, nn.Parameter):
            return [flat]
        return list(module.parameters())

    def _split_optimizer_params(self):
        """(hash-grid parameters, decoder parameters) of the current network."""
        hash_params, mlp_params = [], []
        for names, into in ((("enc_spatial", "enc_phenology", "enc_code", "enc_time",
                               "enc_deform"), hash_params),
                            (("decoder", "net_deform"), mlp_params)):
            for name in names:
                module = getattr(self.model, name, None)
                if module is not None:
                    into.extend(self._trainable_params(module))
        return hash_params, mlp_params

    # --- training loop -------------------------------------------------------------------
    def fit(self, epochs=100, batch_size=524288, lr=0.01, lr_hash=None, loss_type="MSE",
            force_zero_training=False, early_stop=False, early_stop_patience=8,
            early_stop_min_delta_rel=0.005, early_stop_warmup_epochs=20, early_stop_ema_alpha=0.3,
            importance_sampling=False, imp_warmup_frac=0.5, imp_alpha=1.0, imp_refresh_epochs=3):
        """Train `model` in place on the prepared data: in memory, or by threaded streaming of
        super batches (forced for a Zarr stream, chosen for data above the in-memory cutoff,
        and taken over when the device runs out of memory). True when training ran to its
        end, early stop included; false when no pixel is valid.

        `loss_type` is one of "MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "MSE_RRMSE",
        "L1", "MSE_SAM", "MSE_LAI_FPAR"; every loss leaves non-finite targets out. A loss
        that turns non-finite stops training with a `ValueError`."""
        from types import SimpleNamespace

        from klvrkit.encoder import _fitloop as loop

        batch_size = loop.check_fit_arguments(loss_type, batch_size)
        opts = SimpleNamespace(
            epochs=epochs, batch_size=batch_size, lr=lr, lr_hash=lr_hash, loss_type=loss_type,
            force_zero_training=force_zero_training, early_stop=early_stop,
            early_stop_patience=early_stop_patience,
            early_stop_min_delta_rel=early_stop_min_delta_rel,
            early_stop_warmup_epochs=early_stop_warmup_epochs,
            early_stop_ema_alpha=early_stop_ema_alpha, importance_sampling=importance_sampling,
            imp_warmup_frac=imp_warmup_frac, imp_alpha=imp_alpha,
            imp_refresh_epochs=imp_refresh_epochs)
        return self._run_fit(opts)

    def _run_fit(self, opts):
        """The training run of `fit` on its checked options; an encoder that trains with
        another engine replaces this."""
        from klvrkit.encoder import _fitloop as loop

        fs = loop.FitState(self)
        num_valid_pixels = loop.set_up(fs, opts)
        if num_valid_pixels is None:
            return False
        plan, early = loop.plan_steps(fs, opts, num_valid_pixels)
        fns = loop.set_up_losses_and_samplers(fs, opts)
        use_streaming = loop.route(fs, opts, num_valid_pixels)
        if not use_streaming:
            use_streaming = loop.train_in_memory(fs, fns, plan, early, opts)
        if use_streaming:
            loop.train_streaming(fs, fns, plan, early, opts)
        return loop.finish(early, opts)

    # --- residuals and quality metrics ---------------------------------------------------
    def compute_residuals(self, threshold=0.005, batch_size=1048576, quantize="int8"):
        """Run the trained network over every valid row and return the outlier track
        (`outlier_idx` int64, `outlier_val` float32): every value whose physical residual
        (target minus prediction) is finite, not zero and at least the band's `threshold`
        taken as a float32 number (less the room a read blending `blend_chunks` chunk models
        takes, but at least half the threshold), with flat index
        ((t * H + y) * W + x) * n_bands + band on the pixel grid, ascending.

        The prediction is the value a reader decodes (float32, in its order of operations);
        the target is the source's own value when the compressor keeps it
        (`keep_source_values` set before preparation), else the prepared row mapped back to
        physical units; the residual is their difference in float64 and compared with the
        threshold in float64. The values left without a residual whose blended read may land
        beyond the threshold (where the floor keeps the room above what the blend leaves) are
        counted for the residual section's report. In block mode each block value is mapped
        to its pixel and positions in the padding beyond the frame are left out. Stores the
        quality-metrics records of the network alone (`_quality_metrics_base`) and after adding the recorded
        residuals back (`_quality_metrics_resid`). `quantize` is only reported. A valid value
        that reads back NaN or infinite cannot be bounded: `ValueError` names the chunk
        (`chunk_name`, else "the model"), the bands and how many such values each has."""
        from klvrkit.encoder import _fitsave as fsv

        print(f"Computing Physical Residuals (Threshold={threshold}, Quantize={quantize})...")
        self.model.eval()
        band_count = self.meta_info["n_bands"]
        scan = fsv.MetricsScan(self)
        n_bands, block_factor = scan.n_bands, scan.block_factor
        thr_t = fsv.threshold_vector(threshold, n_bands, block_factor, self.device)
        margin = fsv.blend_margin(getattr(self, "blend_chunks", 1))
        T = scan.n_frames
        total_pixels = T * scan.spatial_size
        print(f" -> Total Pixels to scan: {total_pixels}")
        fsv.require_rows(self, "compute_residuals")
        found_chunks = []
        after = fsv.ErrorSums(n_bands, self.device)
        blend_beyond = 0

        thr_np = None if scan.native is None else np.ascontiguousarray(
            thr_t.detach().cpu().reshape(-1).numpy(), dtype=np.float64)
        with torch.no_grad():
            for start_idx in tqdm(range(0, total_pixels, batch_size), desc="Residual Stream"):
                if thr_np is not None:
                    kept, beyond, *outliers = scan.native_window(
                        start_idx, min(start_idx + batch_size, total_pixels), thr_np, margin)
                    blend_beyond += beyond
                    if kept is not None:
                        after.add_sums(kept)
                    if outliers[0].size:
                        found_chunks.append(outliers)
                    continue
                found = scan.window(start_idx, min(start_idx + batch_size, total_pixels))
                if found is None:
                    continue
                _, diff, pred, target, pixels = found
                blend_room, room = fsv.residual_room(thr_t, margin, target)
                deadzone = (diff.abs() < room) | (diff == 0)
                after.add(torch.where(deadzone, diff, torch.zeros_like(diff)))
                short = deadzone & ~(diff.abs() < blend_room)
                short &= torch.isfinite(target) & torch.isfinite(pred)
                blend_beyond += int((short.cpu() & (pixels >= 0)).sum())
                outlier_mask = ~deadzone & (pixels >= 0)
                if not bool(outlier_mask.any()):
                    continue
                pos = torch.nonzero(outlier_mask, as_tuple=False)
                r, c = pos[:, 0], pos[:, 1]
                found_chunks.append([pixels[r, c].cpu().numpy(),
                                     diff[r, c].float().cpu().numpy(),
                                     pred[r, c].float().cpu().numpy(),
                                     target[r, c].float().cpu().numpy()])
        scan.require_finite_reads(getattr(self, "chunk_name", None) or "the model")

        if found_chunks:
            outlier_idx, outlier_val, reads, targets = (
                np.concatenate(parts).astype(dtype, copy=False)
                for parts, dtype in zip(zip(*found_chunks),
                                        (np.int64, np.float32, np.float32, np.float32)))
            if block_factor > 1:  # pixels of block rows come in block order
                order = np.argsort(outlier_idx, kind="stable")
                outlier_idx, outlier_val, reads, targets = (
                    a[order] for a in (outlier_idx, outlier_val, reads, targets))
        else:
            outlier_idx = np.zeros(0, dtype=np.int64)
            outlier_val = reads = targets = np.zeros(0, dtype=np.float32)
        cells = T * scan.pixel_h * scan.pixel_w * n_bands
        if outlier_idx.size:
            print(f" -> Outlier escape track: {outlier_idx.size} values "
                  f"({outlier_idx.size * 100.0 / cells:.4f}% of pixels)")
        before = scan.sums
        base = self._finalize_metrics(before.sse, before.sae, before.max, scan.m_n, band_count,
                                      source="model")
        resid = self._finalize_metrics(after.sse, after.sae, after.max, scan.m_n, band_count,
                                       source="residual")
        self._quality_metrics_base = base
        self._quality_metrics_resid = resid
        # what the residual section checks its codes against, for these very outliers
        self._residual_read_back = {
            "index": outlier_idx, "reads": reads, "targets": targets,
            "threshold": np.ascontiguousarray(thr_t.detach().cpu().reshape(-1)[:n_bands].numpy(),
                                              dtype=np.float64),
            "margin": margin, "kept": (after.sse, after.sae, after.max, scan.m_n),
            "blend_beyond": blend_beyond}
        return outlier_idx, outlier_val

    def _finalize_metrics(self, m_sse, m_sae, m_max, m_n, n_bands, source):
        """The quality-metrics record of per-band error sums in physical units, or None when no
        band counted a value. `m_n` is a per-band tensor of counts or one count for all."""
        if isinstance(m_n, torch.Tensor):
            counts = m_n.detach().cpu().numpy().astype(np.float64)
        else:
            counts = np.full(n_bands, float(m_n), dtype=np.float64)
        if not bool((counts > 0).any()):
            return None
        sse = m_sse.detach().cpu().numpy()
        sae = m_sae.detach().cpu().numpy()
        mx = m_max.detach().cpu().numpy()
        bands = []
        for b in range(n_bands):
            n = float(counts[b])
            if n > 0:
                rmse = float(np.sqrt(np.float64(sse[b]) / n))
                mae = float(np.float64(sae[b]) / n)
            else:
                rmse = mae = 0.0
            bands.append({"rmse": rmse, "mae": mae, "max": float(mx[b]), "n_valid": int(n)})
        return {"unit": "physical", "source": source, "n_valid": int(counts.sum()),
                "bands": bands}

    def compute_quality_metrics(self, n_frames=24, batch_size=1048576):
        """Per-band RMSE, MAE and largest error in physical units on `n_frames` evenly spaced
        frames, as a quality-metrics record labelled "sampled(<k>f)"; None without a model,
        without counted values, or without prepared rows in memory (a streaming source)."""
        from klvrkit.encoder import _fitsave as fsv

        if self.model is None:
            return None
        scan = fsv.MetricsScan(self)
        frames = fsv.sample_frames(n_frames, scan.n_frames)
        if self.cpu_mask is None or (scan.source is None and self.cpu_values is None
                                     and getattr(self, "_pooled_rows", None) is None):
            print(" -> Quality metrics skipped: no training rows in memory")
            return None
        S = scan.spatial_size
        with torch.no_grad():
            for f in frames.tolist():
                for start in range(f * S, (f + 1) * S, batch_size):
                    if scan.native is not None:
                        scan.native_window(start, min(start + batch_size, (f + 1) * S))
                    else:
                        scan.window(start, min(start + batch_size, (f + 1) * S))
        sums = scan.sums
        return self._finalize_metrics(sums.sse, sums.sae, sums.max, scan.m_n, scan.n_bands,
                                      source=f"sampled({len(frames)}f)")

    # --- container serialisation -------------------------------------------------------
    def save_klvr(self, filename, quantization_bit=16, mask_mode="static", save_residuals=False,
                  residual_threshold=0.005, residual_dtype="int16"):
        """Write the trained model as a single-chunk container at `filename` and, when
        `save_residuals` finds outliers, a "-rectified.klvr" companion whose chunk carries the
        residual track. `quantization_bit` 8 or 16: integer hash-grid weights with a float16
        decoder; anything else: float16 weights. `mask_mode` "static", "dynamic" or "no".
        `residual_threshold` is in the data's own units (the values times `data_scale`), a
        number or one per band: every valid value missed by that much or more goes into the
        residual track, so it bounds the companion's maximum error of every valid value: on
        the values as loaded when `keep_source_values` was set before preparation, else on
        the values the normalised rows stand for (which may differ from them by rounding).
        A model with a deformation branch is refused with `ValueError`."""
        from klvrkit.encoder import _fitsave as fsv
        from klvrkit.format.blobcodec import write_chunk_bytes

        art = fsv.save_artifacts(self, "save_klvr", quantization_bit, mask_mode, save_residuals,
                                 residual_threshold, residual_dtype)
        meta_obj = art["meta"]
        chunk_meta_std = art["chunk_meta_std"]
        chunk_meta_rect = art["chunk_meta_rect"]
        weights_bytes = art["weights_bytes"]
        mask_bytes = art["mask_bytes"]
        residual_bytes = art["residual_bytes"]
        print(f"=== Saving Standard Version: {filename} ===")
        blob_std = write_chunk_bytes(chunk_meta_std, weights_bytes, mask_bytes, b"")
        self._write_v09_container(filename, meta_obj, blob_std)
        if save_residuals and chunk_meta_rect is not None:
            if int(art["residual_outliers"]) > 0:
                rectified_path = fsv.rectified_path(filename)
                print(f"=== Saving Rectified Version: {rectified_path} ===")
                blob_rect = write_chunk_bytes(chunk_meta_rect, weights_bytes, mask_bytes,
                                              residual_bytes)
                self._write_v09_container(rectified_path, meta_obj, blob_rect)
            else:
                print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===")
        print("All Versions Saved.")

    def save_chunk_blob(self, filename, quantization_bit=16, mask_mode="static",
                        save_residuals=False, residual_threshold=0.005, residual_dtype="int16"):
        """Write the trained model as one chunk blob file (with its residual section when
        `save_residuals` finds outliers): first to "<filename>.part" in the same folder, then
        moved over `filename`. Returns (outer `Meta`, `ChunkMeta` written, blob size in bytes).
        `residual_threshold` is in the data's own units (the values times `data_scale`), a
        number or one per band: with `save_residuals` it bounds the maximum error of every
        valid value (against the values as loaded with `keep_source_values`, see `save_klvr`).
        A model with a deformation branch is refused with `ValueError`."""
        from klvrkit.encoder import _fitsave as fsv
        from klvrkit.format.blobcodec import write_chunk_bytes

        art = fsv.save_artifacts(self, "save_chunk_blob", quantization_bit, mask_mode,
                                 save_residuals, residual_threshold, residual_dtype)
        meta_obj = art["meta"]
        if (save_residuals and art["chunk_meta_rect"] is not None
                and int(art["residual_outliers"]) > 0):
            cm, rb = art["chunk_meta_rect"], art["residual_bytes"]
        else:
            cm, rb = art["chunk_meta_std"], b""
            if save_residuals and art["chunk_meta_rect"] is not None:
                print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)")
        blob = write_chunk_bytes(cm, art["weights_bytes"], art["mask_bytes"], rb)
        out_path = _Path(filename)
        out_path.parent.mkdir(parents=True, exist_ok=True)
        fsv.write_file_replacing(out_path, blob)
        print(f" -> chunk blob written: {out_path}  ({fsv.mb(len(blob))} MB)")
        return meta_obj, cm, len(blob)

    def _build_v09_artifacts(self, *, quantization_bit, mask_mode, save_residuals=False,
                             residual_threshold=0.005, residual_dtype="int16"):
        """Every piece of one chunk and its container from the current network and data: the
        outer `Meta`, the standard and (with residuals) the rectified chunk metadata with their
        quality metrics, and the weights, mask and residual sections. Writes nothing."""
        from klvrkit.encoder import _fitsave as fsv

        if hasattr(self.model, "config_params"):
            self.config.update(self.model.config_params)
        self.config.setdefault("block_size", [1, 1])
        mi = self.meta_info
        if "original_shape" in mi:
            t_, h_, w_, c_ = mi["original_shape"]
            pixel_shape = [int(t_), int(h_), int(w_), int(c_)]
        else:
            pixel_shape = [len(mi.get("timestamps", [])), mi.get("height", 0),
                           mi.get("width", 0), mi.get("n_bands", 1)]
        T, H, W, C_ = (int(v) for v in pixel_shape)
        print("Packaging KLVR assets...")
        weights_bytes, quant_info_dict = self._build_weights_bytes(quantization_bit)
        mask_bytes = self._build_mask_bytes(mask_mode, T, H, W)
        residual_bytes, residual_info = b"", None
        if save_residuals:
            # Residuals correct what a reader decodes: the network with its stored weights.
            with fsv.network_as_stored(self.model, weights_bytes, quant_info_dict):
                residual_bytes, residual_info = self._build_residual_bytes(
                    T, H, W, C_, residual_threshold=residual_threshold,
                    residual_dtype=residual_dtype)
        meta = self._build_outer_meta(pixel_shape)
        chunk_meta_std = self._build_chunk_meta(quant_info_dict, has_residuals=False,
                                                residual_info_dict=None)
        chunk_meta_rect = None
        if save_residuals:
            chunk_meta_rect = self._build_chunk_meta(quant_info_dict, has_residuals=True,
                                                     residual_info_dict=residual_info)
            base = getattr(self, "_quality_metrics_base", None)
            resid = getattr(self, "_quality_metrics_resid", None)
        else:
            base = self.compute_quality_metrics()
            resid = None
        if base is not None:
            chunk_meta_std.extras["quality_metrics"] = base
        if chunk_meta_rect is not None and resid is not None:
            chunk_meta_rect.extras["quality_metrics"] = resid
            if base is not None:
                chunk_meta_rect.extras["quality_metrics_pre_residual"] = base
        outliers = int(residual_info.get("outlier_count", 0)) if residual_info else 0
        return {"meta": meta, "chunk_meta_std": chunk_meta_std,
                "chunk_meta_rect": chunk_meta_rect, "weights_bytes": weights_bytes,
                "mask_bytes": mask_bytes, "residual_bytes": residual_bytes,
                "residual_outliers": outliers}

    def _build_weights_bytes(self, quantization_bit):
        """(weights section, quantisation recipe) of the network's current weights: with
        `quantization_bit` 8 or 16 every grid component as per-tensor integer codes and the
        decoder as float16, otherwise everything as float16; one zstd frame."""
        from klvrkit import _codec
        from klvrkit.encoder import _fitsave as fsv

        tensors, names = fsv.weight_components(self.model, self.config)
        arrays = [fsv.host_float32(t) for t in tensors]
        bits = int(quantization_bit) if quantization_bit in (8, 16) else 0
        raw, scales, max_abs = _codec.weights_encode(arrays, bits)
        if bits:
            mode = f"int{bits}_per_tensor_f16dec"
            for name, a, m, sc in zip(names[:-1], arrays[:-1], max_abs, scales):
                print(f"   - {name}:   {a.size:>9d} params, |max|={m:.4g}, int{bits} "
                      f"scale={sc:.4g}")
            dec = arrays[-1]
            print(f"   - {names[-1]}: {dec.size:>9d} params, |max|={max_abs[-1]:.4g}, stored as "
                  f"float16 ({dec.size * 2 / 1024:.1f} KB)")
            quant_info_dict = {"mode": mode, "scales": [float(v) for v in scales],
                               "sizes": [int(a.size) for a in arrays[:-1]],
                               "components": list(names[:-1]), "decoder_size": int(dec.size),
                               "decoder_name": names[-1]}
        else:
            quant_info_dict = {"mode": "float16"}
        weights_bytes = fast_compress(raw)
        print(f" -> Weights Ready: {fsv.mb(len(weights_bytes))} MB ({quant_info_dict['mode']})")
        return weights_bytes, quant_info_dict

    def _build_mask_bytes(self, mask_mode, N, H, W):
        """The NoData mask section of an N x H x W pixel cube ("no": empty; "static": one
        frame, NoData where NoData in every frame; otherwise one frame per time step). In
        block mode the pixel mask kept before the block reshape is stored when there is one."""
        from klvrkit import _codec
        from klvrkit.encoder import _fitsave as fsv

        if mask_mode == "no" or getattr(self, "cpu_mask", None) is None:
            print(" -> Mask (Real): None")
            return b""
        valid = fsv.host_bool(self.cpu_mask)
        bh, bw = fsv.block_shape(getattr(self, "config", None) or {"block_size": [1, 1]})
        if (bh, bw) != (1, 1):
            pixels = getattr(self, "_pixel_valid_mask", None)
            if pixels is not None and tuple(pixels.shape) == (N, H, W):
                valid, bh, bw = fsv.host_bool(pixels), 1, 1
        static = mask_mode == "static"
        print(" -> Mask (Real): Static" if static else " -> Mask (Real): Dynamic")
        payload = _codec.mask_encode(valid, N, H, W, bh, bw, static, 3)
        print(f" -> Mask Packed: {fsv.mb(len(payload))} MB ({1 if static else N} frames)")
        return payload

    def _build_residual_bytes(self, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
        """(residual section, residual recipe) of a fresh residual pass: per frame, the sorted
        positions of the outliers (zstd) and their values (xz), in the source's integer units
        when it has per-band scales and no value needs more than int16, else as int16 with one
        scale per frame."""
        from klvrkit import _codec
        from klvrkit.encoder import _fitsave as fsv

        if self.streaming_source is not None:
            raise NotImplementedError(
                "save_residuals is not yet supported in zarr_streaming mode (would require "
                "streaming the full archive a second time).")
        print(" -> Computing Residuals for Ultra version (sparse)...")
        idx, val = self.compute_residuals(threshold=residual_threshold, quantize=residual_dtype)
        band_scales = fsv.native_band_scales(self.meta_info, getattr(self, "config", None), C_)
        read_back = getattr(self, "_residual_read_back", None)
        if read_back is None or read_back["index"] is not idx:
            read_back = None  # a pass that did not say what the reader rebuilds
        checks = {} if read_back is None else {
            "reads": read_back["reads"], "targets": read_back["targets"],
            "threshold": read_back["threshold"], "margin": read_back["margin"]}
        enc = _codec.residual_encode(idx, val, T_, H_, W_, C_, band_scales, 3, 6, **checks)
        native = enc["value_mode"] == "native"
        if native:
            print(f" -> Residual value mode: native DN (per-band scale={band_scales.tolist()})")
        elif band_scales is not None:
            print(" -> Residual value mode: per-frame int16 (whole digital numbers cannot hold "
                  "every residual within int16 and the threshold)")
        if read_back is not None:
            self._quality_metrics_resid = fsv.read_back_record(self, read_back,
                                                               enc["error_sums"])
            if enc["beyond_bound"]:
                print(f" -> {enc['beyond_bound']} stored residuals read back up to "
                      f"{enc['largest_error']:.6g} off: their frame's int16 step is too coarse "
                      f"for the threshold {fsv.threshold_record(residual_threshold)}")
            blended = read_back["blend_beyond"] + enc["blend_beyond"]
            if blended:
                print(f" -> {blended} values may read back beyond the threshold "
                      f"{fsv.threshold_record(residual_threshold)} where a read blends chunk "
                      f"models: at their size the blend's float32 rounding leaves less than "
                      f"half the threshold of room")
        section, n = enc["section"], int(enc["outlier_count"])
        if n == 0:
            print(f" -> Residuals Packed: {fsv.mb(len(section))} MB (0 outliers)")
        else:
            print(f" -> Residuals Packed: {fsv.mb(len(section))} MB (delta-pos "
                  f"{fsv.mb(enc['position_bytes'])} MB + {enc['dtype']} vals "
                  f"{fsv.mb(enc['value_bytes'])} MB for {n} outliers)")
        residual_info = {
            "dtype": enc["dtype"], "value_mode": enc["value_mode"],
            "band_scales": band_scales.tolist() if native else None,
            "threshold": fsv.threshold_record(residual_threshold),
            "scale": float(self.meta_info.get("scale_factor", 1.0)), "main_codec": "zstd",
            "outlier_layout": "chunked_v1", "outlier_count": n,
            "outlier_value_scale": float(enc["outlier_value_scale"]),
            "outlier_vals_codec": "lzma"}
        return section, residual_info

    def _build_outer_meta(self, pixel_shape):
        """The container's `Meta` of the cube this compressor trained on: shape `pixel_shape`
        (frames, rows, columns, bands) over the axes time, y, x, band, with band records, the
        geotransform and the time axis taken from `meta_info`."""
        from klvrkit.encoder import _fitsave as fsv
        from klvrkit.format.affine import coerce_affine
        from klvrkit.format.meta import BandInfo, Meta, TimeInfo

        _, _, _, n = (int(v) for v in pixel_shape)
        mi = self.meta_info
        bands_in = mi.get("bands")
        if isinstance(bands_in, list):
            bands = [BandInfo.from_dict(b) for b in bands_in]
        else:
            bands = fsv.flat_band_records(mi, n, BandInfo)
        transform = mi.get("transform")
        if transform is None or (isinstance(transform, (list, tuple)) and len(transform) == 0):
            transform = None
        else:
            try:
                transform = coerce_affine(transform)
            except Exception:
                transform = None
        time = None
        timestamps = mi.get("timestamps", [])
        if timestamps:
            start, end = self.global_start_date, self.global_end_date
            time = TimeInfo(values=[fsv.isoize(s) for s in timestamps],
                            calendar=mi.get("calendar", "gregorian"),
                            global_start=fsv.isoize(start) if start else None,
                            global_end=fsv.isoize(end) if end else None)
        return Meta(shape=list(pixel_shape), axes=["time", "y", "x", "band"],
                    dtype=str(mi.get("dtype", "uint8")), bands=bands, crs=mi.get("crs") or None,
                    transform=transform, pixel_anchor=mi.get("pixel_anchor", "upper_left"),
                    missing_fill=mi.get("missing_fill"), use_log=bool(mi.get("use_log", False)),
                    time=time)

    def _build_chunk_meta(self, quant_info_dict, *, has_residuals, residual_info_dict):
        """A new `ChunkMeta` of the trained model: a copy of `config`, the weights and residual
        recipes, the trained value range, the training time window (when both global dates
        are set) and the coordinate normalisation extras of `meta_info`."""
        from klvrkit.encoder import _fitsave as fsv
        from klvrkit.format.blobcodec import (ChunkMeta, QuantizationInfo, ResidualInfo,
                                              TrainTimeRange)

        mi = self.meta_info
        time_range = None
        if self.global_start_date and self.global_end_date:
            start = fsv.isoize(self.global_start_date)
            end = fsv.isoize(self.global_end_date)
            time_range = TrainTimeRange(start=start, end=end,
                                        n_frames=len(mi.get("timestamps", [])))
        data_range = fsv.train_data_range(mi)
        residual_info = (None if residual_info_dict is None
                         else ResidualInfo.from_dict(residual_info_dict))
        extras = fsv.chunk_extras(mi)
        model_config = dict(self.config)
        quant = QuantizationInfo.from_dict(quant_info_dict)
        return ChunkMeta(model_config=model_config, quantization_info=quant,
                         train_data_range=data_range, train_time_range=time_range,
                         has_residuals=bool(has_residuals), residual_info=residual_info,
                         extras=extras)

    def _write_v09_container(self, filename, meta_obj, chunk_blob):
        """Write `chunk_blob` as the one chunk of a container at `filename` that covers the
        whole cube of `meta_obj`."""
        from klvrkit.format.manifest import AxisChunking, ChunkEntry, Manifest
        from klvrkit.format.blobcodec import encode_chunk_filename
        from klvrkit.format.container import write_container

        T, H, W = meta_obj.n_frames, meta_obj.height, meta_obj.width
        member = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
        grid = {axis: AxisChunking(n=1, regular=True, size=size)
                for axis, size in (("time", T), ("y", H), ("x", W))}
        entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                           file=member, size_bytes=len(chunk_blob))
        manifest = Manifest(chunk_grid=grid, chunks=[entry])
        write_container(filename, meta_obj, manifest, [(member, chunk_blob)])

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
from klvrkit.encoder.compression import fast_compress
from klvrkit.utils.compression import fast_decompress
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
        self.train_mode = _resolve_train_mode(train_mode)
        self.train_backend, self.device = self.train_mode.split("_", 1)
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
        self.loader = KLVRDatasetLoader(dtype=self.dtype_np)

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
        the rows into pixel blocks. NaN and infinite values are NoData.
        """
        from klvrkit.encoder import _fitprep
        from klvrkit.utils.cellcoords import check_norm_mode

        check_norm_mode(norm_mode)
        self.meta_info["norm_mode"] = norm_mode
        block_size = (int(block_size[0]), int(block_size[1]))
        if block_size != (1, 1) and self.streaming_source is not None:
            raise NotImplementedError(
                "block prediction (block_size != (1,1)) is not yet supported in streaming mode.")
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
        network = Loomfield if self.train_backend == "tcnn" else Plainloom
        model = network(n_output_dims=n_bands, **grids, spatial_dims=spatial_dims,
                        enable_deformation=enable_deformation,
                        ref_t_for_deformation=ref_t_for_deformation,
                        disable_temporal=disable_temporal, block_size=block,
                        temporal_mode=temporal_mode, **latent)
        self.model = model.to(self.device)
        config = {"type": "Loomfield", "train_mode": self.train_mode, "n_bands": n_bands}
        config.update(grids)
        config.update(spatial_dims=spatial_dims, disable_temporal=bool(disable_temporal),
                      block_size=[block[0], block[1]], temporal_mode=temporal_mode)
        # Without them a stored latent model could not be rebuilt, whichever form trained it.
        if str(temporal_mode) == "latent" and not bool(disable_temporal):
            config.update(latent)
        self.config = config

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
        raise NotImplementedError("compute_residuals")

    def _finalize_metrics(self, m_sse, m_sae, m_max, m_n, n_bands, source):
        raise NotImplementedError("_finalize_metrics")

    def compute_quality_metrics(self, n_frames=24, batch_size=1048576):
        raise NotImplementedError("compute_quality_metrics")

    # --- container serialisation -------------------------------------------------------
    def save_klvr(self, filename, quantization_bit=16, mask_mode="static", save_residuals=False,
                  residual_threshold=0.005, residual_dtype="int16"):
        raise NotImplementedError("save_klvr")

    def save_chunk_blob(self, filename, quantization_bit=16, mask_mode="static",
                        save_residuals=False, residual_threshold=0.005, residual_dtype="int16"):
        raise NotImplementedError("save_chunk_blob")

    def _build_v09_artifacts(self, *, quantization_bit, mask_mode, save_residuals=False,
                             residual_threshold=0.005, residual_dtype="int16"):
        raise NotImplementedError("_build_v09_artifacts")

    def _build_weights_bytes(self, quantization_bit):
        raise NotImplementedError("_build_weights_bytes")

    def _build_mask_bytes(self, mask_mode, N, H, W):
        raise NotImplementedError("_build_mask_bytes")

    def _build_residual_bytes(self, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
        raise NotImplementedError("_build_residual_bytes")

    def _build_outer_meta(self, pixel_shape):
        raise NotImplementedError("_build_outer_meta")

    def _build_chunk_meta(self, quant_info_dict, *, has_residuals, residual_info_dict):
        raise NotImplementedError("_build_chunk_meta")

    def _write_v09_container(self, filename, meta_obj, chunk_blob):
        raise NotImplementedError("_write_v09_container")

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
    raise NotImplementedError("_has_tinycudann")


def _resolve_train_mode(train_mode="tcnn_cuda"):
    raise NotImplementedError("_resolve_train_mode")


class KLVRCompressor:
    """Main compressor for geospatial time-series data.
    Handles data loading, model training, and model saving.
    Supports multiple data modes: standard, HiGLASS, HiGLASS LAI/FPAR.
    """

    # --- construction and data loading -------------------------------------------------
    def __init__(self, train_dtype="auto", global_start_date=None, global_end_date=None,
                 train_mode="tcnn_cuda"):
        raise NotImplementedError("__init__")

    def load_dataset_folder(self, folder_path, mode="standard", tile_name=None, expected_bands=1,
                            scale_factor=0.1, valid_range=None, p99_removal=False,
                            year_range=None):
        raise NotImplementedError("load_dataset_folder")

    def load_dataset_zarr(self, zarr_path, variable=None, scale_factor=None, valid_range=None):
        raise NotImplementedError("load_dataset_zarr")

    def load_dataset_zarr_streaming(self, zarr_path, variable=None, scale_factor=None,
                                    valid_range=None):
        raise NotImplementedError("load_dataset_zarr_streaming")

    # --- training-data preparation -----------------------------------------------------
    def prepare_training_data_optimized(self, use_log=False, norm_mode=3,
                                        force_zero_training=False, block_size=(1, 1)):
        raise NotImplementedError("prepare_training_data_optimized")

    def _apply_block_reshape(self, block_size):
        raise NotImplementedError("_apply_block_reshape")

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

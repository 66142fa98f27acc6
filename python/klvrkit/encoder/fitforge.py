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
        raise NotImplementedError("build_klvr_model")

    @torch.no_grad()
    def _importance_weights(self, valid_pos_gpu, values, xyz, time_lut, spatial_size, batch,
                            alpha):
        raise NotImplementedError("_importance_weights")

    @staticmethod
    def _trainable_params(module):
        raise NotImplementedError("_trainable_params")

    def _split_optimizer_params(self):
        raise NotImplementedError("_split_optimizer_params")

    # --- training loop -------------------------------------------------------------------
    def fit(self, epochs=100, batch_size=524288, lr=0.01, lr_hash=None, loss_type="MSE",
            force_zero_training=False, early_stop=False, early_stop_patience=8,
            early_stop_min_delta_rel=0.005, early_stop_warmup_epochs=20, early_stop_ema_alpha=0.3,
            importance_sampling=False, imp_warmup_frac=0.5, imp_alpha=1.0, imp_refresh_epochs=3):
        raise NotImplementedError("fit")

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

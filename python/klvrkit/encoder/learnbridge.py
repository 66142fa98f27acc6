"""Native trainer adapter: trains one neural field with the native engine's trainers (CPU,
WebGPU, CUDA) while keeping the system's flat weight layout, with a fall-back to the CPU."""

from __future__ import annotations

import json
import numbers
import os
import sys
from collections.abc import Mapping

import numpy as np

from klvrkit._argcheck import as_int
from klvrkit._engine import import_engine
from klvrkit.models import layout
from klvrkit.reader.inferbridge import validate_native_config

_native = import_engine()

HAS_NATIVE = _native is not None

_DEVICES = ("cpu", "wgpu", "cuda")
_ENGINE_CLASSES = {"cpu": "NativeTrainer", "wgpu": "NativeWgpuTrainer", "cuda": "NativeCudaTrainer"}
_DECODER_CLASSES = {"cpu": "NativeDecoder", "wgpu": "NativeWgpuDecoder", "cuda": "NativeCudaDecoder"}
_GPU_DEVICES = ("wgpu", "cuda")

_PROFILE_KEYS = (
    "loss",
    "resident_sample_ms",
    "backward_ms",
    "forward_ms",
    "hash_forward_ms",
    "mlp_forward_ms",
    "loss_ms",
    "mlp_input_gradient_ms",
    "hash_gradient_ms",
    "mlp_gradient_ms",
    "adam_ms",
    "host_total_ms",
)
_GPU_TOTAL_KEYS = ("resident_sample_ms", "backward_ms", "mlp_gradient_ms", "adam_ms")


def _engine():
    # Looked up per call so a replaced module attribute (tests, reloads) takes effect at once.
    return globals()["_native"]


def _as_float(value, name):
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    return float(value)


def _f32(values):
    return np.ascontiguousarray(values, dtype=np.float32)


def _half_words(targets):
    """Targets as binary16 halves packed two to a uint32 word, the even-numbered half low."""
    halves = np.ascontiguousarray(targets, dtype=np.float16).reshape(-1)
    if halves.size % 2:
        halves = np.concatenate([halves, np.zeros(1, dtype=np.float16)])
    if sys.byteorder == "little":
        return halves.view(np.uint32)  # no copy: the pairs already lie in word order
    bits = halves.view(np.uint16).astype(np.uint32).reshape(-1, 2)
    return np.ascontiguousarray(bits[:, 0] | (bits[:, 1] << np.uint32(16)))


def _f32_words(targets):
    return np.ascontiguousarray(np.ascontiguousarray(targets, dtype=np.float32).reshape(-1).view(np.uint32))


class NativeTrainer:
    """Trains one model of the native profile on the engine's CPU, WebGPU or CUDA trainer."""

    def __init__(self, model_config, device="cpu"):
        if not isinstance(model_config, Mapping) or not all(isinstance(k, str) for k in model_config):
            raise TypeError(
                f"model_config must be a string-keyed mapping, got {type(model_config).__name__}"
            )
        if not isinstance(device, str):
            raise TypeError(f"device must be a str, got {type(device).__name__}")
        self._validate_config(model_config)
        if device not in _DEVICES:
            raise ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'")
        self._config = dict(model_config)
        self.fallback_reason = None
        self._inference_decoder = None
        self._loss_weights = None
        if device in _GPU_DEVICES:
            try:
                self._set_trainer(device)
            except Exception as exc:  # any GPU set-up failure means: train on the CPU
                self.fallback_reason = str(exc)
                self._set_trainer("cpu")
        else:
            self._set_trainer("cpu")
        self.requested_device = device

    @staticmethod
    def _validate_config(model_config):
        validate_native_config(model_config)

    def _set_trainer(self, device):
        class_name = _ENGINE_CLASSES[device]
        engine = _engine()
        if engine is None or not hasattr(engine, class_name):
            raise RuntimeError(
                f"NativeTrainer device='{device}' requires a klvrkit wheel with matching "
                "built-in training support"
            )
        self.device = device
        self._trainer = getattr(engine, class_name)(json.dumps(self._config))
        self.output_dim = int(self._trainer.output_dim)
        self.weight_count = int(self._trainer.weight_count)
        self._inference_decoder = None

    # -- status -------------------------------------------------------------------------------

    @property
    def adapter_name(self):
        if self.device in _GPU_DEVICES:
            return str(self._trainer.adapter_name)
        return "CPU"

    @property
    def step(self):
        return int(self._trainer.step)

    def _status(self, name, default, kind):
        return kind(getattr(self._trainer, name, default))

    @property
    def weight_buffer_count(self):
        return self._status("weight_buffer_count", 1, int)

    @property
    def storage_limit_bytes(self):
        return self._status("storage_limit_bytes", 0, int)

    @property
    def training_scratch_bytes_per_query(self):
        return self._status("training_scratch_bytes_per_query", 0, int)

    @property
    def cooperative_matrix_enabled(self):
        return self._status("cooperative_matrix_enabled", False, bool)

    @property
    def fused_mlp_enabled(self):
        return self._status("fused_mlp_enabled", False, bool)

    @property
    def fused_mlp_min_batch(self):
        return self._status("fused_mlp_min_batch", 0, int)

    @property
    def resident_training_pool_count(self):
        return self._status("resident_training_pool_count", 0, int)

    @property
    def resident_training_pool_total(self):
        return self._status("resident_training_pool_total", 0, int)

    # -- resident pools -----------------------------------------------------------------------

    def upload_training_pool(self, coords, targets):
        """Upload a reusable coordinate/target pool to the GPU device."""
        if self.device not in _GPU_DEVICES:
            raise RuntimeError("resident training pools require device='wgpu' or device='cuda'")
        return int(self._trainer.upload_training_pool(_f32(coords), _f32(targets)))

    def clear_training_pools(self):
        """Release persistent GPU training pools; CPU trainers are a no-op."""
        clear = getattr(self._trainer, "clear_training_pools", None)
        if clear is None:
            return
        clear()

    def select_training_pool(self, index):
        """Select one persistent WGPU training pool for subsequent steps."""
        return int(self._trainer.select_training_pool(as_int(index, "index")))

    def append_indexed_training_pool(
        self, global_indices, targets, time_values, spatial_size, grid_width, target_dtype
    ):
        """Append a persistent pool whose coordinates are generated on WGPU."""
        spatial_size = as_int(spatial_size, "spatial_size")
        grid_width = as_int(grid_width, "grid_width")
        if not isinstance(target_dtype, str):
            raise TypeError(f"target_dtype must be a str, got {type(target_dtype).__name__}")
        indices = np.ascontiguousarray(global_indices, dtype=np.uint32)
        times = _f32(time_values)
        if target_dtype == "float16":
            words, targets_f16 = _half_words(targets), True
        elif target_dtype == "float32":
            words, targets_f16 = _f32_words(targets), False
        else:
            raise ValueError("target_dtype must be 'float16' or 'float32'")
        return int(
            self._trainer.append_indexed_training_pool(
                indices, words, targets_f16, times, spatial_size, grid_width
            )
        )

    def append_masked_training_pool(self, values, valid, time_values, spatial_size, grid_width):
        """Append a persistent pool of the rows of ``values`` ((frames * spatial_size, output_dim),
        float16 or float32) that the bool array ``valid`` marks, each named by its row index;
        the targets keep the element type of ``values``. The same pool as
        `append_indexed_training_pool` of those rows, without their copies on this side."""
        spatial_size = as_int(spatial_size, "spatial_size")
        grid_width = as_int(grid_width, "grid_width")
        values = np.asarray(values)
        if values.dtype not in (np.float16, np.float32):
            raise TypeError(f"values must be float16 or float32, got {values.dtype}")
        valid = np.ascontiguousarray(valid, dtype=np.bool_).reshape(-1)
        append = getattr(self._trainer, "append_masked_training_pool", None)
        if append is None:  # an engine without the gathering entry point takes the rows
            rows = np.flatnonzero(valid)
            return self.append_indexed_training_pool(
                rows.astype(np.uint32), values.reshape(valid.size, -1)[rows], time_values,
                spatial_size, grid_width, values.dtype.name)
        return int(append(np.ascontiguousarray(values), valid, _f32(time_values), spatial_size,
                          grid_width))

    def training_pool_samples(self, first, count):
        """(row indices int64, targets (count, output_dim) in the pool's element type) of
        samples [first, first + count) of the selected pool, in pool order."""
        return self._trainer.training_pool_samples(as_int(first, "first"), as_int(count, "count"))

    def write_training_pool_rows(self, values):
        """Write the selected pool's targets back into their rows of ``values`` (a writeable,
        C-contiguous (rows, output_dim) array of the pool's element type); other rows are left
        as they are. False when the engine cannot, and nothing was written."""
        write = getattr(self._trainer, "write_training_pool_rows", None)
        if write is None:
            return False
        write(values)
        return True

    def update_training_pool_cdf(self, cdf):
        """Upload a cumulative importance distribution for the resident pool."""
        return int(self._trainer.update_training_pool_cdf(_f32(cdf)))

    def set_training_pool_importance_alpha(self, alpha):
        """Set the exponent that turns per-sample errors into importance."""
        self._trainer.set_training_pool_importance_alpha(_as_float(alpha, "alpha"))

    def refresh_training_pool_cdf(self):
        """Rebuild the resident importance CDF entirely on WGPU."""
        return int(self._trainer.refresh_training_pool_cdf())

    # -- steps from the resident pool ---------------------------------------------------------

    def train_step_from_pool(self, batch_size, learning_rate, importance=False):
        """Sample and update entirely on WGPU from the resident pool."""
        batch_size = as_int(batch_size, "batch_size")
        learning_rate = _as_float(learning_rate, "learning_rate")
        loss = self._trainer.train_step_from_pool(batch_size, learning_rate, bool(importance))
        self._inference_decoder = None
        return _loss_value(loss)

    def train_step_from_pool_async(self, batch_size, learning_rate, importance=False):
        """Queue a resident-pool update without synchronously reading loss."""
        batch_size = as_int(batch_size, "batch_size")
        learning_rate = _as_float(learning_rate, "learning_rate")
        self._trainer.train_step_from_pool_async(batch_size, learning_rate, bool(importance))
        self._inference_decoder = None

    def train_step_from_pool_range(self, start, stride, batch_size, learning_rate):
        """Train one deterministic strided range from the resident pool."""
        args = self._range_args(start, stride, batch_size, learning_rate)
        loss = self._trainer.train_step_from_pool_range(*args)
        self._inference_decoder = None
        return _loss_value(loss)

    def train_step_from_pool_range_async(self, start, stride, batch_size, learning_rate):
        """Queue one deterministic resident-pool range without reading loss."""
        args = self._range_args(start, stride, batch_size, learning_rate)
        self._trainer.train_step_from_pool_range_async(*args)
        self._inference_decoder = None

    @staticmethod
    def _range_args(start, stride, batch_size, learning_rate):
        return (
            as_int(start, "start"),
            as_int(stride, "stride"),
            as_int(batch_size, "batch_size"),
            _as_float(learning_rate, "learning_rate"),
        )

    # -- fall-back ----------------------------------------------------------------------------

    def _fallback_to_cpu(self, error):
        if not isinstance(error, BaseException):
            raise TypeError(f"error must be an exception, got {type(error).__name__}")
        if self.requested_device not in _GPU_DEVICES or self.device not in _GPU_DEVICES:
            return False
        try:
            carried = np.array(self._trainer.weights(), copy=True)
        except Exception:
            return False
        self.fallback_reason = f"runtime WGPU failure: {error}"
        self._set_trainer("cpu")
        self.load_weights(carried)
        if self._loss_weights is not None:
            # The loss must not change under the caller's feet when the device does.
            self.set_loss_weights(self._loss_weights)
        return True

    # -- weights ------------------------------------------------------------------------------

    def load_weights(self, weights):
        """Load a flat weight vector into the engine trainer; returns the count it took."""
        count = self._trainer.load_weights(_f32(weights))
        self._inference_decoder = None
        return int(count)

    def initialize_weights(self, seed=42):
        """Let the engine initialise the grids and the MLP from `seed`; returns its count."""
        seed = as_int(seed, "seed")
        count = self._trainer.initialize_weights(seed)
        self._inference_decoder = None
        return int(count)

    # -- evaluation and losses ----------------------------------------------------------------

    def forward(self, coords):
        """Model outputs at (x, y, t) rows, with the current weights."""
        values = _f32(coords)
        engine_forward = getattr(self._trainer, "forward", None)
        if engine_forward is not None:
            try:
                return np.asarray(engine_forward(values))
            except Exception as exc:
                if not self._fallback_to_cpu(exc):
                    raise
                return np.asarray(self._trainer.forward(values))
        if self._inference_decoder is None:
            decoder = getattr(_engine(), _DECODER_CLASSES[self.device])(json.dumps(self._config))
            decoder.load_weights(self.weights())
            self._inference_decoder = decoder
        return np.asarray(self._inference_decoder.forward(values))

    def mse_loss(self, coords, targets):
        """The engine's (loss-weighted) mean squared error against `targets`."""
        return float(self._trainer.mse_loss(_f32(coords), _f32(targets)))

    def loss_and_gradients(self, coords, targets):
        """(loss, gradients in flat weight order) without changing the weights."""
        loss, gradients = self._trainer.loss_and_gradients(_f32(coords), _f32(targets))
        return float(loss), np.asarray(gradients)

    # -- steps from host arrays ---------------------------------------------------------------

    def train_step(self, coords, targets, learning_rate):
        """One synchronous update on host arrays; returns the loss (CPU fall-back on GPU failure)."""
        learning_rate = _as_float(learning_rate, "learning_rate")
        coords, targets = _f32(coords), _f32(targets)
        try:
            loss = float(self._trainer.train_step(coords, targets, learning_rate))
        except Exception as exc:
            if not self._fallback_to_cpu(exc):
                raise
            loss = float(self._trainer.train_step(coords, targets, learning_rate))
        self._inference_decoder = None
        return loss

    def train_step_streaming(self, coords, targets, learning_rate, *, read_loss=False):
        """One queued update on a GPU trainer (loss only when asked); synchronous elsewhere."""
        learning_rate = _as_float(learning_rate, "learning_rate")
        coords = _f32(coords)
        read_loss = bool(read_loss)
        streaming = getattr(self._trainer, "train_step_streaming", None)
        if (
            self.device == "wgpu"
            and streaming is not None
            and os.environ.get("KLVRKIT_WGPU_STREAM_ASYNC", "1") != "0"
        ):
            targets = _f32(targets)
            try:
                loss = streaming(coords, targets, learning_rate, read_loss)
            except Exception as exc:
                if not self._fallback_to_cpu(exc):
                    raise
                loss = self._trainer.train_step(coords, targets, learning_rate)
            self._inference_decoder = None
            return None if loss is None else float(loss)
        if self.device == "cuda" and streaming is not None:
            dtype = os.environ.get("KLVRKIT_CUDA_STREAM_TARGET_DTYPE", "float16").strip().lower()
            compact = dtype not in ("float32", "f32", "off", "0")
            streaming_f16 = getattr(self._trainer, "train_step_streaming_f16", None)
            if compact and streaming_f16 is not None:
                loss = streaming_f16(coords, _half_words(targets), learning_rate, read_loss)
            else:
                loss = streaming(coords, _f32(targets), learning_rate, read_loss)
            self._inference_decoder = None
            return None if loss is None else float(loss)
        return self.train_step(coords, _f32(targets), learning_rate)

    # -- profiling ----------------------------------------------------------------------------

    def profile_train_step(self, coords, targets, learning_rate):
        """Timings (ms) and loss of one profiled update on host arrays, GPU trainers only."""
        learning_rate = _as_float(learning_rate, "learning_rate")
        if self.device not in _GPU_DEVICES:
            raise RuntimeError("GPU profiling requires device='wgpu' or device='cuda'")
        values = list(self._trainer.profile_train_step(_f32(coords), _f32(targets), learning_rate))
        # The profiled update is a real update: evaluations must see its weights.
        self._inference_decoder = None
        if len(values) != len(_PROFILE_KEYS):
            raise ValueError(
                f"profile_train_step returned {len(values)} values, expected {len(_PROFILE_KEYS)}"
            )
        profile = {key: float(value) for key, value in zip(_PROFILE_KEYS[:11], values[:11])}
        profile["gpu_total_ms"] = float(values[1] + values[2] + values[9] + values[10])
        profile["host_total_ms"] = float(values[11])
        return profile

    def profile_train_step_from_pool(self, batch_size, learning_rate, importance=False):
        """Timings (ms) and loss of one profiled update drawn from the selected pool."""
        batch_size = as_int(batch_size, "batch_size")
        learning_rate = _as_float(learning_rate, "learning_rate")
        values = self._trainer.profile_train_step_from_pool(batch_size, learning_rate, bool(importance))
        self._inference_decoder = None
        profile = {key: float(value) for key, value in zip(_PROFILE_KEYS, values)}
        total = 0.0
        for key in _GPU_TOTAL_KEYS:
            total = total + profile[key]
        profile["gpu_total_ms"] = float(total)
        return profile

    # -- weights out --------------------------------------------------------------------------

    def weights(self):
        """A copy of the current flat weights."""
        return np.array(self._trainer.weights(), copy=True)

    def set_loss_weights(self, weights):
        """One loss weight per model output; kept and re-applied after a CPU fall-back."""
        values = _f32(weights).reshape(-1)
        if values.size != self.output_dim:
            raise ValueError(f"loss weights have {values.size} values, expected {self.output_dim}")
        engine_set = getattr(self._trainer, "set_loss_weights", None)
        if engine_set is not None:
            count = int(engine_set(values))
        elif bool(np.all(values == 1.0)):
            count = int(values.size)
        else:
            raise RuntimeError("weighted Native loss requires a rebuilt klvrkit._native extension")
        self._loss_weights = values.copy()
        return count

    @staticmethod
    def _grid_weight_count(config, prefix, dimensions):
        """Floats of one hash grid of `config` (keys `prefix`_n_levels, ...), by the shared layout."""
        levels = int(config[f"{prefix}_n_levels"])
        features = int(config[f"{prefix}_features_per_level"])
        log2_size = int(config[f"{prefix}_hash_size"])
        base_resolution = int(config[f"{prefix}_base_resolution"])
        per_level_scale = float(np.float32(config[f"{prefix}_per_level_scale"]))
        if levels <= 0:
            return 0
        levels_layout = layout.grid_layout(
            int(dimensions), levels, features, log2_size, float(base_resolution), per_level_scale
        )
        return int(levels_layout["n_params"])

    def export_weight_components(self):
        """(parts, names): the weights split into "spatial", "phenology", "decoder"."""
        weights = self.weights()
        components = layout.describe(self._config)["components"]
        sizes = [(c["name"], int(c["size"])) for c in components[:-1]]
        decoder_size = int(components[-1]["size"])
        grids = sum(size for _, size in sizes)
        # A vector that disagrees with the configuration must not be stored as a valid model.
        if grids > weights.size:
            raise ValueError(
                f"weight vector of {weights.size} values cannot hold the hash grids ({grids} values)"
            )
        if weights.size - grids != decoder_size:
            raise ValueError(
                f"decoder segment has {weights.size - grids} values, expected {decoder_size} "
                "for the configured MLP"
            )
        parts, names, offset = [], [], 0
        for name, size in sizes + [("decoder", decoder_size)]:
            parts.append(weights[offset : offset + size])
            names.append(name)
            offset += size
        return parts, names


def _loss_value(loss):
    if not isinstance(loss, numbers.Real):
        raise TypeError(f"engine returned a loss of type {type(loss).__name__}, expected a number")
    return float(loss)

"""Adapters between the readers and the native engine: the native-profile check, the
`NativeDecoder` over the engine's CPU, WebGPU and CUDA decoders (with a permanent switch from a
failing WebGPU decoder to the CPU), adapter listing, and `NativeWgpuDecoderPool`, which bounds
the number of device-resident WebGPU model copies shared by many readers.
"""

from __future__ import annotations

import json
import numbers
from typing import Any, Callable

import numpy as np

from klvrkit._argcheck import check_exact_type, type_error
from klvrkit._engine import import_engine
from klvrkit._locks import after_fork, held_at_fork, new_lock, replaced
from klvrkit.format.weights import weight_recipe
from klvrkit.models import layout
from klvrkit.reader.packedparams import PackedWeights

__all__ = [
    "HAS_NATIVE",
    "NativeCapabilityError",
    "NativeDecoder",
    "NativeWgpuDecoderPool",
    "get_wgpu_adapter",
    "get_wgpu_adapter_index",
    "list_wgpu_adapters",
    "set_wgpu_adapter_index",
    "validate_native_config",
]


def _upload_native_weights(decoder: Any, values: Any) -> tuple[int, bool, int]:
    """Upload packed weights when supported; retain float/CPU fallback."""
    if isinstance(values, PackedWeights):
        load_packed = getattr(decoder, "load_packedparams", None)
        if load_packed is not None:
            try:
                loaded = load_packed(values.raw, values.recipe)
            except (RuntimeError, ValueError):
                pass
            else:
                return int(loaded), True, len(values.raw)
        values = values.decode()
    array = np.ascontiguousarray(values, dtype=np.float32)
    loaded = decoder.load_weights(array)
    return int(loaded), False, int(array.nbytes)


_native = import_engine()

HAS_NATIVE = _native is not None


class NativeCapabilityError(ValueError):
    """Raised when a model layout is outside the Native V1 profile."""


def _as_int(value: Any, name: str) -> int:
    if type(value) is int:
        return value
    if isinstance(value, numbers.Number):
        return int(value)
    raise type_error(name, int, value)


def _as_float(value: Any, name: str) -> float:
    if isinstance(value, numbers.Real):
        return float(value)
    raise type_error(name, float, value)


def _window_args(off_c, off_r, divW, divH, width, n, t_val) -> tuple:
    return (
        _as_int(off_c, "off_c"),
        _as_int(off_r, "off_r"),
        _as_float(divW, "divW"),
        _as_float(divH, "divH"),
        _as_int(width, "width"),
        _as_int(n, "n"),
        _as_float(t_val, "t_val"),
    )


def _attr(decoder: Any, name: str, default: Any) -> Any:
    try:
        return getattr(decoder, name)
    except AttributeError:
        return default


class _WgpuDecoderSlot:
    """One reusable device-resident decoder owned by a shared pool."""

    def __init__(self, config_json: str, decoder: Any) -> None:
        check_exact_type(config_json, str, "config_json")
        self.config_json = config_json
        self.decoder = decoder
        self.owner_key: Any = None
        self.last_used = 0
        self.weight_count = 0
        self.weight_bytes = 0


class NativeWgpuDecoderPool:
    """A bounded set of WebGPU decoders shared by many reader models.

    A query pins one slot: the owner's resident slot, or a free or least recently used slot
    into which the owner's weights are uploaded, and dispatches on it under the pool lock. A
    child forked while another thread held that lock starts with no slot: each owner uploads
    its weights again.
    """

    def __init__(self, max_slots: int = 2) -> None:
        if not isinstance(max_slots, numbers.Number):
            raise type_error("max_slots", int, max_slots)
        max_slots = int(max_slots)
        if max_slots <= 0:
            raise ValueError("max_slots must be positive")
        if not HAS_NATIVE:
            raise RuntimeError("shared WGPU decoder pools require the klvrkit._native extension")
        self.max_slots = max_slots
        self._slots: list[_WgpuDecoderSlot] = []
        self._lock = new_lock()
        self._clock = 0
        self._next_owner = 0
        self._hits = 0
        self._uploads = 0
        self._quantized_uploads = 0
        self._quantized_fallbacks = 0
        self._uploaded_bytes = 0
        self._evictions = 0
        self._decoder_rebuilds = 0
        after_fork(self)

    def _after_fork(self) -> None:
        # a slot may be half rebuilt or uploaded, its decoder in use by a thread that is gone
        if held_at_fork(self):
            self._slots.clear()
            replaced(self)

    def new_owner(self) -> int:
        """Return a process-local stable identifier for one reader model."""
        with self._lock:
            self._next_owner += 1
            return self._next_owner

    def _touch(self, slot: _WgpuDecoderSlot) -> None:
        self._clock += 1
        slot.last_used = self._clock

    def _acquire_slot(self, owner_key: Any, config_json: str, weights: Any) -> _WgpuDecoderSlot:
        check_exact_type(config_json, str, "config_json")
        for slot in self._slots:
            if slot.owner_key == owner_key and slot.config_json == config_json:
                self._hits += 1
                self._touch(slot)
                return slot
        if len(self._slots) < self.max_slots:
            slot = _WgpuDecoderSlot(config_json, _new_wgpu_decoder(config_json))
            self._slots.append(slot)
            self._decoder_rebuilds += 1
        else:
            slot = min(self._slots, key=lambda s: s.last_used)  # first of equals: earliest
            if slot.owner_key is not None:
                self._evictions += 1
            if slot.config_json != config_json:
                slot.decoder = _new_wgpu_decoder(config_json)
                slot.config_json = config_json
                self._decoder_rebuilds += 1
        slot.owner_key = None
        values = weights() if callable(weights) else weights
        if not isinstance(values, PackedWeights):
            values = np.ascontiguousarray(values, dtype=np.float32)
        loaded, packed, upload_bytes = _upload_native_weights(slot.decoder, values)
        self._quantized_uploads += 1 if packed else 0
        self._quantized_fallbacks += 1 if isinstance(values, PackedWeights) and not packed else 0
        self._uploaded_bytes += upload_bytes
        slot.owner_key = owner_key
        slot.weight_count = loaded
        slot.weight_bytes = int(values.nbytes)
        self._uploads += 1
        self._touch(slot)
        return slot

    def cache_info(self) -> dict:
        """Return slot occupancy and cumulative reuse counters."""
        with self._lock:
            return {
                "slots": len(self._slots),
                "max_slots": self.max_slots,
                "hits": self._hits,
                "uploads": self._uploads,
                "quantized_uploads": self._quantized_uploads,
                "quantized_fallbacks": self._quantized_fallbacks,
                "uploaded_bytes": self._uploaded_bytes,
                "evictions": self._evictions,
                "decoder_rebuilds": self._decoder_rebuilds,
                "resident_weight_bytes": sum(s.weight_bytes for s in self._slots),
            }

    def clear(self) -> int:
        """Release every device-resident decoder slot."""
        with self._lock:
            count = len(self._slots)
            self._slots.clear()
            return count

    def prepare(self, owner_key: Any, config_json: str, weights: Any) -> dict:
        """Make the owner's model resident and report "loaded", "adapter_name" and
        "weight_buffer_count"."""
        check_exact_type(config_json, str, "config_json")
        with self._lock:
            slot = self._acquire_slot(owner_key, config_json, weights)
            decoder = slot.decoder
            return {
                "loaded": slot.weight_count,
                "adapter_name": _attr(decoder, "adapter_name", "WGPU"),
                "weight_buffer_count": int(_attr(decoder, "weight_buffer_count", 0)),
            }

    def forward(self, owner_key: Any, config_json: str, weights: Any, coords: Any) -> np.ndarray:
        """Point query pinned to the owner's slot (uploading its weights on a miss)."""
        check_exact_type(config_json, str, "config_json")
        with self._lock:
            slot = self._acquire_slot(owner_key, config_json, weights)
            return np.asarray(slot.decoder.forward(coords))

    def forward_window(
        self, owner_key, config_json, weights, off_c, off_r, divW, divH, width, n, t_val
    ) -> np.ndarray:
        """Window query pinned to the owner's slot (uploading its weights on a miss)."""
        args = _window_args(off_c, off_r, divW, divH, width, n, t_val)
        check_exact_type(config_json, str, "config_json")
        with self._lock:
            slot = self._acquire_slot(owner_key, config_json, weights)
            return np.asarray(slot.decoder.forward_window(*args))

    def forward_area(self, owner_key, config_json, weights, coords, layout, areas,
                     corrections) -> np.ndarray:
        """The engine's area reduction pinned to the owner's slot (uploading on a miss); the
        four arrays go to the engine as they are given."""
        check_exact_type(config_json, str, "config_json")
        with self._lock:
            slot = self._acquire_slot(owner_key, config_json, weights)
            return np.asarray(slot.decoder.forward_area(coords, layout, areas, corrections))

    def area_query_limit(self, owner_key: Any, config_json: str, weights: Any) -> int:
        """The owner's slot decoder's largest area batch, 0 when it has none; makes the owner
        resident as a query does."""
        check_exact_type(config_json, str, "config_json")
        with self._lock:
            slot = self._acquire_slot(owner_key, config_json, weights)
            return int(_attr(slot.decoder, "area_query_limit", 0))

    def owner_info(self, owner_key: Any) -> dict:
        """Device state of the owner's model if it is resident; makes nothing resident."""
        with self._lock:
            for slot in self._slots:
                if slot.owner_key == owner_key:
                    d = slot.decoder
                    return {
                        "resident": True,
                        "adapter_name": _attr(d, "adapter_name", "WGPU"),
                        "weight_buffer_count": int(_attr(d, "weight_buffer_count", 0)),
                        "cache_allocation_count": int(_attr(d, "cache_allocation_count", 0)),
                        "cooperative_decode_enabled": bool(
                            _attr(d, "cooperative_decode_enabled", False)
                        ),
                        "fused_decode_enabled": bool(_attr(d, "fused_decode_enabled", False)),
                        "fused_decode_min_batch": int(_attr(d, "fused_decode_min_batch", 0)),
                    }
            return {"resident": False}


# How each profile problem reads in the refusal, from the configuration's own value.
_PROFILE_ISSUES = {
    "type": lambda value: f"model type {str(value)!r}",
    "spatial_dims": lambda value: f"spatial_dims={int(value)}",
    "norm_mode": lambda value: f"norm_mode={value}",
    "enable_deformation": lambda value: "deformation network",
    "temporal_mode": lambda value: f"temporal_mode={str(value)!r}",
}


def _interpreted_profile_issues(model_config: dict) -> list[str]:
    """The profile check in the interpreter's terms, for a build without the engine: a
    configuration outside the profile is refused as such even where nothing could decode it."""
    issues = []
    model_type = str(model_config.get("type", "Loomfield"))
    if model_type != "Loomfield":
        issues.append(f"model type {model_type!r}")
    spatial_dims = int(model_config.get("spatial_dims", 2))
    if spatial_dims != 2:
        issues.append(f"spatial_dims={spatial_dims}")
    norm_mode = model_config.get("norm_mode")
    if norm_mode is not None and int(norm_mode) != 3:
        issues.append(f"norm_mode={norm_mode}")
    if model_config.get("enable_deformation", False):
        issues.append("deformation network")
    temporal_mode = str(model_config.get("temporal_mode", "hash3d"))
    if temporal_mode != "hash3d":
        issues.append(f"temporal_mode={temporal_mode!r}")
    return issues


def validate_native_config(model_config: dict) -> None:
    """Raise `NativeCapabilityError` naming every way `model_config` leaves the native profile
    (a Loomfield with two spatial dimensions, normalisation mode 3, no deformation, "hash3d").

    The check is the engine's own (`klvrkit.models.layout.profile_problems`); without the
    engine the same rules are applied here. A "spatial_dims" or "norm_mode" that is no integer
    raises `TypeError` or `ValueError`, as the interpreter's int() would."""
    check_exact_type(model_config, dict, "model_config")
    if not layout.engine_present():
        issues = _interpreted_profile_issues(model_config)
    else:
        issues = []
        for problem in layout.profile_problems(model_config):
            if problem["kind"] == "type_error":
                raise TypeError(problem["message"])
            if problem["kind"] == "value_error":
                raise ValueError(problem["message"])
            issues.append(_PROFILE_ISSUES[problem["key"]](model_config[problem["key"]]))
    if issues:
        raise NativeCapabilityError(
            "Native V1 cannot interpret "
            + ", ".join(issues)
            + "; this native-only build supports norm_mode=3 hash3d models only."
        )


def list_wgpu_adapters() -> list:
    """The engine's WebGPU adapters with their storage-buffer limits; empty without an engine."""
    if not HAS_NATIVE or not hasattr(_native, "wgpu_adapters_json"):
        return []
    return json.loads(_native.wgpu_adapters_json())


# The process-wide adapter choice: (index, "backend: name") or None for the engine's default,
# replaced whole and read once, so that no lock guards it.
_adapter_choice: tuple[int, str] | None = None


def set_wgpu_adapter_index(index) -> None:
    """Make adapter `index` of `list_wgpu_adapters` the one WebGPU decoders made from now on
    use; decoders made before keep theirs. An index no adapter has is a `ValueError`."""
    global _adapter_choice
    if isinstance(index, bool) or not isinstance(index, numbers.Integral):
        raise type_error("index", int, index)
    index = int(index)
    adapters = list_wgpu_adapters()
    if not 0 <= index < len(adapters):
        raise ValueError(f"WGPU adapter index {index} is out of range: "
                         f"{len(adapters)} adapter(s) found")
    record = adapters[index]
    _adapter_choice = (index, f"{record.get('backend', '')}: {record.get('name', '')}")


def get_wgpu_adapter_index() -> int | None:
    """The chosen WebGPU adapter index, None when none was chosen."""
    choice = _adapter_choice
    return None if choice is None else choice[0]


def get_wgpu_adapter() -> str | None:
    """The chosen WebGPU adapter as "backend: name", None when none was chosen."""
    choice = _adapter_choice
    return None if choice is None else choice[1]


def _new_wgpu_decoder(config_json: str) -> Any:
    """An engine WebGPU decoder on the chosen adapter (the engine's default without a choice)."""
    index = get_wgpu_adapter_index()
    if index is None:
        return _native.NativeWgpuDecoder(config_json)
    return _native.NativeWgpuDecoder(config_json, adapter_index=index)


class NativeDecoder:
    """One chunk model evaluated by the native engine on "cpu", "wgpu" or "cuda"."""

    def __init__(self, model_config: dict, device: str = "cpu", decoder_pool=None) -> None:
        check_exact_type(model_config, dict, "model_config")
        check_exact_type(device, str, "device")
        validate_native_config(model_config)
        if device not in ("cpu", "wgpu", "cuda"):
            raise ValueError("native device must be 'cpu', 'wgpu', or 'cuda'")
        if not HAS_NATIVE:
            raise RuntimeError(
                "native backends require a klvrkit wheel with the built-in "
                "klvrkit._native extension"
            )
        self._config_json = json.dumps(model_config)
        self._requested_device = device
        self._weights: Any = None
        self._weight_loader: Callable[[], Any] | None = None
        self._decoder_pool = decoder_pool
        self._pool_owner: int | None = None
        self._pool_generation = 0
        self.fallback_reason: str | None = None
        if decoder_pool is not None and device != "wgpu":
            raise ValueError("decoder_pool is only valid for device='wgpu'")
        if device == "cpu":
            self._set_decoder(_native.NativeDecoder(self._config_json), "cpu")
        elif device == "cuda":
            self._set_decoder(_native.NativeCudaDecoder(self._config_json), "cuda")
        elif decoder_pool is not None:
            probe = _native.NativeDecoder(self._config_json)
            self._decoder = None
            self.device = "wgpu"
            self.last_device = "wgpu"
            self.out_dim = int(probe.output_dim)
            self.decoder_in_dim = int(probe.decoder_in_dim)
            self.adapter_name = "Shared WGPU decoder pool"
            del probe
            self._pool_owner = decoder_pool.new_owner()
        else:
            try:
                self._set_decoder(_new_wgpu_decoder(self._config_json), "wgpu")
            except Exception as exc:
                self.fallback_reason = str(exc)
                self._set_decoder(_native.NativeDecoder(self._config_json), "cpu")

    def _set_decoder(self, decoder: Any, device: str) -> None:
        check_exact_type(device, str, "device")
        self._decoder = decoder
        self.device = device
        self.last_device = device
        self.out_dim = int(decoder.output_dim)
        self.decoder_in_dim = int(decoder.decoder_in_dim)
        self.adapter_name = decoder.adapter_name if hasattr(decoder, "adapter_name") else "CPU"

    def _kept(self, values: Any, copy_fallback: bool) -> Any:
        if isinstance(values, PackedWeights) or not copy_fallback:
            return values
        return values.copy()

    def _install_cpu_decoder(self) -> None:
        self._set_decoder(_native.NativeDecoder(self._config_json), "cpu")

    def load_weights(self, flat: Any, *, copy_fallback: bool = True, reload_callback=None) -> int:
        """Upload the flat weights (float32 or `PackedWeights`) and return how many were loaded.

        With `copy_fallback` false a float32 array is kept as given, not copied; in shared-pool
        mode `reload_callback` lets the decoder keep no weights and rebuild them on demand.
        """
        if isinstance(flat, PackedWeights):
            # packing takes a single-scale recipe without its scale as 1.0, which the float32
            # decoding refuses: refused before any upload, whichever decoder would take it
            weight_recipe(flat.info)
            values = flat
        else:
            values = np.ascontiguousarray(flat, dtype=np.float32)
        if self._decoder_pool is not None and self.device == "wgpu":
            self._weights = self._kept(values, copy_fallback)
            self._pool_generation += 1
            try:
                info = self._decoder_pool.prepare(
                    self._pool_owner_key(), self._config_json, self._weights
                )
                self.adapter_name = str(info["adapter_name"])
                loaded = int(info["loaded"])
                if reload_callback is not None:
                    self._weight_loader = reload_callback
                    self._weights = None
                return loaded
            except Exception as exc:
                self.fallback_reason = str(exc)
                self._install_cpu_decoder()
                loaded = _upload_native_weights(self._decoder, self._weights)[0]
                self._weights = None
                return int(loaded)
        try:
            loaded = _upload_native_weights(self._decoder, values)[0]
        except Exception as exc:
            if self._requested_device != "wgpu" or self.device != "wgpu":
                raise
            self.fallback_reason = str(exc)
            self._install_cpu_decoder()
            loaded = _upload_native_weights(self._decoder, values)[0]
        if self._requested_device == "wgpu":
            self._weights = self._kept(values, copy_fallback)
        return int(loaded)

    def _decoder_for_query(self, query_count: int) -> Any:
        self.last_device = self.device
        return self._decoder

    def _retry_on_cpu(self, error: BaseException) -> None:
        if (
            self._requested_device != "wgpu"
            or self.device != "wgpu"
            or (self._weights is None and self._weight_loader is None)
        ):
            raise error
        self.fallback_reason = str(error)
        self._install_cpu_decoder()
        _upload_native_weights(self._decoder, self._pool_weights())
        self._weights = None
        self._weight_loader = None

    @property
    def uses_shared_wgpu_pool(self) -> bool:
        return self._decoder_pool is not None and self.device == "wgpu"

    def _pool_owner_key(self) -> tuple:
        return (self._pool_owner, self._pool_generation)

    def _pool_weights(self) -> Any:
        if self._weights is not None:
            return self._weights
        if self._weight_loader is not None:
            return self._weight_loader()
        raise RuntimeError("shared WGPU decoder weights are unavailable")

    def _pool_info(self) -> dict:
        if not self.uses_shared_wgpu_pool:
            return {}
        return self._decoder_pool.owner_info(self._pool_owner_key())

    def _diagnostic(self, name: str, default: Any) -> Any:
        if self.uses_shared_wgpu_pool:
            return self._pool_info().get(name, default)
        return _attr(self._decoder, name, default)

    @property
    def cache_allocation_count(self) -> int:
        """Number of WGPU dispatch-buffer cache allocations."""
        return int(self._diagnostic("cache_allocation_count", 0))

    @property
    def weight_buffer_count(self) -> int:
        """Number of WGPU weight bindings currently allocated."""
        return int(self._diagnostic("weight_buffer_count", 0))

    @property
    def cooperative_decode_enabled(self) -> bool:
        """Whether the decoder is using the Cooperative Matrix fast path."""
        return bool(self._diagnostic("cooperative_decode_enabled", False))

    @property
    def fused_decode_enabled(self) -> bool:
        """Whether the fused cooperative-matrix decode MLP is available."""
        return bool(self._diagnostic("fused_decode_enabled", False))

    @property
    def fused_decode_min_batch(self) -> int:
        """Smallest query batch that uses fused decode MLP kernels."""
        return int(self._diagnostic("fused_decode_min_batch", 0))

    def forward(self, coords: Any) -> np.ndarray:
        """The model at normalised (x, y, t) rows: an (N, `out_dim`) float32 array."""
        coords = np.ascontiguousarray(coords, dtype=np.float32)
        if self.uses_shared_wgpu_pool:
            try:
                self.last_device = "wgpu"
                return self._decoder_pool.forward(
                    self._pool_owner_key(), self._config_json, self._pool_weights, coords
                )
            except Exception as exc:
                self._retry_on_cpu(exc)
                return np.asarray(self._decoder.forward(coords))
        decoder = self._decoder_for_query(coords.shape[0])
        try:
            return np.asarray(decoder.forward(coords))
        except Exception as exc:
            self._retry_on_cpu(exc)
            return np.asarray(self._decoder.forward(coords))

    def forward_into(self, coords: Any, out: np.ndarray) -> None:
        """`forward` written into `out`, a C-contiguous (N, `out_dim`) float32 array: the CPU
        engine writes there directly, other devices are copied. `ValueError` when `out` or a
        copied batch is not exactly (N, `out_dim`): a narrower batch would otherwise be
        broadcast over every band."""
        coords = np.ascontiguousarray(coords, dtype=np.float32)
        if not self.uses_shared_wgpu_pool and self._decoder_for_query(coords.shape[0]) is \
                self._decoder and hasattr(self._decoder, "forward_into"):
            self._decoder.forward_into(coords, out)
            return
        want = (coords.shape[0], self.out_dim)
        if tuple(out.shape) != want:
            raise ValueError(f"out must have shape {want}, got {tuple(out.shape)}")
        raw = np.asarray(self.forward(coords))
        if raw.shape != want:
            raise ValueError(f"decoder returned a batch of shape {tuple(raw.shape)}, expected "
                             f"{want}")
        out[...] = raw

    @property
    def area_query_limit(self) -> int:
        """Largest batch the GPU area reduction accepts; 0 when it is unavailable."""
        if self.uses_shared_wgpu_pool:
            return self._decoder_pool.area_query_limit(
                self._pool_owner_key(), self._config_json, self._pool_weights
            )
        if self.device != "wgpu":
            return 0
        return int(_attr(self._decoder, "area_query_limit", 0))

    def forward_area(self, coords: Any, layout: Any, areas: Any, corrections: Any) -> np.ndarray:
        """The engine's fused WebGPU area reduction; never falls back to the CPU."""
        coords = np.ascontiguousarray(coords, dtype=np.float32)
        layout = np.ascontiguousarray(layout, dtype=np.uint32)
        areas = np.ascontiguousarray(areas, dtype=np.float32)
        corrections = np.ascontiguousarray(corrections, dtype=np.float32).reshape(-1)
        if self.uses_shared_wgpu_pool:
            return self._decoder_pool.forward_area(
                self._pool_owner_key(), self._config_json, self._pool_weights,
                coords, layout, areas, corrections,
            )
        if self.device != "wgpu":
            raise NativeCapabilityError("GPU area reduction is unavailable")
        return np.asarray(self._decoder.forward_area(coords, layout, areas, corrections))

    def forward_window(self, off_c, off_r, divW, divH, width, n, t_val) -> np.ndarray:
        """The model on `n` points of a regular grid `width` points wide starting at column
        `off_c`, row `off_r`, at pixel centres normalised by `divW` and `divH`, time `t_val`."""
        args = _window_args(off_c, off_r, divW, divH, width, n, t_val)
        if self.uses_shared_wgpu_pool:
            try:
                self.last_device = "wgpu"
                return self._decoder_pool.forward_window(
                    self._pool_owner_key(), self._config_json, self._pool_weights, *args
                )
            except Exception as exc:
                self._retry_on_cpu(exc)
                return np.asarray(self._decoder.forward_window(*args))
        decoder = self._decoder_for_query(args[5])
        try:
            return np.asarray(decoder.forward_window(*args))
        except Exception as exc:
            self._retry_on_cpu(exc)
            return np.asarray(self._decoder.forward_window(*args))

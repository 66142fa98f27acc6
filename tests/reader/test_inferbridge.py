"""Native decoder adapters and the shared WGPU decoder pool. WebGPU, pool and fall-back paths
run on a fake engine put in place of `_native`; the CPU path runs on the real engine."""

import subprocess
import sys
import types
from collections import Counter

import numpy as np
import pytest

from childenv import child_env
from klvrkit.reader import inferbridge as ib
from klvrkit.reader.inferbridge import (NativeCapabilityError, NativeDecoder,
                                        NativeWgpuDecoderPool, validate_native_config)
from klvrkit.reader.packedparams import PackedWeights, packed_weights

from native_cases import make_model

CONFIG = {"type": "Loomfield", "norm_mode": 3, "n_bands": 3}
TAIL = "; this native-only build supports norm_mode=3 hash3d models only."


class FakeEngine:
    """A stand-in `_native` whose WGPU decoder fails on demand and records its calls."""

    def __init__(self):
        self.fail = set()          # "wgpu_init", "wgpu_load", "wgpu_forward", "cpu_load", ...
        self.built = []
        self.batch = lambda n: (n, 3)    # shape of a forward batch of n rows
        engine = self

        class Base:
            output_dim = 3
            decoder_in_dim = 16
            kind = "cpu"

            def __init__(self, config_json):
                if f"{self.kind}_init" in engine.fail:
                    raise RuntimeError(f"{self.kind} init failed")
                self.config_json = config_json
                self.loaded = None
                self.calls = []
                engine.built.append(self)

            def load_weights(self, weights):
                if f"{self.kind}_load" in engine.fail:
                    raise RuntimeError(f"{self.kind} load failed")
                self.loaded = weights
                return weights.size

            def forward(self, coords):
                self.calls.append(("forward", coords))
                if f"{self.kind}_forward" in engine.fail:
                    raise RuntimeError(f"{self.kind} forward failed")
                value = 1.0 if self.kind == "cpu" else 2.0
                return np.full(engine.batch(coords.shape[0]), value, np.float32)

            def forward_window(self, *args):
                self.calls.append(("forward_window", args))
                if f"{self.kind}_forward" in engine.fail:
                    raise RuntimeError(f"{self.kind} forward failed")
                return np.zeros((args[5], 3), np.float32)

        class Cpu(Base):
            pass

        class Wgpu(Base):
            kind = "wgpu"
            adapter_name = "FakeGPU"
            weight_buffer_count = 3.9
            fused_decode_enabled = 1

            def load_packedparams(self, raw, recipe):
                if "wgpu_packed" in engine.fail:
                    raise ValueError("packed declined")
                self.loaded = (raw, recipe)
                return 7

            def forward_area(self, coords, layout, areas, corrections):
                self.calls.append(("forward_area", coords, layout, areas, corrections))
                return np.ones(2, np.float32)

            area_query_limit = 4096.7

        class Cuda(Base):
            kind = "cuda"

        self.module = types.SimpleNamespace(
            NativeDecoder=Cpu, NativeWgpuDecoder=Wgpu, NativeCudaDecoder=Cuda,
            wgpu_adapters_json=lambda: '[{"name": "FakeGPU", "max_buffer_size": 1}]')


@pytest.fixture
def fake(monkeypatch):
    engine = FakeEngine()
    monkeypatch.setattr(ib, "_native", engine.module)
    monkeypatch.setattr(ib, "HAS_NATIVE", True)
    return engine


def hide_engine(monkeypatch):
    """As a build without the engine: every module that imports it sees none."""
    from klvrkit.encoder import learnbridge
    from klvrkit.models import layout

    for module in (ib, layout, learnbridge):
        monkeypatch.setattr(module, "_native", None)
    monkeypatch.setattr(ib, "HAS_NATIVE", False)
    monkeypatch.setattr(learnbridge, "HAS_NATIVE", False)


@pytest.fixture
def no_engine(monkeypatch):
    hide_engine(monkeypatch)


@pytest.fixture(params=["engine", "no engine"])
def either_engine(request, monkeypatch):
    """The profile check with the engine and, by the same rules, without it."""
    if request.param == "no engine":
        hide_engine(monkeypatch)


def weights(n=5):
    return np.arange(n, dtype=np.float32)


def packed():
    return PackedWeights(b"\0" * 6, {"mode": "float16"}, [0, 0, 3, 2, 1065353216], 3)


# ---- profile check ----------------------------------------------------------------------

@pytest.mark.parametrize("config", [
    {}, {"norm_mode": None}, {"norm_mode": 3.0}, {"norm_mode": "3"}, {"norm_mode": 3.9},
    {"spatial_dims": 2.0}, {"spatial_dims": 2.9}, {"temporal_mode": "hash3d"},
    {"enable_deformation": ""}, {"enable_deformation": 0}, {"enable_deformation": []},
    {"enable_deformation": None},
])
def test_profile_accepts(either_engine, config):
    validate_native_config(config)


@pytest.mark.parametrize("config, issues", [
    ({"norm_mode": 2}, "norm_mode=2"),
    ({"norm_mode": 2.0}, "norm_mode=2.0"),
    ({"type": "dense", "enable_deformation": True}, "model type 'dense', deformation network"),
    ({"type": None}, "model type 'None'"),
    ({"enable_deformation": "false"}, "deformation network"),
    ({"enable_deformation": "0"}, "deformation network"),
    ({"enable_deformation": [0]}, "deformation network"),
    ({"type": "x", "spatial_dims": 3.0, "norm_mode": 1, "enable_deformation": 1,
      "temporal_mode": "latent"},
     "model type 'x', spatial_dims=3, norm_mode=1, deformation network, temporal_mode='latent'"),
    # settings an encoder computed with NumPy, and a huge float that is an integer all the same
    ({"spatial_dims": np.int64(3), "norm_mode": np.float64(2.0), "enable_deformation": np.bool_(True)},
     "spatial_dims=3, norm_mode=2.0, deformation network"),
    ({"spatial_dims": 1e20}, "spatial_dims=100000000000000000000"),
])
def test_profile_refuses_with_every_issue(either_engine, config, issues):
    with pytest.raises(NativeCapabilityError) as err:
        validate_native_config(config)
    assert str(err.value) == "Native V1 cannot interpret " + issues + TAIL
    assert isinstance(err.value, ValueError)


@pytest.mark.parametrize("config, error", [
    ({"spatial_dims": None}, TypeError), ({"spatial_dims": "two"}, ValueError),
    ({"norm_mode": "x"}, ValueError), ({"norm_mode": [3], "type": "dense"}, TypeError),
])
def test_profile_conversion_errors_are_not_wrapped(either_engine, config, error):
    with pytest.raises(error) as err:
        validate_native_config(config)
    assert not isinstance(err.value, NativeCapabilityError)


def test_profile_wants_exactly_a_dict(either_engine):
    with pytest.raises(TypeError, match="model_config"):
        validate_native_config(type("D", (dict,), {})())


# ---- construction -----------------------------------------------------------------------

def test_without_engine(no_engine):
    assert ib.list_wgpu_adapters() == []
    with pytest.raises(RuntimeError, match="built-in klvrkit._native extension"):
        NativeDecoder(CONFIG)
    with pytest.raises(RuntimeError, match="built-in klvrkit._native extension"):
        NativeDecoder(CONFIG, "cpu")
    # the profile check, then the device, then the engine
    with pytest.raises(NativeCapabilityError, match="^Native V1 cannot interpret norm_mode=2;"):
        NativeDecoder({"norm_mode": 2}, "cpu")
    with pytest.raises(NativeCapabilityError):
        NativeDecoder({"norm_mode": 2}, "gpu")
    with pytest.raises(ValueError, match="native device must be"):
        NativeDecoder({}, "gpu")
    with pytest.raises(ValueError, match="native device must be"):
        NativeDecoder(CONFIG, "gpu")
    with pytest.raises(ValueError, match="max_slots must be positive"):
        NativeWgpuDecoderPool(0)
    with pytest.raises(RuntimeError, match="require the klvrkit._native extension"):
        NativeWgpuDecoderPool()


@pytest.mark.parametrize("args, error", [
    (({"n_bands": 3}, "CPU"), ValueError),
    (({"n_bands": 3}, "WGPU"), ValueError),
    (([("n_bands", 3)],), TypeError),
    (({"n_bands": 3}, b"cpu"), TypeError),
])
def test_constructor_argument_checks(fake, args, error):
    with pytest.raises(error):
        NativeDecoder(*args)


def test_pool_only_for_wgpu(fake):
    pool = NativeWgpuDecoderPool()
    with pytest.raises(ValueError, match="decoder_pool is only valid for device='wgpu'"):
        NativeDecoder(CONFIG, "cpu", pool)
    assert fake.built == []


def test_wgpu_construction_falls_back_to_cpu(fake):
    fake.fail.add("wgpu_init")
    dec = NativeDecoder(CONFIG, "wgpu")
    assert (dec.device, dec.last_device, dec._requested_device) == ("cpu", "cpu", "wgpu")
    assert dec.fallback_reason == "wgpu init failed" and dec.adapter_name == "CPU"


def test_wgpu_decoder_without_dimensions_falls_back_to_cpu(fake):
    class NoDims:
        def __init__(self, config_json):
            pass

    fake.module.NativeWgpuDecoder = NoDims
    dec = NativeDecoder(CONFIG, "wgpu")
    assert (dec.device, dec.out_dim, dec._requested_device) == ("cpu", 3, "wgpu")
    assert "output_dim" in dec.fallback_reason


def test_wgpu_construction_and_adapter_names(fake):
    dec = NativeDecoder(CONFIG, "wgpu")
    assert (dec.device, dec.adapter_name, dec.out_dim, dec.fallback_reason) == (
        "wgpu", "FakeGPU", 3, None)
    assert NativeDecoder(CONFIG, "cuda").adapter_name == "CPU"
    assert NativeDecoder(dict(CONFIG), "cpu")._config_json == dec._config_json
    assert ib.list_wgpu_adapters()[0]["name"] == "FakeGPU"


def test_shared_pool_construction(fake):
    pool = NativeWgpuDecoderPool()
    dec = NativeDecoder(CONFIG, "wgpu", pool)
    assert (dec.device, dec.adapter_name, dec.out_dim, dec._pool_owner) == (
        "wgpu", "Shared WGPU decoder pool", 3, 1)
    assert dec._decoder is None and dec._pool_generation == 0 and dec.uses_shared_wgpu_pool
    assert [type(d).kind for d in fake.built] == ["cpu"]


# ---- weight upload and fall-back --------------------------------------------------------

def test_upload_helper_packed_paths(fake):
    wgpu, cpu = fake.module.NativeWgpuDecoder("{}"), fake.module.NativeDecoder("{}")
    pw = packed_weights(b"\0" * 6, {})
    assert ib._upload_native_weights(wgpu, pw) == (7, True, 6)
    fake.fail.add("wgpu_packed")
    pw_decode = PackedWeights(pw.raw, pw.info, pw.recipe, pw.count)
    pw_decode.decode = lambda: np.zeros(3, np.float32)
    assert ib._upload_native_weights(wgpu, pw_decode) == (3, False, 12)
    assert ib._upload_native_weights(cpu, pw_decode) == (3, False, 12)
    assert ib._upload_native_weights(cpu, [1.0, 2.0]) == (2, False, 8)
    assert cpu.loaded.dtype == np.float32


@pytest.mark.parametrize("pooled", [False, True])
@pytest.mark.parametrize("mode, raw", [("int8", b"\1\2\3"), ("int16", b"\1\0\2\0")])
def test_a_packed_recipe_without_its_scale_is_refused_before_any_upload(fake, pooled, mode,
                                                                         raw):
    # packing takes the missing scale as 1.0, the multiplier the device would use
    pw = packed_weights(raw, {"mode": mode})
    dec = NativeDecoder(CONFIG, "wgpu", NativeWgpuDecoderPool() if pooled else None)
    with pytest.raises(KeyError, match=f"has no 'scale', which mode '{mode}' needs"):
        dec.load_weights(pw)
    assert all(d.loaded is None for d in fake.built)
    assert dec.device == "wgpu" and dec.fallback_reason is None


def test_kept_weights_follow_copy_fallback(fake):
    w = weights()
    dec = NativeDecoder(CONFIG, "wgpu")
    dec.load_weights(w, copy_fallback=False)
    assert dec._weights is w
    dec.load_weights(w)
    assert dec._weights is not w and np.array_equal(dec._weights, w)
    pw = packed()
    dec.load_weights(pw)
    assert dec._weights is pw
    dec.load_weights([0.5, 1.5])
    assert dec._weights.dtype == np.float32
    cpu = NativeDecoder(CONFIG, "cpu")
    cpu.load_weights(w)
    assert cpu._weights is None


def test_cpu_upload_failure_propagates(fake):
    fake.fail.add("cpu_load")
    dec = NativeDecoder(CONFIG, "cpu")
    with pytest.raises(RuntimeError, match="cpu load failed"):
        dec.load_weights(weights())
    assert dec._weights is None and dec.fallback_reason is None


def test_wgpu_upload_failure_switches_to_cpu(fake):
    fake.fail.add("wgpu_load")
    dec = NativeDecoder(CONFIG, "wgpu")
    assert dec.load_weights(weights(4)) == 4
    assert dec.device == "cpu" and dec.fallback_reason == "wgpu load failed"
    assert np.array_equal(dec._weights, weights(4))


def test_pool_prepare_failure_switches_to_cpu(fake):
    pool = NativeWgpuDecoderPool()
    dec = NativeDecoder(CONFIG, "wgpu", pool)
    fake.fail.add("wgpu_init")
    assert dec.load_weights(weights(6)) == 6
    assert not dec.uses_shared_wgpu_pool and dec._weights is None
    assert dec.fallback_reason == "wgpu init failed"


def test_shared_pool_load_with_reload_callback(fake):
    pool = NativeWgpuDecoderPool()
    dec = NativeDecoder(CONFIG, "wgpu", pool)
    calls = []

    def reload():
        calls.append(1)
        return weights()

    assert dec.load_weights(weights(), reload_callback=reload) == 5
    assert dec._weights is None and dec._weight_loader is reload
    assert dec.adapter_name == "FakeGPU" and dec._pool_owner_key() == (1, 1)
    dec._pool_weights()
    dec._pool_weights()
    assert len(calls) == 2
    dec.load_weights(weights())
    assert dec._pool_owner_key() == (1, 2)


def test_retry_on_cpu_rules(fake):
    err = RuntimeError("boom")
    cuda = NativeDecoder(CONFIG, "cuda")
    with pytest.raises(RuntimeError) as got:
        cuda._retry_on_cpu(err)
    assert got.value is err
    dec = NativeDecoder(CONFIG, "wgpu")
    with pytest.raises(RuntimeError):
        dec._retry_on_cpu(err)        # no weights kept yet
    dec.load_weights(weights())
    dec._retry_on_cpu(err)
    assert (dec.device, dec._weights, dec._weight_loader, dec.fallback_reason) == (
        "cpu", None, None, "boom")
    assert np.array_equal(dec._decoder.loaded, weights())
    with pytest.raises(RuntimeError, match="unavailable"):
        dec._pool_weights()
    assert dec._pool_info() == {}


# ---- queries ----------------------------------------------------------------------------

def test_wgpu_query_failure_retries_once_on_cpu(fake):
    dec = NativeDecoder(CONFIG, "wgpu")
    dec.load_weights(weights())
    fake.fail.add("wgpu_forward")
    out = dec.forward([[0.1, 0.2, 0.3]])
    assert out.tolist() == [[1.0, 1.0, 1.0]]
    assert (dec.device, dec.last_device) == ("cpu", "cpu")
    assert dec.forward(np.zeros((2, 3))).shape == (2, 3)
    with pytest.raises(NativeCapabilityError, match="GPU area reduction is unavailable"):
        dec.forward_area([[0, 0, 0]], [0], [0], [0])
    assert dec.area_query_limit == 0
    fake.fail.add("cpu_forward")
    with pytest.raises(RuntimeError, match="cpu forward failed"):
        dec.forward(np.zeros((1, 3)))


@pytest.mark.parametrize("device", ["cpu", "cuda"])
def test_cpu_and_cuda_query_failures_reach_the_caller(fake, device):
    dec = NativeDecoder(CONFIG, device)
    dec.load_weights(weights())
    fake.fail.add(f"{device}_forward")
    with pytest.raises(RuntimeError, match=f"{device} forward failed"):
        dec.forward_window(0, 0, 4, 4, 2, 4, 0.5)
    assert dec.device == device


@pytest.mark.parametrize("pooled", [False, True], ids=["own_decoder", "shared_pool"])
@pytest.mark.parametrize("batch, out_shape, text", [
    pytest.param(lambda n: (n, 1), (4, 3),
                 "decoder returned a batch of shape (4, 1), expected (4, 3)", id="one_band"),
    pytest.param(lambda n: (n - 1, 3), (4, 3),
                 "decoder returned a batch of shape (3, 3), expected (4, 3)", id="short"),
    pytest.param(lambda n: (n, 4), (4, 3),
                 "decoder returned a batch of shape (4, 4), expected (4, 3)", id="wide"),
    pytest.param(lambda n: (n,), (4, 3),
                 "decoder returned a batch of shape (4,), expected (4, 3)", id="flat"),
    pytest.param(lambda n: (n, 3), (4, 1), "out must have shape (4, 3), got (4, 1)",
                 id="narrow_out"),
])
def test_forward_into_refuses_a_batch_it_would_broadcast(fake, pooled, batch, out_shape, text):
    # a WebGPU decoder has no forward_into of its own: its batch is copied into out
    dec = NativeDecoder(CONFIG, "wgpu", NativeWgpuDecoderPool(1) if pooled else None)
    dec.load_weights(weights())
    assert dec.uses_shared_wgpu_pool == pooled
    fake.batch = batch
    out = np.full(out_shape, -1.0, np.float32)
    with pytest.raises(ValueError) as info:
        dec.forward_into(np.zeros((4, 3), np.float32), out)
    assert str(info.value) == text
    assert (out == -1.0).all() and dec.device == "wgpu"
    fake.batch = lambda n: (n, 3)
    whole = np.zeros((4, 3), np.float32)
    dec.forward_into(np.zeros((4, 3), np.float32), whole)
    assert (whole == 2.0).all()


def test_window_argument_coercion(fake):
    dec = NativeDecoder(CONFIG, "cpu")
    dec.load_weights(weights())
    dec.forward_window(2.9, np.int64(1), 4, 5, True, 6, 0)
    args = dec._decoder.calls[-1][1]
    assert args == (2, 1, 4.0, 5.0, 1, 6, 0.0)
    assert [type(a) for a in args] == [int, int, float, float, int, int, float]
    with pytest.raises(TypeError, match="'width'"):
        dec.forward_window(0, 0, 4, 4, "2", 4, 0.5)
    with pytest.raises(TypeError):
        dec.forward_window(0, 0, "4", 4, 2, 4, 0.5)


def test_cpu_routing_and_conversion_errors(fake, monkeypatch):
    dec = NativeDecoder(CONFIG, "cpu")
    dec.load_weights(weights())
    counts = []
    real = dec._decoder_for_query
    monkeypatch.setattr(dec, "_decoder_for_query", lambda n: counts.append(n) or real(n))
    dec.forward_window(0, 0, 4, 4, 2, 6, 0.5)
    assert counts == [6]
    with pytest.raises(ValueError) as err:
        dec.forward_area([[0, 0, 0]], ["x"], [0], [0])
    assert not isinstance(err.value, NativeCapabilityError)


def test_shared_pool_queries_and_fallback(fake):
    pool = NativeWgpuDecoderPool(1)
    dec = NativeDecoder(CONFIG, "wgpu", pool)
    with pytest.raises(RuntimeError, match="unavailable"):
        dec.forward(np.zeros((1, 3)))     # queried before its first load
    assert dec.device == "wgpu" and dec.last_device == "wgpu"
    dec.load_weights(weights())
    assert dec.forward(np.zeros((2, 3))).tolist() == [[2.0] * 3] * 2
    assert dec.area_query_limit == 4096
    assert dec.weight_buffer_count == 3 and dec.fused_decode_enabled is True
    layout = np.array([1, 2], np.int64)
    dec.forward_area(np.zeros((1, 3)), layout, [1.0], np.zeros((2, 2)))
    call = pool._slots[0].decoder.calls[-1]
    assert call[2].dtype == np.uint32 and call[4].shape == (4,)
    fake.fail.add("wgpu_forward")
    assert dec.forward_window(0, 0, 4, 4, 2, 4, 0.5).shape == (4, 3)
    assert (dec.device, dec.last_device) == ("cpu", "cpu")
    assert not dec.uses_shared_wgpu_pool and dec.weight_buffer_count == 0


def test_shared_pool_diagnostics_follow_residency(fake):
    pool = NativeWgpuDecoderPool(1)
    a, b = NativeDecoder(CONFIG, "wgpu", pool), NativeDecoder(CONFIG, "wgpu", pool)
    a.load_weights(weights())
    b.load_weights(weights())
    assert (a.weight_buffer_count, a.fused_decode_enabled, a.cache_allocation_count) == (
        0, False, 0)
    a.forward(np.zeros((1, 3)))
    assert (a.weight_buffer_count, a.fused_decode_enabled) == (3, True)


# ---- the pool ---------------------------------------------------------------------------

def test_pool_counters_lru_and_clear(fake):
    pool = NativeWgpuDecoderPool(2.9)
    assert pool.max_slots == 2 and pool.new_owner() == 1 and pool.new_owner() == 2
    info = pool.cache_info()
    assert list(info) == ["slots", "max_slots", "hits", "uploads", "quantized_uploads",
                          "quantized_fallbacks", "uploaded_bytes", "evictions",
                          "decoder_rebuilds", "resident_weight_bytes"]
    w = weights(4)
    pool.prepare((1, 1), "A", w)
    pool.prepare((2, 1), "A", w)
    pool.prepare((1, 1), "A", w)                # hit
    pool.prepare((3, 1), "B", packed())         # takes owner 2's slot, new config text
    info = pool.cache_info()
    assert (info["hits"], info["uploads"], info["evictions"], info["decoder_rebuilds"],
            info["quantized_uploads"], info["uploaded_bytes"]) == (1, 3, 1, 3, 1, 16 + 16 + 6)
    assert info["resident_weight_bytes"] == 16 + 12
    assert pool.owner_info((2, 1)) == {"resident": False}
    assert pool.owner_info((1, 1))["resident"] is True
    assert pool.clear() == 2 and pool.clear() == 0 and pool.new_owner() == 3
    assert pool.cache_info()["hits"] == 1


def test_pool_same_config_swaps_weights_without_rebuild(fake):
    pool = NativeWgpuDecoderPool(1)
    for owner in [1, 2, 1, 2]:
        pool.forward((owner, 1), "A", weights, np.zeros((1, 3), np.float32))
    info = pool.cache_info()
    assert (info["hits"], info["evictions"], info["decoder_rebuilds"], info["uploads"]) == (
        0, 3, 1, 4)


def test_pool_failed_upload_leaves_an_unowned_slot(fake):
    pool = NativeWgpuDecoderPool(1)

    def broken():
        raise OSError("no weights")

    with pytest.raises(OSError):
        pool.prepare((1, 1), "A", broken)
    assert pool.cache_info()["slots"] == 1 and pool.cache_info()["uploads"] == 0
    assert pool._lock.acquire(blocking=False)
    pool._lock.release()
    pool.prepare((2, 1), "A", weights())
    assert pool.cache_info()["evictions"] == 0


def test_owner_info_of_an_engine_decoder_without_optional_attributes(fake):
    class Bare:
        def __init__(self, config_json):
            pass

        def load_weights(self, weights):
            return weights.size

    fake.module.NativeWgpuDecoder = Bare
    pool = NativeWgpuDecoderPool(1)
    assert pool.owner_info((1, 1)) == {"resident": False}
    assert pool.prepare((1, 1), "A", weights()) == {
        "loaded": 5, "adapter_name": "WGPU", "weight_buffer_count": 0}
    assert list(pool.owner_info((1, 1)).items()) == [
        ("resident", True), ("adapter_name", "WGPU"), ("weight_buffer_count", 0),
        ("cache_allocation_count", 0), ("cooperative_decode_enabled", False),
        ("fused_decode_enabled", False), ("fused_decode_min_batch", 0)]


def _lock_is_free(pool):
    if not pool._lock.acquire(blocking=False):
        return False
    pool._lock.release()
    return True


def test_pool_failures_inside_the_lock_leave_it_free(fake):
    pool = NativeWgpuDecoderPool(1)
    fake.fail.add("wgpu_forward")
    with pytest.raises(RuntimeError, match="wgpu forward failed"):
        pool.forward((1, 1), "A", weights(), np.zeros((1, 3), np.float32))
    assert _lock_is_free(pool) and pool.owner_info((1, 1))["resident"] is True
    pool.prepare((1, 1), "A", weights())
    assert pool.cache_info()["hits"] == 1      # a failed dispatch keeps the slot
    fake.module.NativeWgpuDecoder.weight_buffer_count = None
    with pytest.raises(TypeError):
        pool.prepare((1, 1), "A", weights())
    with pytest.raises(TypeError):
        pool.owner_info((1, 1))
    assert _lock_is_free(pool)


@pytest.mark.parametrize("call", [
    lambda pool, cfg: pool.area_query_limit((1, 1), cfg, weights),
    lambda pool, cfg: pool.forward_area((1, 1), cfg, weights, np.zeros((1, 3), np.float32),
                                        np.zeros(2, np.uint32), np.ones(1, np.float32),
                                        np.zeros(2, np.float32)),
])
def test_pool_area_operations_pin_a_slot(fake, call):
    pool = NativeWgpuDecoderPool(1)
    with pytest.raises(TypeError, match="config_json"):
        call(pool, b"A")
    assert pool.cache_info()["uploads"] == 0 and _lock_is_free(pool)
    call(pool, "A")
    call(pool, "A")
    assert (pool.cache_info()["uploads"], pool.cache_info()["hits"]) == (1, 1)
    assert pool.owner_info((1, 1))["resident"] is True and _lock_is_free(pool)


def test_pool_hit_leaves_the_weight_source_alone(fake):
    pool = NativeWgpuDecoderPool(1)
    pool.prepare((1, 1), "A", weights())

    def never():
        raise AssertionError("a hit materialised the weights")

    pool.forward((1, 1), "A", never, np.zeros((1, 3), np.float32))
    pool.forward_window((1, 1), "A", never, 3.7, 0, 1, 1, 1, 1, 0)
    assert pool._slots[0].decoder.calls[-1][1][0] == 3
    assert pool.cache_info()["uploads"] == 1


def test_pool_takes_the_first_created_of_unowned_slots(fake):
    pool = NativeWgpuDecoderPool(2)

    def broken():
        raise OSError("no weights")

    for owner in (1, 2):
        with pytest.raises(OSError):
            pool.prepare((owner, 1), "A", broken)
    first = pool._slots[0]
    pool.prepare((3, 1), "A", weights())
    assert first.owner_key == (3, 1) and pool._slots[1].owner_key is None
    assert pool.cache_info()["evictions"] == 0


def test_reload_is_a_new_model_to_the_pool(fake):
    pool = NativeWgpuDecoderPool(1)
    dec = NativeDecoder(CONFIG, "wgpu", pool)
    dec.load_weights(weights())
    dec.load_weights(weights())
    info = pool.cache_info()
    assert (info["uploads"], info["hits"], info["evictions"]) == (2, 0, 1)
    assert pool.owner_info((1, 1)) == {"resident": False}


def test_pool_packed_fallback_and_argument_checks(fake, monkeypatch):
    pool = NativeWgpuDecoderPool()
    fake.fail.add("wgpu_packed")
    monkeypatch.setattr(PackedWeights, "decode", lambda self: np.zeros(self.count, np.float32))
    pool.prepare((1, 1), "A", packed_weights(b"\0" * 6, {}))
    info = pool.cache_info()
    assert (info["quantized_fallbacks"], info["quantized_uploads"],
            info["uploaded_bytes"]) == (1, 0, 12)
    with pytest.raises(TypeError, match="config_json"):
        pool.prepare((1, 1), b"A", weights())
    with pytest.raises(TypeError, match="'off_c'"):
        pool.forward_window((1, 1), "A", weights(), "x", 0, 1, 1, 1, 1, 0.0)
    assert pool.cache_info() == info
    with pytest.raises(TypeError):
        NativeWgpuDecoderPool("2")


# ---- the CPU path on the real engine ----------------------------------------------------

@pytest.mark.parametrize("device", ["cpu", "wgpu"])
def test_real_engine_cpu_path(small_model, device):
    _, config, flat = small_model
    dec = NativeDecoder(config, device)
    assert dec.device == "cpu" and dec.adapter_name == "CPU"
    assert (dec.fallback_reason is not None) == (device == "wgpu")
    assert dec.load_weights(flat, copy_fallback=False) == flat.size
    coords = np.random.default_rng(0).random((100, 3))
    out = dec.forward(coords)
    assert out.shape == (100, dec.out_dim) and dec.last_device == "cpu"
    grid = dec.forward_window(0, 0, 10, 10, 10, 100, 0.5)
    assert grid.shape == (100, dec.out_dim)
    assert dec.area_query_limit == 0 and dec.weight_buffer_count == 0


def test_real_engine_packed_upload(small_model):
    _, config, flat = small_model
    half = flat.astype(np.float16)
    pw = packed_weights(half.tobytes(), {"mode": "float16"})
    a, b = NativeDecoder(config), NativeDecoder(config)
    assert a.load_weights(pw) == flat.size
    b.load_weights(half.astype(np.float32))
    coords = np.random.default_rng(1).random((50, 3)).astype(np.float32)
    np.testing.assert_array_equal(a.forward(coords), b.forward(coords))
    _, other, _ = make_model(n_output_dims=17)
    with pytest.raises(ValueError):
        NativeDecoder(other).load_weights(flat)


def run_python(code, *args):
    """`code` run by a fresh interpreter with the package on its path."""
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=child_env(base={}), timeout=120)


@pytest.mark.parametrize("engine_import, outcome", [
    ("None", "HAS_NATIVE False"),                                   # ImportError: no engine
    ("types.ModuleType('klvrkit._native')", "HAS_NATIVE True"),
])
def test_engine_guard(engine_import, outcome):
    code = (
        "import sys, types\n"
        f"sys.modules['klvrkit._native'] = {engine_import}\n"
        "from klvrkit.reader import inferbridge\n"
        "print('HAS_NATIVE', inferbridge.HAS_NATIVE, inferbridge.list_wgpu_adapters())\n"
    )
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == outcome + " []"


def test_engine_import_errors_other_than_import_error_propagate():
    code = (
        "import sys, types, importlib.abc\n"
        "class Broken(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path, target=None):\n"
        "        if name == 'klvrkit._native':\n"
        "            raise OSError('engine library is damaged')\n"
        "sys.meta_path.insert(0, Broken())\n"
        "from klvrkit.reader import inferbridge\n"
    )
    res = run_python(code)
    assert res.returncode != 0 and "engine library is damaged" in res.stderr



ENGINE_IMPORT = (
    "import importlib.abc, sys\n"
    "class Failing(importlib.abc.MetaPathFinder):\n"
    "    def find_spec(self, name, path, target=None):\n"
    "        if name == 'klvrkit._native' and self in sys.meta_path:\n"
    "            if {once}:\n"
    "                sys.meta_path.remove(self)\n"
    "            {raised}\n"
    "sys.meta_path.insert(0, Failing())\n"
    "def use():\n"
    "    try:\n"
    "        from klvrkit.reader import inferbridge\n"
    "    except KeyboardInterrupt:\n"
    "        return 'KeyboardInterrupt', 'klvrkit.reader.inferbridge' in sys.modules\n"
    "    return inferbridge.HAS_NATIVE, inferbridge.layout.engine_present()\n"
    "print(use(), use())\n"
)


@pytest.mark.parametrize("once, raised, outcome", [
    # a KeyboardInterrupt inside the engine's initialisation, as the engine reports it: the
    # interrupt reaches the caller, nothing is left imported, and the next use has the engine
    (True, "raise ImportError('initialization failed') from KeyboardInterrupt()",
     "('KeyboardInterrupt', False) (True, True)"),
    # an absent engine, whatever its ImportError carries, is absent for the process
    (False, "raise ImportError('No module named klvrkit._native')",
     "(False, False) (False, False)"),
    (False, "raise ImportError('initialization failed') from RuntimeError('no device')",
     "(False, False) (False, False)"),
])
def test_only_an_import_error_of_the_engine_itself_means_no_engine(once, raised, outcome):
    code = ENGINE_IMPORT.format(once=once, raised=raised)
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == outcome


@pytest.mark.parametrize("handled", ["KeyboardInterrupt", "SystemExit"])
def test_an_absent_engine_imported_while_an_interrupt_is_handled_is_absent(handled):
    # the import's ImportError then carries the interrupt being handled as its context
    code = ("import importlib.abc, sys\n"
            "class Absent(importlib.abc.MetaPathFinder):\n"
            "    def find_spec(self, name, path, target=None):\n"
            "        if name == 'klvrkit._native':\n"
            "            raise ImportError('No module named klvrkit._native')\n"
            "sys.meta_path.insert(0, Absent())\n"
            "try:\n"
            f"    raise {handled}\n"
            f"except {handled}:\n"
            "    from klvrkit.reader import inferbridge\n"
            "print(inferbridge.HAS_NATIVE, inferbridge.layout.engine_present())\n")
    res = run_python(code)
    assert res.returncode == 0 and res.stdout.strip() == "False False", res.stderr


def test_loading_the_engine_users_starts_no_thread():
    code = ("import _thread, threading\n"
            "started = []\n"
            "real = _thread.start_new_thread\n"
            "def start(function, *args):\n"
            "    started.append(function.__qualname__)\n"
            "    return real(function, *args)\n"
            "_thread.start_new_thread = threading._start_new_thread = start\n"
            "from klvrkit.reader import inferbridge\n"
            "from klvrkit.encoder import learnbridge\n"
            "from klvrkit.models import layout\n"
            "print(inferbridge.HAS_NATIVE, learnbridge.HAS_NATIVE, layout.engine_present(), "
            "started)\n")
    res = run_python(code)
    assert res.returncode == 0 and res.stdout.strip() == "True True True []", res.stderr


def test_the_engine_loads_while_this_thread_holds_the_import_lock():
    # as an interrupt in importlib's own cleanup (a module lock's weak reference callback)
    # leaves it: held for good by the main thread, so no other thread may import
    code = ("import _imp\n"
            "_imp.acquire_lock()\n"
            "from klvrkit.reader import inferbridge\n"
            "print(inferbridge.HAS_NATIVE)\n")
    res = run_python(code)
    assert res.returncode == 0 and res.stdout.strip() == "True", res.stderr


FIRST_USE = (
    "import signal, sys, time\n"
    "import klvrkit\n"
    "{ready}\n"
    "def use():\n"
    "    {use}\n"
    "def interrupt(*_):\n"
    "    raise KeyboardInterrupt\n"
    "signal.signal(signal.SIGALRM, interrupt)\n"
    "start = time.perf_counter()\n"
    "try:\n"
    "    signal.setitimer(signal.ITIMER_REAL, float(sys.argv[1]))\n"
    "    first = use()\n"
    "    signal.setitimer(signal.ITIMER_REAL, 0)\n"
    "except BaseException as e:\n"
    "    first = type(e).__name__\n"
    "took = time.perf_counter() - start\n"
    "try:\n"
    "    then = use()\n"
    "except Exception as e:\n"
    "    then = type(e).__name__ + ': ' + str(e)\n"
    "print(took, first, then, sep='|')\n"
)


@pytest.mark.parametrize("ready, use, want", [
    ("", "from klvrkit import _native; return 'engine'", "engine"),
    # the guard every engine user imports it through
    ("import json, numbers, typing",
     "from klvrkit.models import layout; return 'engine' if layout.engine_present() else 'none'",
     "engine"),
    # the codec's error classes are made once in a process, by its first initialisation
    ("", "from klvrkit import _codec; "
         "return ' '.join(n for n in ('XzError', 'ZstdError') if hasattr(_codec, n))",
     "XzError ZstdError"),
], ids=["engine", "engine guard", "codec"])
def test_an_interrupt_anywhere_in_a_first_import_leaves_the_next_one_whole(ready, use, want):
    # a SIGALRM handler raises KeyboardInterrupt, as a Ctrl-C does, at random moments of the
    # process's first import of a compiled module, spread over the time that import takes
    code = FIRST_USE.format(ready=ready, use=use)

    def run(delay):
        res = run_python(code, repr(delay))
        assert res.returncode == 0, res.stderr
        took, first, then = res.stdout.strip().split("|")
        return float(took), first, then

    took, first, then = run(0.0)
    assert (first, then) == (want, want)
    seen = Counter(run(delay)[1:] for delay in
                   np.random.default_rng(3).uniform(1e-5, 1.5 * took, 30))
    assert {first for first, _ in seen} <= {want, "KeyboardInterrupt"}, seen
    assert {then for _, then in seen} == {want}, seen
    assert sum(n for (first, _), n in seen.items() if first == "KeyboardInterrupt"), seen

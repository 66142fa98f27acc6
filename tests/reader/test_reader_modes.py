"""The reader in each decoder mode. The CPU engine runs for real; WebGPU and CUDA decoders are
stand-ins that evaluate on it, and tiny-cuda-nn is a stand-in `Loomfield` built on `Plainloom`
with the CUDA device replaced by the CPU."""

import sys
import types

import numpy as np
import pytest

from klvrkit import _native
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.models import Loomfield as loomfield_mod
from klvrkit.models.Plainloom import Plainloom
from klvrkit.reader import inferbridge as ib
from klvrkit.reader.inferbridge import NativeWgpuDecoderPool
from klvrkit.reader.packedparams import PackedWeights
from klvrkit.reader.reader import KLVRReader
from klvrkit.utils.compression import fast_decompress

from klvr_fixtures import make_case

TOL = dict(rtol=1e-4, atol=1e-4)


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    case = make_case(quant="int16_per_tensor_f16dec", block=(2, 2), use_log=True)
    case.write(tmp_path_factory.mktemp("m") / "m.klvr")
    return case


def queries(r, case):
    T, H, W, C = case.shape
    rows, cols = np.array([0, 5, H - 1]), np.array([W - 1, 2, 0])
    return [r.reconstruct_single_frame(t) for t in range(T)] + [
        r.reconstruct_window(None, 1, 1, 5, 4, t_norm=0.33),
        r.reconstruct_pixel_series(3, 4),
        r.reconstruct_points(rows, cols, t_idx=2),
        r.reconstruct_points_times(rows, cols, [1, 0]),
        r.reconstruct_point_series(rows, cols),
    ]


@pytest.fixture(scope="module")
def reference(case):
    r = KLVRReader("native_cpu")
    r.load(case.path)
    return queries(r, case)


def same(got, want, exact=True):
    for g, w in zip(got, want):
        if exact:
            np.testing.assert_array_equal(g, w)
        else:
            np.testing.assert_allclose(g, w, **TOL)


def section_bytes(case):
    s = read_chunk_bytes(case.blob)
    return len(fast_decompress(s.weights_bytes)), len(s.mask_bytes) + len(s.residual_bytes)


class StandIn(_native.NativeDecoder):
    """A device decoder that evaluates on the CPU engine, failing where told."""

    fail = set()

    def forward_window(self, *args):
        if "window" in self.fail:
            raise RuntimeError("device lost")
        return super().forward_window(*args)


@pytest.fixture
def devices(monkeypatch):
    engine = types.SimpleNamespace(**{k: getattr(_native, k) for k in dir(_native)
                                      if not k.startswith("__")})
    engine.NativeWgpuDecoder = StandIn
    engine.NativeCudaDecoder = StandIn
    monkeypatch.setattr(ib, "_native", engine)
    StandIn.fail = set()
    return StandIn


# ---- native modes -------------------------------------------------------------------------

@pytest.mark.parametrize("quantized", [True, False])
def test_webgpu_falls_back_to_the_cpu(case, reference, quantized):
    r = KLVRReader("native_wgpu", gpu_quantized_upload=quantized)
    r.load(case.path)
    assert r.device == "cpu" and "WebGPU" in r.model.fallback_reason
    same(queries(r, case), reference)
    raw, sections = section_bytes(case)
    weights = r.model._decoder.n_params * 4
    assert r._estimated_resident_bytes == (raw + weights if quantized else weights) + sections


@pytest.mark.parametrize("quantized", [True, False])
def test_webgpu_decoder(case, reference, devices, quantized):
    r = KLVRReader("native_wgpu", gpu_quantized_upload=quantized)
    r.load(case.path)
    assert r.device == "wgpu" and r.model.fallback_reason is None
    same(queries(r, case), reference)
    raw, sections = section_bytes(case)
    weights = r.model._decoder.n_params * 4
    assert r._estimated_resident_bytes == (raw + weights if quantized else 2 * weights) + sections
    devices.fail = {"window"}
    same(queries(r, case), reference)
    assert r.device == "cpu" and r.model.fallback_reason == "device lost"


@pytest.mark.parametrize("quantized", [True, False])
def test_webgpu_decoders_sharing_a_pool(case, reference, devices, quantized):
    pool = NativeWgpuDecoderPool(max_slots=1)
    readers = [KLVRReader("native_wgpu", decoder_pool=pool, gpu_quantized_upload=quantized)
               for _ in range(2)]
    for r in readers:
        r.load(case.path)
        assert r.model.uses_shared_wgpu_pool and r.device == "wgpu"
        assert r.model._weights is None and r.w_f32 is None
    raw, sections = section_bytes(case)
    assert readers[0]._estimated_resident_bytes == raw + sections
    loader = readers[0].model._weight_loader
    first, second = loader(), loader()
    if quantized:
        assert isinstance(first, PackedWeights) and first is second
    else:
        assert first is not second
        np.testing.assert_array_equal(first, KLVRReader._decode_weights_from_raw(
            fast_decompress(read_chunk_bytes(case.blob).weights_bytes), case.q_info))
    # one slot for two readers: every switch uploads again through the reload callback
    for r in readers + readers:
        same(queries(r, case)[:1], reference[:1])
    assert pool.cache_info()["uploads"] >= 4


def test_cuda_is_raised_not_fallen_back(case, reference, devices, monkeypatch):
    r = KLVRReader("native_cuda")
    r.load(case.path)
    assert r.device == "cuda"
    same(queries(r, case), reference)
    devices.fail = {"window"}
    with pytest.raises(RuntimeError, match="device lost"):
        r.reconstruct_single_frame(0)
    monkeypatch.setattr(ib, "_native", _native)
    r = KLVRReader("native_cuda")
    with pytest.raises(RuntimeError, match="no CUDA device"):
        r.load(case.path)
    assert r.model is None


# ---- tiny-cuda-nn -------------------------------------------------------------------------

class StandInLoomfield(Plainloom):
    """`Loomfield`'s constructor and calls on plain PyTorch."""

    built = []

    def __init__(self, **kwargs):
        StandInLoomfield.built.append(kwargs)
        super().__init__(**kwargs)


@pytest.fixture
def tcnn(monkeypatch):
    import torch

    monkeypatch.setitem(sys.modules, "tinycudann", types.ModuleType("tinycudann"))
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(loomfield_mod, "Loomfield", StandInLoomfield)
    StandInLoomfield.built = []

    def reader():
        r = KLVRReader("tcnn_cuda")
        assert (r.backend, r.device) == ("tcnn", "cuda")
        r.device = "cpu"  # the stand-in network runs where PyTorch can
        return r

    return reader


def test_tcnn_gives_the_engines_values(case, reference, tcnn):
    r = tcnn()
    r.load(case.path)
    assert isinstance(r.model, StandInLoomfield) and r.w_f32 is None
    assert not hasattr(r, "w_tensor")
    same(queries(r, case), reference, exact=False)
    T, H, W, C = case.shape
    np.testing.assert_allclose(r.reconstruct_single_frame(1, chunk_size=7), reference[1], **TOL)
    np.testing.assert_allclose(r.reconstruct_pixel_series(3, 4, chunk_size=2), reference[T + 1],
                               **TOL)
    weights = sum(c.numel() for c in case.model.export_weight_components()[0]) * 4
    assert r._estimated_resident_bytes == weights + section_bytes(case)[1]
    r.dataset_meta["norm_mode"] = 2
    for call in (lambda: r.reconstruct_single_frame(0), lambda: r.reconstruct_pixel_series(0, 0)):
        with pytest.raises(NotImplementedError,
                           match="^mode='tcnn_cuda' currently supports norm_mode=3 only$"):
            call()


@pytest.mark.parametrize("t_norms, error, message", [
    (None, KeyError, "^'t_norms'$"),
    ([0.5], ValueError, "time table holds 1 times for its 5 frames"),
])
def test_tcnn_reads_without_a_time_table_of_the_chunks_frames(case, tcnn, t_norms, error,
                                                              message):
    r = tcnn()
    r.load(case.path)
    if t_norms is None:
        del r.dataset_meta["t_norms"]
    else:
        r.dataset_meta["t_norms"] = t_norms
    for call in (lambda: r.reconstruct_window(1, 0, 0, 2, 2),
                 lambda: r.reconstruct_window(None, 0, 0, 2, 2, t_norm=0.5),
                 lambda: r.reconstruct_pixel_series(0, 0)):
        with pytest.raises(error, match=message):
            call()


def test_tcnn_network_built_from_the_configuration_with_defaults(tcnn):
    r = tcnn()
    r.model_config = {"type": "Loomfield", "n_bands": 2, "block_size": [2, 2]}
    r.dataset_meta = {"norm_mode": 3}
    r.w_f32 = np.zeros(3, np.float32)

    class Stop(Exception):
        pass

    def record(**kwargs):
        StandInLoomfield.built.append(kwargs)
        raise Stop

    loomfield_mod.Loomfield = record
    with pytest.raises(Stop):
        r._init_model()
    kw = StandInLoomfield.built[-1]
    assert list(kw)[:4] == ["n_output_dims", "xy_hash_size", "xy_base_resolution", "xy_n_levels"]
    assert len(kw) == 28
    assert (kw["n_output_dims"], kw["xy_hash_size"], kw["xy_base_resolution"], kw["xy_n_levels"],
            kw["xy_per_level_scale"], kw["xy_features_per_level"]) == (2, 19, 512, 9, 1.43, 4)
    assert (kw["t_hash_size"], kw["t_base_resolution"], kw["t_n_levels"], kw["t_per_level_scale"],
            kw["t_features_per_level"]) == (21, 16, 9, 1.43, 4)
    assert (kw["spatial_scale"], kw["decoder_hidden"], kw["n_hidden_layers"],
            kw["spatial_dims"], kw["disable_temporal"], kw["temporal_mode"]) == (
        1.0, 128, 6, 3, False, "hash3d")
    assert kw["block_size"] == (2, 2)
    assert all(kw[k] is None for k in kw if k.startswith(("code_", "t1d_")))
    assert "enable_deformation" not in kw

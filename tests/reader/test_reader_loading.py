"""The reader object and its decoder modes, reset and memory estimate, chunk and container
loading, weight decoding, decoder set-up and the chunk-local dataset metadata."""

import copy
import re
import sys
import threading
import types
from collections import UserDict
from collections.abc import Mapping

import numpy as np
import pytest

from klvrkit import _codec
from klvrkit.encoder.compression import fast_compress
from klvrkit.exceptions import DecompressionError
from klvrkit.format import Affine, BandInfo, ChunkEntry, Meta, TimeInfo
from klvrkit.format.blobcodec import (ChunkMeta, QuantizationInfo, TrainTimeRange,
                                      read_chunk_bytes, write_chunk_bytes)
from klvrkit.reader import reader as reader_mod
from klvrkit.reader.inferbridge import NativeCapabilityError
from klvrkit.reader.packedparams import PackedWeights
from klvrkit.reader.reader import KLVRReader, _build_legacy_dataset_meta

from klvr_fixtures import legacy_meta, make_case


def loaded(case, mode="native_cpu", **kw):
    r = KLVRReader(mode, **kw)
    sections, meta = legacy_meta(case)
    r.load_chunk_bytes(case.blob, meta)
    return r


# ---- construction -------------------------------------------------------------------------

def test_a_new_reader_is_empty():
    r = KLVRReader()
    assert (r.mode, r.backend, r.device, r._gpu_quantized_upload) == (
        "native_wgpu", "native", "wgpu", True)
    assert r.mask_is_static is True and r.has_residuals is False and r._mask_version == "0.4"
    assert r._estimated_resident_bytes == 0 and r.estimated_resident_bytes == 0
    for name in ("model", "model_config", "dataset_meta", "mask_vol", "residuals", "quant_mode",
                 "_residual_backend", "_mask_packed", "_mask_shape", "_mask_type",
                 "_bytes_per_frame", "_mask_raw_bytes", "_mask_frame_index", "_decoder_pool"):
        assert getattr(r, name) is None, name
    for name in ("_mask_points_cache", "_mask_frame_cache", "_mask_decimated_frame_cache",
                 "_mask_shape_arr", "residual_info"):
        assert not hasattr(r, name), name


@pytest.mark.parametrize("mode, kw, backend, device, quantized", [
    ("native_cpu", {}, "native", "cpu", False),
    ("native_wgpu", {"gpu_quantized_upload": 0}, "native", "wgpu", False),
    ("native_wgpu", {"gpu_quantized_upload": "yes"}, "native", "wgpu", True),
    ("native_cuda", {}, "native", "cuda", False),
])
def test_modes(mode, kw, backend, device, quantized):
    r = KLVRReader(mode, **kw)
    assert (r.backend, r.device, r._gpu_quantized_upload) == (backend, device, quantized)
    assert r._gpu_quantized_upload is quantized


@pytest.mark.parametrize("mode", ["NATIVE_CPU", "", None, "cpu"])
def test_unknown_modes(mode):
    with pytest.raises(ValueError, match=f"^Invalid mode '{mode}'. Choose from: native_wgpu, "
                                         "native_cpu, native_cuda, tcnn_cuda$"):
        KLVRReader(mode)


def test_decoder_pool_only_with_webgpu():
    with pytest.raises(ValueError, match="decoder_pool is only supported by mode='native_wgpu'"):
        KLVRReader("native_cpu", decoder_pool=object())
    pool = object()
    assert KLVRReader("native_wgpu", decoder_pool=pool)._decoder_pool is pool
    with pytest.raises(TypeError):
        KLVRReader("native_wgpu", None)


@pytest.mark.parametrize("torch_ok, tcnn_ok, cuda_ok, error, message", [
    (False, True, True, ImportError, "requires PyTorch CUDA and tiny-cuda-nn's torch bindings"),
    (True, False, True, ImportError, "importable as 'tinycudann'"),
    (True, True, False, RuntimeError, r"requires torch.cuda.is_available\(\)"),
])
def test_tcnn_prerequisites_in_order(monkeypatch, torch_ok, tcnn_ok, cuda_ok, error, message):
    fake_torch = types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=lambda: cuda_ok))
    monkeypatch.setattr(reader_mod, "_torch_module", fake_torch if torch_ok else None)
    monkeypatch.setattr(reader_mod, "_torch_probed", True)
    monkeypatch.setitem(sys.modules, "tinycudann", types.ModuleType("tinycudann")
                        if tcnn_ok else None)
    with pytest.raises(error, match=message) as info:
        KLVRReader("tcnn_cuda")
    if error is ImportError and torch_ok:
        assert isinstance(info.value.__cause__, ImportError)


def test_one_zstd_decompressor_per_thread():
    a, b = KLVRReader("native_cpu"), KLVRReader("native_cpu")
    mine = a._get_zstd_dctx()
    assert b._get_zstd_dctx() is mine
    other = []
    thread = threading.Thread(target=lambda: other.append(a._get_zstd_dctx()))
    thread.start()
    thread.join()
    assert other[0] is not mine
    assert mine.decompress(fast_compress(b"abc"), 3) == b"abc"


# ---- weights ------------------------------------------------------------------------------

def f16(*values):
    return np.asarray(values, "<f2").tobytes()


@pytest.mark.parametrize("raw, info, want", [
    (b"", {"mode": "float16"}, []),
    (b"", {"mode": "int8_per_tensor_f16dec", "sizes": [], "scales": [], "decoder_size": 0}, []),
    (f16(1.5, -2), {}, [1.5, -2.0]),
    (f16(0.25), {"mode": "int4"}, [0.25]),
    (bytes([0x81, 0x00, 0x7F]), {"mode": "int8", "scale": 127.0}, [-1.0, 0.0, 1.0]),
    (np.asarray([300, -3], "<i2").tobytes(), {"mode": "int16", "scale": 100}, [3.0, -0.03]),
    (np.asarray([2, -4, 8], "<i2").tobytes(),
     {"mode": "int16_per_tensor", "sizes": [2, 1], "scales": [2.0, 4.0]}, [1.0, -2.0, 2.0]),
    (np.asarray([4, 4], np.int8).tobytes(),
     {"mode": "int8_per_tensor", "sizes": [0, 2], "scales": [3.0, 4.0, 9.9]}, [1.0, 1.0]),
    (bytes([1, 2, 3]) + f16(0.5, 8),
     {"mode": "int8_per_tensor_f16dec", "sizes": [3], "scales": [1.0], "decoder_size": 2},
     [1.0, 2.0, 3.0, 0.5, 8.0]),
    (np.asarray([6], "<i2").tobytes(),
     {"mode": "int16_per_tensor_f16dec", "sizes": [1], "scales": [3.0], "decoder_size": 0},
     [2.0]),
])
def test_weight_payloads(raw, info, want):
    out = KLVRReader._decode_weights_from_raw(raw, info)
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable
    np.testing.assert_allclose(out, want, rtol=1e-6)


def test_per_tensor_dequantisation_multiplies_by_the_float32_reciprocal():
    codes = np.asarray([7, -3, 1000], "<i2")
    out = KLVRReader._decode_weights_from_raw(
        codes.tobytes(), {"mode": "int16_per_tensor", "sizes": [3], "scales": [3.0]})
    np.testing.assert_array_equal(out, codes.astype(np.float32) * np.float32(1.0 / 3.0))


@pytest.mark.parametrize("raw, info, key", [
    # without a float16 decoder the payload's elements are read before the entries
    (bytes(3), {"mode": "int16_per_tensor"}, None),
    (bytes(4), {"mode": "int16_per_tensor"}, "scales"),
    (bytes(2), {"mode": "int8_per_tensor", "scales": [1.0]}, "sizes"),
    (bytes(3), {"mode": "int16_per_tensor_f16dec"}, "scales"),
    (bytes(3), {"mode": "int8_per_tensor_f16dec", "scales": [1.0]}, "sizes"),
    (bytes(3), {"mode": "int8_per_tensor_f16dec", "scales": [1.0], "sizes": [1]},
     "decoder_size"),
])
def test_what_the_weight_decoding_reads_first(raw, info, key):
    with pytest.raises(ValueError) as caught:
        KLVRReader._decode_weights_from_raw(raw, info)
    if key is None:
        assert not isinstance(caught.value, KeyError)
        assert "not a whole number of 2-byte elements" in str(caught.value)
    else:
        assert isinstance(caught.value, KeyError) and caught.value.args == (key,)


@pytest.mark.parametrize("raw, info, error, message", [
    (bytes(8), {"mode": "int8_per_tensor_f16dec", "sizes": [3], "scales": [1.0],
                "decoder_size": 2},
     ValueError, r"^per_tensor_f16dec size mismatch: expected 3\+4=7 bytes, got 8$"),
    (bytes(6), {"mode": "int16_per_tensor", "sizes": [2, 2], "scales": [1, 1]}, ValueError,
     r"^Per-tensor quant size mismatch: sizes=\[2, 2\] sum to 4 but buffer has 3 elements$"),
    (bytes(3), {"mode": "float16"}, ValueError, ""),
    (bytes(3), {"mode": "int16", "scale": 1.0}, ValueError, ""),
    (bytes(2), {"mode": "int8_per_tensor", "sizes": [1, 1], "scales": [1.0]}, ValueError,
     "sizes and scales"),
    # a scale of 0 has no reciprocal, also for a segment of no elements
    (bytes(2), {"mode": "int8_per_tensor", "sizes": [0, 2], "scales": [0.0, 1.0]},
     ZeroDivisionError, r"^float division by zero$"),
    (bytes(4), {"mode": "int16_per_tensor_f16dec", "sizes": [1], "scales": [-0.0],
                "decoder_size": 1}, ZeroDivisionError, r"^float division by zero$"),
    (bytes(2), {"mode": "int16", "scale": 0}, ZeroDivisionError, r"^float division by zero$"),
    (bytes(2), {"mode": "int8"}, KeyError, "scale"),
    (bytes(2), {"mode": "int8_per_tensor_f16dec", "sizes": [2], "scales": [1.0]}, KeyError,
     "decoder_size"),
])
def test_weight_payload_refusals(raw, info, error, message):
    with pytest.raises(error, match=message):
        KLVRReader._decode_weights_from_raw(raw, info)


@pytest.mark.parametrize("mode, raw, info, packed", [
    ("native_wgpu", f16(1, 2), {"mode": "float16"}, True),
    ("native_wgpu", f16(1, 2), {"mode": "int4"}, False),
    ("native_wgpu", bytes(3) + f16(1), {"mode": "int8_per_tensor_f16dec", "sizes": [3],
                                        "scales": [1.0], "decoder_size": 1}, False),
    ("native_cpu", f16(1, 2), {"mode": "float16"}, False),
])
def test_weights_stay_packed_only_for_webgpu_upload(mode, raw, info, packed):
    r = KLVRReader(mode)
    r._load_weights_from_raw(raw, info)
    assert isinstance(r.w_f32, PackedWeights) is packed
    if not packed:
        assert r.w_f32.dtype == np.float32


# ---- chunk loading ------------------------------------------------------------------------

def rebuild(case, **chunk_changes):
    """The case's blob with its chunk metadata changed."""
    s = read_chunk_bytes(case.blob)
    cm = s.chunk_meta
    for key, value in chunk_changes.items():
        setattr(cm, key, value)
    return write_chunk_bytes(cm, s.weights_bytes, s.mask_bytes, s.residual_bytes)


@pytest.mark.parametrize("config_dims, extras_dims, want", [
    (None, None, 2), (None, 3, 3), (4, 3, 4),
])
def test_spatial_dims_filled_in(config_dims, extras_dims, want):
    case = make_case(mask="no", residuals="no")
    s = read_chunk_bytes(case.blob)
    if config_dims is None:
        s.chunk_meta.model_config.pop("spatial_dims")
    else:
        s.chunk_meta.model_config["spatial_dims"] = config_dims
    if extras_dims is not None:
        s.chunk_meta.extras["spatial_dims"] = extras_dims
    original = copy.deepcopy(s.chunk_meta.model_config)
    _, meta = legacy_meta(case)
    r = KLVRReader("native_cpu")
    try:
        r.load_chunk_bytes(None, meta, _prefetched_sections=s)
    except NativeCapabilityError:
        pass  # only two spatial dimensions run natively
    assert r.model_config["spatial_dims"] == want
    assert s.chunk_meta.model_config == original and r.model_config is not original
    assert r.dataset_meta is meta and "t_norms" in meta


def time_meta(case, timestamps, start, end, **extra):
    _, meta = legacy_meta(case)
    meta.update(timestamps=timestamps, global_start_date=start, global_end_date=end, **extra)
    meta["shape"][0] = len(timestamps) if timestamps is not None else 4
    return meta


def test_time_axis_rebuilt_from_timestamps(capsys):
    case = make_case(shape=(4, 12, 10, 3), mask="no", residuals="no")
    meta = time_meta(case, ["2024-01-01 10:30:00", "2024-07-01 10:30:00", "2024-01-01",
                            "2025-01-01T10:30:00"], "2024-01-01 10:30:00", "2025-01-01 10:30:00")
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, meta)
    assert meta["t_norms"] == [0.0, 0.4972677595628415, 0.0, 1.0]
    assert "out of global bounds" in capsys.readouterr().out


@pytest.mark.parametrize("timestamps, start, end, want", [
    (["2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"], "2024-01-01 00:00:00",
     "2024-01-03 00:00:00", [0.0, 0.5]),
    (["2024-01-01T02:00:00+02:00", "2024-01-03"], "2024-01-01T00:00:00Z", "2024-01-03Z",
     [0.0, 1.0]),
    # a bound the encoder was not given is the first or last frame, at whole seconds
    (["2024-01-01T00:00:00.7Z", "2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z"], None, None,
     [0.7 / 172800, 0.5, 1.0]),
])
def test_times_compare_in_utc(timestamps, start, end, want):
    case = make_case(shape=(len(timestamps), 12, 10, 3), mask="no", residuals="no")
    meta = time_meta(case, timestamps, start, end)
    KLVRReader("native_cpu").load_chunk_bytes(case.blob, meta)
    assert meta["t_norms"] == want


def _without(key):
    return lambda meta: meta.pop(key)


def _frame_time_reads(r):
    """Every read of the loaded reader that needs the frames' times."""
    rows, cols = [0, 3], [1, 2]
    return [lambda: r.reconstruct_single_frame(1),
            lambda: r.reconstruct_window(2, 0, 0, 2, 2),
            lambda: r.reconstruct_window(None, 0, 0, 2, 2, t_norm=0.5),
            lambda: r.reconstruct_pixel_series(2, 3),
            lambda: r.reconstruct_points(rows, cols, t_idx=0),
            lambda: r.reconstruct_points_times(rows, cols, [0]),
            lambda: r.reconstruct_point_series(rows, cols),
            lambda: r.reconstruct_point_series([], [])]


@pytest.mark.parametrize("change, told", [
    (lambda meta: meta.update(timestamps=None), "'NoneType' object is not iterable"),
    (_without("timestamps"), "'timestamps'"),
    (lambda meta: meta.update(global_start_date="2021-13-01"), "month must be in 1..12"),
    (lambda meta: meta.update(global_end_date="not a date"), "'not a date'"),
])
def test_a_time_table_that_cannot_be_built_is_told_and_its_reads_find_no_t_norms(
        capsys, change, told):
    case = make_case(mask="no", residuals="no")
    _, meta = legacy_meta(case)
    change(meta)
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, meta)
    warnings = [line for line in capsys.readouterr().out.splitlines()
                if line.startswith("Warning: Failed to reconstruct t_norms dynamically: ")]
    assert len(warnings) == 1 and told in warnings[0]
    assert r.model is not None and "t_norms" not in meta
    for query in _frame_time_reads(r):
        with pytest.raises(KeyError, match="^'t_norms'$"):
            query()


# a table given is used as it is, whatever its length, and the reads refuse one of another
# length than the chunk's frames: one time would be laid over every frame of a series, two
# would give a series of two frames
@pytest.mark.parametrize("t_norms", [[0.5], [0.0, 0.5], [0.1 * i for i in range(6)]])
def test_a_time_table_of_another_length_fails_the_reads_of_frame_times(capsys, t_norms):
    case = make_case(mask="no", residuals="no")
    _, meta = legacy_meta(case)
    meta["t_norms"] = t_norms
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, meta)
    assert "Warning" not in capsys.readouterr().out
    assert r.model is not None and meta["t_norms"] is t_norms
    for query in _frame_time_reads(r)[:-1]:
        with pytest.raises(ValueError, match=f"time table holds {len(t_norms)} times for its "
                                             "5 frames"):
            query()


def test_a_given_time_table_is_kept():
    case = make_case(mask="no", residuals="no")
    _, meta = legacy_meta(case)
    meta["t_norms"] = given = [0.9, 0.1, 0.3, 0.2, 0.0]
    KLVRReader("native_cpu").load_chunk_bytes(case.blob, meta)
    assert meta["t_norms"] is given


class _ReadOnlyMap(Mapping):
    def __init__(self, d):
        self._d = d

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def _all_reads(r):
    rows, cols = [0, 3, 11], [1, 2, 9]
    return [r.reconstruct_single_frame(t) for t in range(5)] + [
        r.reconstruct_window(None, 1, 2, 4, 3, band_idx=2, t_norm=0.4),
        r.reconstruct_pixel_series(2, 3),
        r.reconstruct_points(rows, cols, t_idx=3),
        r.reconstruct_point_series(rows, cols),
    ]


@pytest.fixture(scope="module")
def dict_loaded():
    case = make_case(block=(2, 2))
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, legacy_meta(case)[1])
    return case, r.dataset_meta, _all_reads(r)


@pytest.mark.parametrize("wrap, writable", [
    (types.MappingProxyType, False), (_ReadOnlyMap, False), (UserDict, True)])
def test_any_string_keyed_map_is_taken_as_dataset_meta(dict_loaded, wrap, writable):
    case, rebuilt, want = dict_loaded
    given = legacy_meta(case)[1]
    meta = wrap(given)
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, meta)
    for got, expected in zip(_all_reads(r), want, strict=True):
        np.testing.assert_array_equal(got, expected)
    if writable:
        # the very map, which receives the rebuilt times
        assert r.dataset_meta is meta and meta["t_norms"] == rebuilt["t_norms"]
    else:
        # a map that cannot be written into stays as it was; the reader holds a copy with times
        assert "t_norms" not in meta and type(r.dataset_meta) is dict
        assert r.dataset_meta == rebuilt
    # a map that already has its times is held as it is, whatever its kind
    r2 = KLVRReader("native_cpu")
    timed = wrap(dict(given, t_norms=rebuilt["t_norms"]))
    r2.load_chunk_bytes(case.blob, timed)
    assert r2.dataset_meta is timed
    np.testing.assert_array_equal(r2.reconstruct_point_series([3], [2]), want[-1][1:2])


@pytest.mark.parametrize("meta", [None, [("shape", [5, 12, 10, 3])], "shape"])
def test_dataset_meta_that_is_no_map_is_refused(meta):
    case = make_case(mask="no", residuals="no")
    with pytest.raises(TypeError, match=r"'dataset_meta' has incorrect type \(expected Mapping"):
        KLVRReader("native_cpu").load_chunk_bytes(case.blob, meta)


def test_prefetched_sections_and_prepared_weights():
    case = make_case()
    sections, meta = legacy_meta(case)
    r = KLVRReader("native_cpu")
    with pytest.raises(ValueError, match="pair"):
        r.load_chunk_bytes(object(), meta, _prefetched_sections=sections,
                           _prepared_weights=(b"", None, None))
    assert r.quant_mode == "float16" and r.has_residuals and r._mask_version == "0.9"
    assert r.model is None
    raw = case.model.export_weight_components()[0]
    flat = np.concatenate([c.detach().numpy().ravel() for c in raw]).astype(np.float32)
    r.load_chunk_bytes(object(), meta, _prefetched_sections=sections,
                       _prepared_weights=(b"raw", flat))
    np.testing.assert_allclose(r.reconstruct_single_frame(0), case.frame(0), rtol=1e-4,
                               atol=1e-4)


@pytest.mark.parametrize("drop, message", [
    ("section", "Residual payload is missing"),
    ("recipe", "Missing 'residual_info' in KLVR Header. Cannot decode residuals."),
])
def test_residual_failures_fail_the_load(capsys, drop, message):
    case = make_case()
    sections, meta = legacy_meta(case)
    if drop == "section":
        sections.residual_bytes = b""
    else:
        sections.chunk_meta.residual_info = None
    r = KLVRReader("native_cpu")
    with pytest.raises(DecompressionError, match=f"^Failed to load residuals: {message}$"):
        r.load_chunk_bytes(None, meta, _prefetched_sections=sections)
    assert r.model is None and r.residuals is None and r._residual_backend is None
    assert r.has_residuals is True
    if drop == "recipe":
        assert "  -> Initializing residuals..." in capsys.readouterr().out


def test_a_mask_that_cannot_be_decoded_fails_the_load():
    # read without its mask, a chunk would serve its NoData cells as values
    case = make_case(residuals="no")
    sections, meta = legacy_meta(case)
    sections.mask_bytes = b"\1" * 12
    r = KLVRReader("native_cpu")
    with pytest.raises(ValueError, match="^Mask Load Error: .*mask payload holds 12 bytes"):
        r.load_chunk_bytes(None, meta, _prefetched_sections=sections)
    assert r.mask_vol is None and r.model is None


@pytest.mark.parametrize("damage, entries, error", [
    # the last frame's record cut short: its entry stays, its decompression fails
    (lambda mask: mask[:-3], 5, ValueError),
    # cut off inside its length field: the index stops at the last complete one
    (lambda mask: mask[:int(_codec.mask_index(mask)[4][-1, 0]) - 2], 4, IndexError),
])
def test_a_mask_cut_short_loads_and_fails_the_query_for_its_missing_frame(capsys, damage,
                                                                          entries, error):
    case = make_case(residuals="no")
    T, H, W, _ = case.shape
    sections, meta = legacy_meta(case)
    sections.mask_bytes = damage(sections.mask_bytes)
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(None, meta, _prefetched_sections=sections)
    assert f"(Dynamic, {entries} chunks)" in capsys.readouterr().out
    assert r.mask_vol is True and len(r._mask_frame_index) == entries
    np.testing.assert_allclose(r.reconstruct_single_frame(0), case.frame(0), rtol=1e-4,
                               atol=1e-4)
    for query in (lambda: r.reconstruct_single_frame(T - 1), lambda: r.get_mask(T - 1),
                  lambda: r.get_mask_points(T - 1, [0], [0]),
                  lambda: r.reconstruct_pixel_series(0, 0)):
        with pytest.raises(error):
            query()


def test_a_second_load_starts_from_an_empty_reader():
    full = make_case(mask="dynamic", residuals="perframe")
    bare = make_case(mask="no", residuals="no", seed=9)
    r = loaded(full)
    r.get_pixel_mask_series(0, 0)
    assert r._mask_packed is not None and r._residual_backend is not None
    _, meta = legacy_meta(bare)
    r.load_chunk_bytes(bare.blob, meta)
    assert r.mask_vol is None and r._mask_packed is None and r._mask_frame_index is None
    assert r._residual_backend is None and r.residuals is None
    np.testing.assert_allclose(r.reconstruct_single_frame(1), bare.frame(1), rtol=1e-4,
                               atol=1e-4)
    sections, meta = legacy_meta(full)
    sections.residual_bytes = b""
    with pytest.raises(DecompressionError):
        r.load_chunk_bytes(None, meta, _prefetched_sections=sections)
    assert r.model is None
    with pytest.raises(RuntimeError, match="Model not loaded."):
        r.reconstruct_single_frame(0)


def test_a_decoder_that_cannot_load_its_weights_is_not_kept():
    case = make_case(mask="no", residuals="no")
    sections, meta = legacy_meta(case)
    r = KLVRReader("native_cpu")
    with pytest.raises(ValueError):
        r.load_chunk_bytes(None, meta, _prefetched_sections=sections,
                           _prepared_weights=(b"", np.zeros(3, np.float32)))
    assert r.model is None


@pytest.mark.parametrize("mode", ["native_cpu", "native_wgpu"])
def test_a_recipe_without_its_scale_is_refused_however_the_weights_load(mode):
    # packed for WebGPU upload, the weights would take the recipe without its scale
    case = make_case(mask="no", residuals="no")
    blob = rebuild(case, quantization_info=QuantizationInfo("int8"))
    r = KLVRReader(mode)
    with pytest.raises(KeyError, match="^chunk metadata quantization_info has no 'scale', "
                                       "which mode 'int8' needs$") as info:
        r.load_chunk_bytes(blob, legacy_meta(case)[1])
    assert isinstance(info.value, ValueError) and r.model is None


def test_weights_sections_of_another_size_are_refused(monkeypatch):
    case = make_case(mask="no", residuals="no")
    s = read_chunk_bytes(case.blob)
    s.weights_bytes = fast_compress(bytes(10))
    _, meta = legacy_meta(case)
    with pytest.raises(ValueError, match="weights section declares 10 bytes"):
        KLVRReader("native_cpu").load_chunk_bytes(None, meta, _prefetched_sections=s)
    bad_recipe = dict(case.q_info, mode="int8_per_tensor_f16dec", sizes=[1], scales=[1.0],
                      decoder_size=1, components=["spatial"], decoder_name="decoder")
    blob = rebuild(case, quantization_info=QuantizationInfo.from_dict(bad_recipe))
    with pytest.raises(ValueError, match="recipe describes 2 weights, the model has"):
        KLVRReader("native_cpu").load_chunk_bytes(blob, meta)
    from klvrkit.utils import compression
    monkeypatch.setattr(compression, "MAX_OUTPUT_SIZE", 100)
    with pytest.raises(ValueError, match="over the limit of 100"):
        KLVRReader("native_cpu").load_chunk_bytes(case.blob, meta)


@pytest.mark.parametrize("n_bands, message", [
    ("two", "'n_bands' is \"two\", not an integer"),
    (0, "'n_bands' is 0, expected 1 to 4096"),
    (10 ** 7, "'n_bands' is 10000000, expected 1 to 4096"),
])
def test_a_band_count_the_model_cannot_have_is_refused_by_the_decoder(n_bands, message):
    case = make_case(mask="no", residuals="no")
    sections, meta = legacy_meta(case)
    sections.chunk_meta.model_config["n_bands"] = n_bands
    r = KLVRReader("native_cpu")
    with pytest.raises(ValueError, match=re.escape(message)):
        r.load_chunk_bytes(None, meta, _prefetched_sections=sections)
    # refused at decoder set-up: the weights were decoded for it
    assert r.model is None and r.quant_mode == "float16" and r.w_f32 is not None


@pytest.mark.parametrize("shape", [[-5, 12, 10, 3], [5, -12, 10, 3], [5, 12, -10, 3]])
def test_a_negative_size_fails_the_reads_that_use_it(shape):
    # nothing at load uses the shape of a chunk without a mask or residuals
    case = make_case(mask="no", residuals="no")
    _, meta = legacy_meta(case)
    meta["shape"] = shape
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, meta)
    rows, cols, none = [0, 3], [1, 2], np.array([], int)
    for query in (lambda: r.reconstruct_single_frame(0),
                  lambda: r.reconstruct_window(None, 0, 0, 2, 2, t_norm=0.5),
                  lambda: r.reconstruct_pixel_series(2, 3),
                  lambda: r.reconstruct_points(rows, cols, t_idx=0),
                  lambda: r.reconstruct_points(none, none, t_norm=0.5),
                  lambda: r.reconstruct_points_times(rows, cols, [0]),
                  lambda: r.reconstruct_point_series(rows, cols),
                  lambda: r.reconstruct_point_series(none, none)):
        with pytest.raises(ValueError):
            query()


def test_native_decoder_needs_normalisation_mode_3():
    case = make_case(mask="no", residuals="no", norm_mode=None)
    r = KLVRReader("native_cpu")
    _, meta = legacy_meta(case)
    assert meta["norm_mode"] == 2
    with pytest.raises(NativeCapabilityError, match="norm_mode=2"):
        r.load_chunk_bytes(case.blob, meta)
    assert r.model is None and "norm_mode" not in r.model_config


@pytest.mark.parametrize("norm_mode, error, message", [
    (True, NativeCapabilityError, "norm_mode=True"),
    (4, NativeCapabilityError, "norm_mode=4"),
    (-1, NativeCapabilityError, "norm_mode=-1"),
    ([3], TypeError, "'norm_mode'"),
])
def test_a_normalisation_mode_the_decoder_cannot_run_is_refused_by_it(norm_mode, error,
                                                                      message):
    case = make_case(mask="no", residuals="no", norm_mode=norm_mode)
    r = KLVRReader("native_cpu")
    with pytest.raises(error, match=re.escape(message)):
        r.load_chunk_bytes(case.blob, legacy_meta(case)[1])
    assert r.model is None


def test_a_normalisation_mode_stored_as_3_0_is_mode_3():
    case = make_case(mask="no", residuals="no", norm_mode=3.0)
    r = loaded(case)
    np.testing.assert_allclose(r.reconstruct_single_frame(1), case.frame(1), rtol=1e-4,
                               atol=1e-4)
    series = np.stack([case.frame(t)[2, 3] for t in range(case.shape[0])])
    np.testing.assert_allclose(r.reconstruct_pixel_series(2, 3), series, rtol=1e-4, atol=1e-4)


def test_a_normalisation_mode_stored_as_text_fails_the_window_and_series_decoding():
    # the decoder runs "3" as mode 3; the window and pixel-series decoding take only 3 itself
    case = make_case(mask="no", residuals="no", norm_mode="3")
    r = loaded(case)
    for query in (lambda: r.reconstruct_single_frame(0), lambda: r.reconstruct_pixel_series(0, 0),
                  lambda: r.reconstruct_window(0, -1, 0, 1, 1)):
        with pytest.raises(NotImplementedError, match="^mode='native_cpu' supports norm_mode=3 "
                                                      "only$"):
            query()


@pytest.mark.parametrize("data_range, error", [
    ([], IndexError), ([[]], IndexError), ([[0], [1, 2]], IndexError), (5, TypeError),
    (None, TypeError), ("ab", ValueError), ([[0, 1]] * 5, ValueError), (..., KeyError),
])
def test_a_data_range_that_is_no_range_fails_the_denormalisation(data_range, error):
    case = make_case(mask="no", residuals="no")
    T, H, W, _ = case.shape
    _, meta = legacy_meta(case)
    if data_range is ...:
        del meta["data_range"]
    else:
        meta["data_range"] = data_range
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(case.blob, meta)
    for query in (lambda: r.reconstruct_single_frame(0), lambda: r.reconstruct_pixel_series(0, 0),
                  lambda: r.reconstruct_points([0], [0], t_idx=0),
                  lambda: r.reconstruct_point_series([0], [0]),
                  lambda: r.reconstruct_points_times([0], [0], [T - 1])):
        with pytest.raises(error):
            query()


def test_reset_and_resident_bytes():
    case = make_case(mask="dynamic", residuals="perframe")
    r = loaded(case)
    s = read_chunk_bytes(case.blob)
    base = r.model._decoder.n_params * 4 + len(s.mask_bytes) + len(s.residual_bytes)
    assert r._estimated_resident_bytes == base and r.w_f32 is None
    assert r.estimated_resident_bytes == base + 2 * 2097152
    bare = loaded(make_case(mask="no", residuals="empty"))
    assert bare.estimated_resident_bytes == bare._estimated_resident_bytes
    r.reset()
    assert r.estimated_resident_bytes == 0 and r.model is None and r.dataset_meta is None
    assert r.residuals is None and r._residual_backend is None and r.mask_vol is None
    assert r.has_residuals is True and r.quant_mode == "float16" and r._mask_version == "0.4"
    assert r._mask_frame_cache == {} and len(r._mask_points_cache) == 0
    KLVRReader("native_cpu").reset()



def test_reset_collects_garbage_unless_its_thread_defers_it(monkeypatch):
    import gc
    import threading

    from klvrkit.utils.gcpass import collection_deferred

    collected = []
    monkeypatch.setattr(gc, "collect", lambda *a: collected.append(
        threading.current_thread().name) or 0)
    r = loaded(make_case(mask="no", residuals="no"))
    r.reset()
    assert collected == ["MainThread"]
    with collection_deferred():
        with collection_deferred():
            r.reset()
        r.reset()
        # only the deferring thread leaves its pass out
        other = threading.Thread(target=r.reset, name="other")
        other.start()
        other.join()
    assert collected == ["MainThread", "other"] and r.model is None
    r.reset()
    assert collected == ["MainThread", "other", "MainThread"]


def test_only_the_reset_pass_returns_the_cuda_cache(monkeypatch):
    """The reset returns PyTorch's idle CUDA memory; the plain pass of the encoder's
    preparation and the viewer's reset leaves it, and so does a deferred reset."""
    from klvrkit.utils.gcpass import collect_garbage, collection_deferred

    r = loaded(make_case(mask="no", residuals="no"))  # before torch is faked: it may import it
    released = []
    cuda = types.SimpleNamespace(is_available=lambda: True,
                                 empty_cache=lambda: released.append(1))
    monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(cuda=cuda))
    collect_garbage()
    with collection_deferred():
        r.reset()
    assert released == []
    r.reset()
    assert released == [1]

# ---- container loading --------------------------------------------------------------------

def test_container_loading(tmp_path):
    case = make_case()
    path = case.write(tmp_path / "a.klvr")
    r = KLVRReader("native_cpu")
    r.load(path)
    (tmp_path / "a.klvr").unlink()
    np.testing.assert_allclose(r.reconstruct_single_frame(3), case.frame(3), rtol=1e-4,
                               atol=1e-4)
    with pytest.raises(FileNotFoundError, match="^Model file not found: .*missing.klvr$"):
        r.load(tmp_path / "missing.klvr")
    assert r.model is None
    with pytest.raises((ValueError, OSError)):
        r.load(tmp_path)


def test_container_with_several_chunks_loads_the_first(tmp_path):
    from klvrkit.format import AxisChunking, Manifest, write_container

    cases = [make_case(seed=s, mask="no", residuals="no", shape=(5, 6, 10, 3)) for s in (1, 2)]
    meta = cases[0].meta
    meta.shape = [5, 12, 10, 3]
    entries = [ChunkEntry(id=[0, i, 0], bounds={"time": [0, 5], "y": [6 * i, 6 * i + 6],
                                                "x": [0, 10]},
                          file=f"chunks/t0000_y000{i}_x0000.klvrc", size_bytes=len(c.blob))
               for i, c in enumerate(cases)]
    grid = {"time": AxisChunking(n=1, size=5), "y": AxisChunking(n=2, size=6),
            "x": AxisChunking(n=1, size=10)}
    path = tmp_path / "two.klvr"
    write_container(path, meta, Manifest(chunk_grid=grid, chunks=entries),
                    [(e.file, c.blob) for e, c in zip(entries, cases)])
    r = KLVRReader("native_cpu")
    r.load(path)
    assert r.dataset_meta["shape"] == [5, 6, 10, 3]
    np.testing.assert_allclose(r.reconstruct_single_frame(2), cases[0].frame(2), rtol=1e-4,
                               atol=1e-4)
    write_container(path, meta, Manifest(chunk_grid=grid, chunks=[]), [])
    with pytest.raises(ValueError, match=": container has no chunks$"):
        r.load(path)


def frame_mask(r, t):
    m = r.get_mask(t)
    return np.zeros(r.dataset_meta["shape"][1:3], bool) if m is None else np.asarray(m, bool)


@pytest.mark.parametrize("grid, residuals", [("space", True), ("time", True), ("space", False)])
def test_container_with_halos_loads_its_first_chunk_as_stored(halo_containers, grid, residuals):
    # the tiled encoder stores every chunk on its core widened by the halos
    import klvrkit
    from klvrkit.dataset.dataset import chunk_extent
    from readback import served_alone

    path, cube = halo_containers[grid, residuals]
    r = KLVRReader("native_cpu")
    r.load(path)
    with klvrkit.open(path, mode="native_cpu") as ds:
        first = ds.manifest.chunks[0]
        t0, t1, y0, y1, x0, x1 = chunk_extent(first, ds.manifest, ds._meta)
        assert r.dataset_meta["shape"] == [t1 - t0, y1 - y0, x1 - x0, 1]
        assert r.dataset_meta["timestamps"] == ds.timestamps[t0:t1]
        assert r.mask_vol is not None and r.has_residuals is residuals
        for k in range(t1 - t0):
            np.testing.assert_array_equal(frame_mask(r, k), np.isnan(cube[t0 + k, y0:y1, x0:x1, 0]))
        core = range(*first.bounds["time"])
        for t in core:
            alone = served_alone(ds, first, t)
            assert alone.sum() >= 25
            mine = r.reconstruct_window(t_idx=t - t0, height=y1 - y0, width=x1 - x0)
            theirs = ds.read(t)[y0:y1, x0:x1]
            np.testing.assert_array_equal(np.isnan(mine[..., 0]), frame_mask(r, t - t0))
            np.testing.assert_allclose(mine[alone], theirs[alone], rtol=1e-6, atol=1e-6)
        for row, col in zip(*np.nonzero(served_alone(ds, first, core[0]))):
            mine = r.reconstruct_pixel_series(row, col)[core[0] - t0:core[-1] + 1 - t0]
            theirs = ds.series((row + y0, col + x0))[core[0]:core[-1] + 1]
            np.testing.assert_allclose(mine, theirs, rtol=1e-6, atol=1e-6)


# ---- chunk-local metadata -----------------------------------------------------------------

def outer(n_frames=120, h=1000, w=1000, time=True, transform=True, bands=2):
    return Meta(shape=[n_frames, h, w, bands], axes=["time", "y", "x", "band"], dtype="uint16",
                bands=[BandInfo(f"b{i}", scale_factor=0.5 * (i + 1)) for i in range(bands)],
                crs="EPSG:4326",
                transform=Affine(2.0, 0.5, 100.0, 0.25, -3.0, 50.0) if transform else None,
                time=TimeInfo(values=[f"t{i}" for i in range(n_frames)], global_start="gs",
                              global_end="ge") if time else None, use_log=1)


def chunk(model_config=None, ttr=None, data_range=None, extras=None):
    return ChunkMeta(model_config=model_config if model_config is not None else {},
                     quantization_info=QuantizationInfo("float16"),
                     train_data_range=data_range if data_range is not None else [],
                     train_time_range=ttr, extras=extras if extras is not None else {})


def entry(bounds):
    return ChunkEntry(id=[0, 0, 0], bounds=bounds, file="chunks/a.klvrc", size_bytes=1)


def test_the_whole_dataset_without_bounds():
    m = _build_legacy_dataset_meta(outer_meta=outer(), chunk_meta=chunk(), chunk_entry=entry({}))
    assert list(m) == ["shape", "height", "width", "n_bands", "timestamps", "global_start_date",
                       "global_end_date", "crs", "transform", "trans_matrix", "scale_factor",
                       "data_range", "use_log", "block_size", "norm_mode", "local_xyz_params",
                       "local_planar_params", "bounds"]
    assert m["shape"] == [120, 1000, 1000, 2] and len(m["timestamps"]) == 120
    assert m["transform"] == [2.0, 0.5, 100.0, 0.25, -3.0, 50.0] and m["trans_matrix"] is \
        m["transform"]
    assert (m["global_start_date"], m["global_end_date"], m["crs"]) == ("gs", "ge", "EPSG:4326")
    assert m["scale_factor"] == 0.5 and m["use_log"] is True and m["data_range"] == [0.0, 1.0]
    assert m["block_size"] == [1, 1] and m["norm_mode"] == 2 and m["bounds"] is None
    assert m["local_xyz_params"] is None and "t_norms" not in m


@pytest.mark.parametrize("h, bounds, overlap, t_overlap, window", [
    (1000, {"y": [100, 200], "x": [50, 150], "time": [10, 20]}, 16, 2,
     (84, 216, 34, 166, 8, 22)),
    (64, {"y": [0, 64]}, 16, 0, (0, 64, 0, 1000, 0, 120)),
    (1000, {"y": [900, 1100], "time": [0, 130]}, 0, 0, (900, 1100, 0, 1000, 0, 130)),
    (1000, {"y": [100, 200], "time": [10, 20]}, -4, -1, (100, 200, 0, 1000, 10, 20)),
])
def test_chunk_windows_with_halo(h, bounds, overlap, t_overlap, window):
    y0, y1, x0, x1, t0, t1 = window
    m = _build_legacy_dataset_meta(outer_meta=outer(h=h),
                                   chunk_meta=chunk(), chunk_entry=entry(bounds),
                                   overlap=overlap, t_overlap=t_overlap)
    assert m["shape"] == [t1 - t0, y1 - y0, x1 - x0, 2]
    assert (m["height"], m["width"]) == (y1 - y0, x1 - x0)
    assert m["timestamps"] == [f"t{i}" for i in range(t0, min(t1, 120))]
    assert m["transform"][2] == 100.0 + 2.0 * x0 + 0.5 * y0
    assert m["transform"][5] == 50.0 + 0.25 * x0 - 3.0 * y0


def test_chunk_records_win_over_dataset_records():
    ttr = TrainTimeRange("2020-01-01", "2021-01-01", 3)
    m = _build_legacy_dataset_meta(
        outer_meta=outer(time=False, transform=False, bands=0),
        chunk_meta=chunk({"block_size": (2, 2)}, ttr, [[0, 1], [2, 3]],
                         {"norm_mode": 3, "local_xyz_params": {"a": 1}}),
        chunk_entry=entry({}))
    assert m["timestamps"] == [] and m["shape"][0] == 120
    assert (m["global_start_date"], m["global_end_date"]) == ("2020-01-01", "2021-01-01")
    assert m["transform"] is None and m["trans_matrix"] is None and m["scale_factor"] == 1.0
    assert m["data_range"] == [[0, 1], [2, 3]] and m["block_size"] == [2, 2]
    assert m["norm_mode"] == 3 and m["local_xyz_params"] == {"a": 1}
    with pytest.raises(TypeError):
        _build_legacy_dataset_meta(outer(), chunk(), entry({}))


def test_the_encoders_time_text_is_read(tmp_path):
    case = make_case(mask="no", residuals="no")
    r = KLVRReader("native_cpu")
    r.load(case.write(tmp_path / "t.klvr"))
    assert r.dataset_meta["timestamps"][0].endswith("Z")
    np.testing.assert_allclose(r.dataset_meta["t_norms"], case.t_norms, rtol=0, atol=1e-12)

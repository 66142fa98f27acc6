"""The weights, mask and residual sections a trained compressor writes, each decoded back with
the payload kernels the readers use; and a trained model saved and read back within the bound
its residual threshold states."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest
import torch

from fitforge_cases import prepared
from fitforge_state import TINY_NETWORK, StandInNetwork, prepared_compressor
from klvrkit import _codec
from klvrkit.encoder import _fitloop
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.weights import decode_weight_section
from klvrkit.format.container import Container
from klvrkit.utils.compression import fast_decompress

MEMBER = "chunks/t0000_y0000_x0000.klvrc"


# --- decoding with the readers' kernels -----------------------------------------------------

def decode_weights(section, recipe):
    raw = fast_decompress(section)
    return raw, decode_weight_section(raw, recipe)


def decode_mask(section):
    """(mask type, stored NoData frames (F, H, W))."""
    mask_type, F, H, W, index = _codec.mask_index(section)
    packed = np.asarray(_codec.mask_frames(section, index, H, W)).reshape(F, -1)
    bits = np.unpackbits(packed, axis=1)[:, :H * W]
    return mask_type, bits.reshape(F, H, W).astype(bool)


def decode_residuals(section, info):
    """(flat indices, values) of every stored outlier, frame by frame."""
    if len(section) == 5:
        assert section == bytes(5)
        return np.zeros(0, np.int64), np.zeros(0, np.float32)
    T, H, W, C, offsets, records = _codec.residual_chunked_parse(section[5:])
    scales = info["band_scales"]
    scales = None if scales is None else np.asarray(scales, dtype=np.float32)
    idx, val = [], []
    for t in range(T):
        pos, v = _codec.residual_frame_decode(records, offsets, t, H, W, C, "lzma", info["dtype"],
                                              scales)
        idx.append(pos + t * H * W * C)
        val.append(v)
    return np.concatenate(idx), np.concatenate(val)


# --- compressors ----------------------------------------------------------------------------

def smooth_cube(T=4, H=4, W=5, C=2, amplitude=1000.0):
    t = np.linspace(0, 1, T)[:, None, None, None]
    y = np.arange(H)[None, :, None, None]
    x = np.arange(W)[None, None, :, None]
    return amplitude * np.sin(3 * t + 0.5 * y + 0.3 * x + np.arange(C))


@pytest.fixture
def short(monkeypatch):
    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", 40)


def trained(cube=None, nodata=None, **network):
    torch.manual_seed(0)
    enc = prepared_compressor(smooth_cube() if cube is None else cube, nodata=nodata)
    enc.build_klvr_model(**{**TINY_NETWORK, **network})
    enc.fit(epochs=1, batch_size=64)
    return enc


def predictions(enc):
    """The network's physical prediction of every row, (rows, bands)."""
    with torch.no_grad():
        rows = torch.arange(enc.cpu_values.shape[0])
        S = enc.xyz_cache.shape[0]
        coords = torch.cat([enc.xyz_cache[rows % S], enc.time_lut[rows // S, None]], dim=1)
        pred = enc.model(coords)[0].float().numpy()
    dr = np.asarray(enc.meta_info["data_range"], dtype=np.float32)
    return pred * (dr[:, 1] - dr[:, 0]) + dr[:, 0]


def targets(enc):
    dr = np.asarray(enc.meta_info["data_range"], dtype=np.float32)
    return enc.cpu_values.numpy() * (dr[:, 1] - dr[:, 0]) + dr[:, 0]


class Components(torch.nn.Module):
    """A network stand-in that exports the given weight components."""

    def __init__(self, components, names):
        super().__init__()
        self.components = [torch.tensor(c, dtype=torch.float32) for c in components]
        self.names = names

    def export_weight_components(self):
        return self.components, self.names


def with_components(components, names):
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    enc.model = Components(components, names)
    enc.config = {}
    return enc


# --- weights --------------------------------------------------------------------------------

@pytest.mark.parametrize("bits, mode, width, qmax", [
    (8, "int8_per_tensor_f16dec", 1, 127),
    (16, "int16_per_tensor_f16dec", 2, 32767),
    (4, "float16", None, None),
    (32, "float16", None, None),
])
def test_weights_of_a_trained_network_round_trip(short, capsys, bits, mode, width, qmax):
    enc = trained()
    tensors, names = enc.model.export_weight_components()
    flat = torch.cat([t.detach().reshape(-1) for t in tensors]).numpy()
    capsys.readouterr()
    section, recipe = enc._build_weights_bytes(bits)
    assert _codec.zstd_frame_content_size(section, 1 << 30) > 0
    raw, decoded = decode_weights(section, recipe)
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == f" -> Weights Ready: {len(section) / 1048576:.2f} MB ({mode})"
    if width is None:
        assert recipe == {"mode": "float16"} and len(out) == 1
        np.testing.assert_array_equal(decoded, flat.astype(np.float16).astype(np.float32))
        return
    assert list(recipe) == ["mode", "scales", "sizes", "components", "decoder_size",
                            "decoder_name"]
    assert recipe["mode"] == mode and recipe["components"] == names[:-1]
    assert recipe["sizes"] == [t.numel() for t in tensors[:-1]]
    assert recipe["decoder_size"] == tensors[-1].numel() and recipe["decoder_name"] == "decoder"
    assert len(raw) == sum(recipe["sizes"]) * width + 2 * recipe["decoder_size"]
    n_grid = sum(recipe["sizes"])
    codes = np.frombuffer(raw[:n_grid * width], dtype=np.int8 if width == 1 else "<i2")
    assert np.abs(codes).max() == qmax  # the largest magnitude of some component maps to qmax
    start = 0
    for t, n, s in zip(tensors[:-1], recipe["sizes"], recipe["scales"]):
        m = float(t.detach().abs().max())
        assert s == qmax / (m + 1e-9)
        err = np.abs(decoded[start:start + n] - t.detach().numpy())
        assert err.max() <= 0.5 / s * 1.001
        start += n
    np.testing.assert_array_equal(decoded[n_grid:],
                                  tensors[-1].detach().numpy().astype(np.float16))
    assert len(out) == len(tensors) + 1


def test_weight_codes_of_a_worked_example(capsys):
    enc = with_components([[0.5, -0.25, 0.0, 0.1], [1.0, -2.0, 3.5]], ["spatial", "decoder"])
    section, recipe = enc._build_weights_bytes(8)
    raw = fast_decompress(section)
    assert raw[:4] == bytes([0x7F, 0xC0, 0x00, 0x19])
    assert np.frombuffer(raw[4:], "<f2").tolist() == [1.0, -2.0, 3.5]
    assert recipe["scales"] == [127 / (0.5 + 1e-9)]
    assert capsys.readouterr().out.splitlines() == [
        "   - spatial:           4 params, |max|=0.5, int8 scale=254",
        "   - decoder:         3 params, |max|=3.5, stored as float16 (0.0 KB)",
        f" -> Weights Ready: {len(section) / 1048576:.2f} MB (int8_per_tensor_f16dec)"]


@pytest.mark.parametrize("bits, length, decoder_at", [(8, 12, 6), (16, 18, 12), (0, 18, None)])
def test_weights_payload_lies_back_to_back(bits, length, decoder_at):
    enc = with_components([[1, 2, 3, 4], [5, 6], [7, 8, 9]], ["spatial", "phenology", "decoder"])
    section, recipe = enc._build_weights_bytes(bits)
    raw = fast_decompress(section)
    assert len(raw) == length
    if decoder_at is not None:
        assert np.frombuffer(raw[decoder_at:], "<f2").tolist() == [7, 8, 9]
        assert recipe["sizes"] == [4, 2] and recipe["components"] == ["spatial", "phenology"]


def test_an_all_zero_component_decodes_to_zeros():
    enc = with_components([[0.0, 0.0], [1.0]], ["spatial", "decoder"])
    section, recipe = enc._build_weights_bytes(16)
    assert recipe["scales"] == [32767 / 1e-9]
    raw, decoded = decode_weights(section, recipe)
    assert raw[:4] == bytes(4) and decoded.tolist() == [0.0, 0.0, 1.0]


LATENT = dict(code_hash_size=8, code_base_resolution=4, code_n_levels=2, code_per_level_scale=2.0,
              code_features_per_level=2, t1d_hash_size=8, t1d_base_resolution=4, t1d_n_levels=2,
              t1d_per_level_scale=2.0, t1d_features_per_level=2)


@pytest.mark.parametrize("settings, names", [
    ({}, ["spatial", "phenology", "decoder"]),
    ({"temporal_mode": "latent", **LATENT}, ["spatial", "code", "time", "decoder"]),
    ({"temporal_mode": "latent", "disable_temporal": True, **LATENT}, ["spatial", "decoder"]),
    ({"temporal_mode": "hash3d", "disable_temporal": True}, ["spatial", "decoder"]),
])
def test_tiny_cuda_nn_components_follow_the_configuration(settings, names):
    values = {"enc_spatial": [1.0, -1.0], "enc_code": [0.5], "enc_time": [0.25, 0.25],
              "enc_phenology": [2.0, 4.0, -4.0], "decoder": [3.0]}
    model = SimpleNamespace(**{k: SimpleNamespace(params=torch.tensor(v)) for k, v in
                               values.items()})
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    # The configuration the network was built from names its components; the modules stand in.
    enc.build_klvr_model(**{**TINY_NETWORK, **settings})
    enc.model = model
    section, recipe = enc._build_weights_bytes(16)
    assert recipe["components"] + [recipe["decoder_name"]] == names
    key = {"spatial": "enc_spatial", "code": "enc_code", "time": "enc_time",
           "phenology": "enc_phenology", "decoder": "decoder"}
    expected = np.concatenate([values[key[n]] for n in names])
    np.testing.assert_allclose(decode_weights(section, recipe)[1], expected, rtol=1e-4)


# --- mask -----------------------------------------------------------------------------------

NODATA = np.zeros((3, 3, 5), dtype=bool)
NODATA[:, 0, 0] = True          # NoData in every frame
NODATA[1, 2, 3] = True          # in one frame only
NODATA[2, 1, :] = True


@pytest.mark.parametrize("mode, mask_type, stored", [
    ("static", 0, NODATA.all(axis=0, keepdims=True)),
    ("dynamic", 1, NODATA),
    ("dynamic-xor", 1, NODATA),
    ("per-frame", 1, NODATA),
])
def test_mask_of_the_training_mask(capsys, mode, mask_type, stored):
    enc = prepared_compressor(np.ones((3, 3, 5, 1)), nodata=NODATA)
    enc.config = {"block_size": [1, 1]}
    section = enc._build_mask_bytes(mode, 3, 3, 5)
    assert section[:13] == bytes([mask_type]) + np.array(
        [stored.shape[0], 3, 5], "<i4").tobytes()
    got_type, got = decode_mask(section)
    assert got_type == mask_type
    np.testing.assert_array_equal(got, stored)
    name = "Static" if mask_type == 0 else "Dynamic"
    assert capsys.readouterr().out.splitlines() == [
        f" -> Mask (Real): {name}",
        f" -> Mask Packed: {len(section) / 1048576:.2f} MB ({stored.shape[0]} frames)"]


@pytest.mark.parametrize("mode, drop_mask", [("no", False), ("static", True), ("dynamic", True)])
def test_no_mask(capsys, mode, drop_mask):
    enc = prepared_compressor(np.ones((3, 3, 5, 1)), nodata=NODATA)
    if drop_mask:
        enc.cpu_mask = None
    assert enc._build_mask_bytes(mode, 3, 3, 5) == b""
    assert capsys.readouterr().out == " -> Mask (Real): None\n"


def test_an_all_valid_mask_is_written_in_full():
    enc = prepared_compressor(np.ones((2, 5, 5, 1)))
    enc.config = {}
    section = enc._build_mask_bytes("static", 2, 5, 5)
    _, _, _, _, index = _codec.mask_index(section)
    assert np.asarray(_codec.mask_frames(section, index, 5, 5)).tolist() == [0, 0, 0, 0]


def block_compressor(volume, nodata, block=(2, 2)):
    comp = prepared(volume, nodata.copy(), block_size=block)  # preparation flips its input
    comp.config = {"block_size": list(block)}
    return comp


def test_block_mode_mask_is_the_pixel_mask():
    nodata = np.zeros((2, 5, 5), dtype=bool)
    nodata[0, 0, 1] = True      # block (0, 0) stays valid through pixels (0, 0), (1, 0), (1, 1)
    nodata[1, 4, :] = True      # the whole last block row of frame 1
    comp = block_compressor(np.ones((2, 5, 5, 1), np.float32), nodata)
    _, stored = decode_mask(comp._build_mask_bytes("dynamic", 2, 5, 5))
    np.testing.assert_array_equal(stored, nodata)
    comp._pixel_valid_mask = None  # state set by hand: every pixel takes its block's flag
    _, stored = decode_mask(comp._build_mask_bytes("dynamic", 2, 5, 5))
    expected = np.zeros((2, 5, 5), dtype=bool)
    expected[1, 4, :] = True
    np.testing.assert_array_equal(stored, expected)


# --- residual section -----------------------------------------------------------------------

RECIPE_KEYS = ["dtype", "value_mode", "band_scales", "threshold", "scale", "main_codec",
               "outlier_layout", "outlier_count", "outlier_value_scale", "outlier_vals_codec"]


def residual_section(enc, threshold, **meta):
    enc.meta_info.update(meta)
    mi = enc.meta_info
    T, H, W, C = mi.get("original_shape") or (len(mi["timestamps"]), mi["height"], mi["width"],
                                              mi["n_bands"])
    return enc._build_residual_bytes(T, H, W, C, residual_threshold=threshold,
                                     residual_dtype="int16")


def stand_in(cube, nodata=None):
    enc = prepared_compressor(cube, nodata=nodata)
    enc.model = StandInNetwork(cube.shape[-1])
    enc.config = {"block_size": [1, 1]}
    return enc


def test_residuals_of_a_trained_model_bound_the_error(short, capsys):
    nodata = np.zeros((4, 4, 5), dtype=bool)
    nodata[2, :2, :2] = True
    enc = trained(nodata=nodata)
    capsys.readouterr()
    err = (targets(enc) - predictions(enc)).reshape(-1)
    valid = np.repeat(enc.cpu_mask.numpy(), 2)
    threshold = float(np.median(np.abs(err[valid])))
    section, info = residual_section(enc, threshold, scale_factor=0.5)
    assert list(info) == RECIPE_KEYS
    idx, val = decode_residuals(section, info)
    assert info["outlier_count"] == idx.size == np.count_nonzero(
        valid & (np.abs(err) >= np.float32(threshold)))
    assert (info["dtype"], info["value_mode"], info["band_scales"], info["scale"]) == (
        "int16", "perframe_int16", None, 0.5)
    assert (info["threshold"], info["main_codec"], info["outlier_layout"],
            info["outlier_vals_codec"]) == (threshold, "zstd", "chunked_v1", "lzma")
    corrected = err.copy()
    corrected[idx] -= val
    # each frame stores value / s as int16 with s = largest |value| / 32767
    step = np.abs(err).max() / 32767
    assert np.abs(corrected[valid]).max() <= threshold + step
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == " -> Computing Residuals for Ultra version (sparse)..."
    assert lines[-1].startswith(f" -> Residuals Packed: {len(section) / 1048576:.2f} MB "
                                "(delta-pos ")
    assert lines[-1].endswith(f" MB for {idx.size} outliers)") and " MB + int16 vals " in lines[-1]
    assert info["outlier_value_scale"] == pytest.approx(
        max(np.abs(err[idx]).max() / 32767, 1e-6), rel=1e-6)


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("blend_chunks, recorded, blended", [
    (1, [3], 0),
    # a read of values near 300 blended from 4 chunk models may be 300 * 10 * 2**-24 = 1.8e-4
    # off, beyond the threshold: every value may read back beyond it, and only the errors of
    # at least half the threshold are recorded
    (4, [2, 3], 4),
])
def test_the_blend_room_is_at_least_half_the_threshold(monkeypatch, capsys, native,
                                                       blend_chunks, recorded, blended):
    from klvrkit.encoder import _fitsave

    if not native:
        monkeypatch.setattr(_fitsave, "_native_scan_arrays", lambda *a: None)
    step = np.spacing(np.float32(300.0))  # 3.05e-5: errors 0, 0.3, 0.6 and 1.2 thresholds
    cube = (np.float32(300.0) + step * np.float32([0, 1, 2, 4])).reshape(1, 1, 4, 1)
    enc = stand_in(cube)  # predicts the band minimum, 300
    enc.source_values = cube.reshape(-1, 1)
    enc.blend_chunks = blend_chunks
    section, info = residual_section(enc, 1e-4)
    assert decode_residuals(section, info)[0].tolist() == recorded
    lines = [line for line in capsys.readouterr().out.splitlines() if "blends" in line]
    assert lines == ([f" -> {blended} values may read back beyond the threshold 0.0001 where "
                      "a read blends chunk models: at their size the blend's float32 rounding "
                      "leaves less than half the threshold of room"] if blended else [])


def test_no_outliers_give_the_five_byte_section(capsys):
    enc = stand_in(np.zeros((2, 2, 2, 1)))
    section, info = residual_section(enc, [0.5])
    assert section == bytes(5)
    assert (info["outlier_count"], info["outlier_value_scale"], info["dtype"],
            info["threshold"]) == (0, 1.0, "int16", [0.5])
    assert capsys.readouterr().out.splitlines()[-1] == " -> Residuals Packed: 0.00 MB (0 outliers)"


@pytest.mark.parametrize("amplitude, scales, dtype, value_mode", [
    (0.0120, [0.0001], "int8", "native"),          # at most 120 digital numbers
    (0.5, [0.0001, 0.001], "int16", "native"),
    (5.0, [0.0001], "int16", "perframe_int16"),    # 50000 digital numbers need more than int16
])
def test_native_units_or_a_frame_scale(capsys, amplitude, scales, dtype, value_mode):
    rng = np.random.default_rng(7)
    cube = np.round(rng.uniform(-1, 1, (2, 3, 4, 2)) * amplitude / 0.0001) * 0.0001
    enc = stand_in(cube)
    enc.meta_info["data_range"] = [[0.0, 1.0], [0.0, 1.0]]
    enc.cpu_values = torch.from_numpy(cube.reshape(-1, 2).astype(np.float32))
    section, info = residual_section(enc, 0.0, band_scales=scales, src_dtype="uint16")
    assert (info["dtype"], info["value_mode"]) == (dtype, value_mode)
    full = np.asarray(scales * (2 // len(scales)), dtype=np.float64)
    assert info["band_scales"] == (full.tolist() if value_mode == "native" else None)
    idx, val = decode_residuals(section, info)
    err = targets(enc).reshape(-1).astype(np.float64)
    step = full[idx % 2] / 2 if value_mode == "native" else np.abs(err).max() / 32767
    assert np.all(np.abs(err[idx] - val) <= step * 1.001 + 1e-7)
    lines = capsys.readouterr().out.splitlines()
    native_line = f" -> Residual value mode: native DN (per-band scale={full.tolist()})"
    assert (native_line in lines) == (value_mode == "native")


@pytest.mark.parametrize("meta, block, native", [
    ({"band_scales": [0.0001], "src_dtype": "int16"}, [1, 1], True),
    ({"band_scales": [0.0001], "src_dtype": "uint8"}, [1, 1], True),
    ({"band_scales": [0.0001, 0.0002], "src_dtype": "int32"}, [1, 1], True),
    ({"band_scales": [0.0001], "src_dtype": "int16"}, [2, 2], False),
    ({"band_scales": [0.0001], "src_dtype": "float32"}, [1, 1], False),
    ({"band_scales": [0.0001], "src_dtype": "not a type"}, [1, 1], False),
    ({"band_scales": [0.0001, 0.0002, 0.0003], "src_dtype": "int16"}, [1, 1], False),
    ({"band_scales": [0.0, 0.0001], "src_dtype": "int16"}, [1, 1], False),
    ({"band_scales": [-1.0], "src_dtype": "int16"}, [1, 1], False),
    ({"band_scales": ["x"], "src_dtype": "int16"}, [1, 1], False),
    ({"band_scales": [0.0001]}, [1, 1], False),
    ({"src_dtype": "int16"}, [1, 1], False),
])
def test_when_native_units_apply(meta, block, native):
    got = _fitsave_native(meta, {"block_size": block}, 2)
    assert (got is not None) == native


def _fitsave_native(meta, config, n_bands):
    from klvrkit.encoder import _fitsave

    return _fitsave.native_band_scales(meta, config, n_bands)


def test_outliers_outside_the_cube_are_not_counted():
    enc = stand_in(np.zeros((2, 2, 2, 1)))

    def residuals(threshold, quantize):
        return np.array([3, 5, 8, 40], np.int64), np.array([1, 2, 3, 4], np.float32)

    enc.compute_residuals = residuals
    section, info = residual_section(enc, 0.1)
    idx, val = decode_residuals(section, info)
    assert info["outlier_count"] == 2 and idx.tolist() == [3, 5]
    assert val == pytest.approx([1, 2], rel=1e-4)


def test_residuals_are_refused_on_a_stream(capsys):
    enc = stand_in(np.zeros((2, 2, 2, 1)))
    enc.streaming_source = object()
    with pytest.raises(NotImplementedError, match="zarr_streaming mode"):
        residual_section(enc, 0.1)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("threshold, recorded", [
    (0.005, 0.005), (np.array([1, 2]), [1.0, 2.0]), ((3, 4), [3.0, 4.0]), (np.float32(2), 2.0)])
def test_threshold_as_recorded(threshold, recorded):
    _, info = residual_section(stand_in(np.zeros((1, 2, 2, 2))), threshold)
    assert info["threshold"] == recorded and type(info["threshold"]) is type(recorded)


def test_block_mode_outliers_land_on_their_pixels():
    T, H, W, C, bh, bw = 2, 5, 5, 3, 2, 2
    volume = np.random.default_rng(9).uniform(0, 100, (T, H, W, C)).astype(np.float32)
    nodata = np.zeros((T, H, W), dtype=bool)
    nodata[1, :2, :2] = True   # one block of frame 1 entirely NoData
    comp = block_compressor(volume, nodata)
    comp.model = StandInNetwork(C * bh * bw)
    idx, val = comp.compute_residuals(threshold=30.0)
    # the block rows put back on the pixel grid
    Hb, Wb = 3, 3
    rows = comp.cpu_values.numpy().reshape(T, Hb, Wb, bh, bw, C).transpose(0, 1, 3, 2, 4, 5)
    norm = rows.reshape(T, Hb * bh, Wb * bw, C)[:, :H, :W]
    dr = np.asarray(comp.meta_info["data_range"], dtype=np.float32)
    err = norm * (dr[:, 1] - dr[:, 0])
    block_valid = comp.cpu_mask.numpy().reshape(T, Hb, Wb).repeat(bh, 1).repeat(bw, 2)[:, :H, :W]
    keep = block_valid[..., None] & (np.abs(err) >= np.float32(30.0)) & (err != 0)
    np.testing.assert_array_equal(idx, np.flatnonzero(keep))
    np.testing.assert_allclose(val, err[keep], rtol=1e-6)
    section, info = residual_section(comp, 30.0)
    decoded_idx, decoded_val = decode_residuals(section, info)
    np.testing.assert_array_equal(decoded_idx, idx)
    assert info["outlier_count"] == idx.size and info["value_mode"] == "perframe_int16"
    left = err.reshape(-1).copy()
    left[decoded_idx] -= decoded_val
    assert np.abs(left[block_valid.repeat(C)]).max() < 30.0 + np.abs(err).max() / 32767


# --- a trained model saved and read back ----------------------------------------------------

@pytest.mark.parametrize("bits, quantile", [(8, 0.7), (16, 0.7), (0, 0.7), (8, None)])
def test_saved_model_reads_back_within_its_bound(short, tmp_path, bits, quantile):
    nodata = np.zeros((4, 4, 5), dtype=bool)
    nodata[1, 3, :] = True
    enc = trained(nodata=nodata)
    own = [p.detach().clone() for p in enc.model.parameters()]
    err = targets(enc) - predictions(enc)
    # no quantile: every value is corrected, and only the storage of the residuals is left
    threshold = 0.0 if quantile is None else float(
        np.quantile(np.abs(err[enc.cpu_mask.numpy()]), quantile))
    path = str(tmp_path / "cube.klvr")
    enc.save_klvr(path, quantization_bit=bits, mask_mode="dynamic", save_residuals=True,
                  residual_threshold=threshold)
    blob_path = tmp_path / "chunks" / "t0000_y0000_x0000.klvrc"
    meta, cm, size = enc.save_chunk_blob(str(blob_path), bits, "dynamic", True, threshold)
    assert all(torch.equal(a, b) for a, b in zip(own, enc.model.parameters()))
    with Container.open(str(tmp_path / "cube-rectified.klvr")) as c:
        rect = read_chunk_bytes(c.read_chunk(MEMBER))
        assert c.meta.shape == [4, 4, 5, 2] and c.meta == meta
    with Container.open(path) as c:
        std = read_chunk_bytes(c.read_chunk(MEMBER))
    assert read_chunk_bytes(blob_path.read_bytes()).chunk_meta.to_dict() == cm.to_dict() == \
        rect.chunk_meta.to_dict()
    assert size == blob_path.stat().st_size
    # the network as a reader rebuilds it from the weights section
    flat = decode_weights(rect.weights_bytes, rect.chunk_meta.quantization_info.to_dict())[1]
    enc.model.load_weights_from_flat_buffer(torch.from_numpy(flat.copy()))
    stored_err = (targets(enc) - predictions(enc)).reshape(-1)
    idx, val = decode_residuals(rect.residual_bytes, rect.chunk_meta.residual_info.to_dict())
    corrected = stored_err.copy()
    corrected[idx] -= val
    valid = np.repeat(~nodata.reshape(-1), 2)
    quant_step = np.abs(stored_err).max() / 32767
    assert np.abs(corrected[valid]).max() <= threshold + quant_step
    _, mask = decode_mask(rect.mask_bytes)
    np.testing.assert_array_equal(mask, nodata)
    assert std.mask_bytes == rect.mask_bytes and std.weights_bytes == rect.weights_bytes
    qm = rect.chunk_meta.extras
    assert (qm["quality_metrics"]["source"], qm["quality_metrics_pre_residual"]["source"]) == (
        "residual", "model")
    assert std.chunk_meta.extras["quality_metrics"] == qm["quality_metrics_pre_residual"]

"""The encoder's golden containers and chunk blobs (tests/fixtures/golden/encoder/), decoded on
every run: their sections with the payload kernels and the network they describe against the
cube they were trained on; and, once the reader exists, through `KLVRReader`."""

from __future__ import annotations

import hashlib
import importlib.util
import json
from pathlib import Path

import numpy as np
import pytest
import torch

from klvrkit import _codec
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.container import Container
from klvrkit.format.weights import decode_weight_section
from klvrkit.models.Plainloom import Plainloom
from klvrkit.utils import cellcoords
from klvrkit.utils.compression import fast_decompress

GOLDEN = Path(__file__).resolve().parents[1] / "fixtures" / "golden" / "encoder"
RECORD = json.loads((GOLDEN / "encoder.json").read_text(encoding="utf-8"))
CUBES = np.load(GOLDEN / "cubes.npz")
MEMBER = "chunks/t0000_y0000_x0000.klvrc"
HAS_READER = importlib.util.find_spec("klvrkit.reader.reader") is not None
NETWORK_KEYS = ("xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
                "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
                "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
                "n_hidden_layers", "spatial_dims", "disable_temporal", "temporal_mode")


def load(name):
    data = (GOLDEN / name).read_bytes()
    if name.endswith(".klvrc"):
        return None, read_chunk_bytes(data), data
    with Container.open(GOLDEN / name) as c:
        return c.meta, read_chunk_bytes(c.read_chunk(MEMBER)), data


def weights(sections):
    q = sections.chunk_meta.quantization_info.to_dict()
    return decode_weight_section(fast_decompress(sections.weights_bytes), q)


def network_values(sections, T, H, W, C):
    """The stored network's physical values on the pixel grid, (T, H, W, C)."""
    cfg = sections.chunk_meta.model_config
    bh, bw = cfg["block_size"]
    net = Plainloom(n_output_dims=cfg["n_bands"], block_size=(bh, bw),
                    **{k: cfg[k] for k in NETWORK_KEYS})
    net.load_weights_from_flat_buffer(torch.from_numpy(np.array(weights(sections))))
    Hb, Wb = -(-H // bh), -(-W // bw)
    xyz = torch.from_numpy(cellcoords.cell_coords(3, Hb, Wb))
    times = torch.tensor([t / max(T - 1, 1) for t in range(T)], dtype=torch.float32)
    coords = torch.cat([xyz.repeat(T, 1), times.repeat_interleave(Hb * Wb)[:, None]], dim=1)
    with torch.no_grad():
        pred = net(coords)[0].float().numpy()
    dr = np.asarray(sections.chunk_meta.train_data_range, dtype=np.float32)
    pred = pred.reshape(T, Hb, Wb, bh, bw, C) * (dr[:, 1] - dr[:, 0]) + dr[:, 0]
    return pred.transpose(0, 1, 3, 2, 4, 5).reshape(T, Hb * bh, Wb * bw, C)[:, :H, :W]


def stored_residuals(sections, shape):
    out = np.zeros(int(np.prod(shape)), np.float32)
    info = sections.chunk_meta.residual_info.to_dict()
    if len(sections.residual_bytes) > 5:
        T, H, W, C, offsets, records = _codec.residual_chunked_parse(sections.residual_bytes[5:])
        bs = None if info["band_scales"] is None else np.asarray(info["band_scales"], np.float32)
        for t in range(T):
            pos, val = _codec.residual_frame_decode(records, offsets, t, H, W, C, "lzma",
                                                    info["dtype"], bs)
            out[pos + t * H * W * C] = val
    return out.reshape(shape), info


def stored_nodata(sections, T):
    if sections.mask_bytes == b"":
        return None
    mask_type, F, H, W, index = _codec.mask_index(sections.mask_bytes)
    packed = np.asarray(_codec.mask_frames(sections.mask_bytes, index, H, W)).reshape(F, -1)
    frames = np.unpackbits(packed, axis=1)[:, :H * W].reshape(F, H, W).astype(bool)
    return np.broadcast_to(frames, (T, H, W)) if mask_type == 0 else frames


def test_every_file_is_recorded():
    stored = {p.name for p in GOLDEN.iterdir() if p.suffix in (".klvr", ".klvrc")}
    assert stored == set(RECORD["files"])


@pytest.mark.parametrize("name", sorted(RECORD["files"]))
def test_golden_file_decodes_to_its_cube(name):
    case = RECORD["files"][name]
    meta, sections, data = load(name)
    assert hashlib.sha256(data).hexdigest() == case["sha256"]
    cube = CUBES[f"{case['cube']}_values"]
    nodata = CUBES[f"{case['cube']}_nodata"]
    T, H, W, C = cube.shape
    if meta is not None:
        assert meta.shape == [T, H, W, C]
    cm = sections.chunk_meta
    assert cm.model_config["block_size"] == case.get("block_size", [1, 1])
    mode = cm.quantization_info.mode
    assert mode == {8: "int8_per_tensor_f16dec", 16: "int16_per_tensor_f16dec"}.get(
        case["quantization_bit"], "float16")
    mask = stored_nodata(sections, T)
    if case["mask_mode"] == "no":
        assert mask is None
    elif case["mask_mode"] == "static":
        np.testing.assert_array_equal(mask[0], nodata.all(axis=0))
    else:
        np.testing.assert_array_equal(mask, nodata)
    valid = ~nodata
    recon = network_values(sections, T, H, W, C)
    err = cube - recon
    assert cm.has_residuals is case["rectified"]
    if not case["rectified"]:
        record = cm.extras["quality_metrics"]
        worst = [float(np.abs(err[..., b][valid]).max()) for b in range(C)]
        measured = [band["max"] for band in record["bands"]]
        if case["save_residuals"] and "block_size" not in case:  # every value, stored network
            assert measured == pytest.approx(worst, rel=1e-4, abs=1e-4)
        return
    residuals, info = stored_residuals(sections, (T, H, W, C))
    assert info["outlier_count"] == np.count_nonzero(residuals)
    assert info["threshold"] == case["residual_threshold"]
    assert info["value_mode"] == ("native" if "band_scales" in case else "perframe_int16")
    left = np.abs(err - residuals)[valid]
    if info["value_mode"] == "native":
        step = np.asarray(info["band_scales"]) / 2
    else:
        step = np.abs(err[valid]).max() / 32767
    bound = np.asarray(case["residual_threshold"]) + step
    assert np.all(left <= bound * (1 + 1e-5) + 1e-5)


@pytest.mark.skipif(not HAS_READER, reason="klvrkit.reader.reader is not built yet")
@pytest.mark.parametrize("name", sorted(n for n in RECORD["files"] if n.endswith(".klvr")))
def test_golden_container_reads_back(name):
    from klvrkit.reader.reader import KLVRReader

    case = RECORD["files"][name]
    cube = CUBES[f"{case['cube']}_values"]
    nodata = CUBES[f"{case['cube']}_nodata"]
    reader = KLVRReader("native_cpu")
    reader.load(str(GOLDEN / name))
    _, sections, _ = load(name)
    expected = network_values(sections, *cube.shape)
    if case["rectified"]:
        expected = expected + stored_residuals(sections, cube.shape)[0]
    for t in range(cube.shape[0]):
        frame = np.asarray(reader.reconstruct_single_frame(t))
        if case["mask_mode"] == "dynamic":
            assert np.isnan(frame[nodata[t]]).all()
        keep = ~nodata[t]
        np.testing.assert_allclose(frame[keep], expected[t][keep], rtol=1e-3, atol=1e-2)

"""The encoder's golden containers read back through every query: rectified ones within their
residual threshold of the cube they were trained on, NoData as NaN, and the same values from
windows, series and points."""

import json
from pathlib import Path

import numpy as np
import pytest

from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.container import Container
from klvrkit.format.manifest import ChunkEntry
from klvrkit.reader.reader import KLVRReader, _build_legacy_dataset_meta

GOLDEN = Path(__file__).resolve().parents[1] / "fixtures" / "golden" / "encoder"
RECORD = json.loads((GOLDEN / "encoder.json").read_text(encoding="utf-8"))
CUBES = np.load(GOLDEN / "cubes.npz")
CONTAINERS = sorted(n for n in RECORD["files"] if n.endswith(".klvr"))


def read_all(r, T):
    return np.stack([r.reconstruct_single_frame(t) for t in range(T)])


def check_bound(case, r):
    cube = CUBES[f"{case['cube']}_values"]
    nodata = CUBES[f"{case['cube']}_nodata"]
    T = cube.shape[0]
    values = read_all(r, T)
    if case["mask_mode"] == "dynamic":
        assert np.isnan(values[nodata]).all()
    elif case["mask_mode"] == "static":
        assert np.isnan(values[:, nodata.all(axis=0)]).all()
    valid = ~nodata & ~np.isnan(values[..., 0])
    if not case["rectified"]:
        assert np.isfinite(values[valid]).all()
        return values
    plain = read_all_plain(r, T)
    step = np.abs(cube - plain)[valid].max() / 32767
    if "band_scales" in case:
        step = np.asarray(case["band_scales"]) / 2
    bound = np.asarray(case["residual_threshold"]) + step
    assert np.all(np.abs(cube - values)[valid] <= bound * (1 + 1e-5) + 1e-5)
    return values


def read_all_plain(r, T):
    return np.stack([r.reconstruct_single_frame(t, add_residuals=False) for t in range(T)])


@pytest.mark.parametrize("mode", ["native_cpu", "native_wgpu"])
@pytest.mark.parametrize("name", CONTAINERS)
def test_containers_read_back_within_their_bound(name, mode):
    case = RECORD["files"][name]
    r = KLVRReader(mode)
    r.load(str(GOLDEN / name))
    values = check_bound(case, r)
    T, H, W, C = values.shape
    rows, cols = np.divmod(np.arange(H * W), W)
    np.testing.assert_array_equal(r.reconstruct_point_series(rows, cols),
                                  values.reshape(T, H * W, C).transpose(1, 0, 2))
    np.testing.assert_array_equal(r.reconstruct_pixel_series(H - 1, W - 1), values[:, -1, -1])
    np.testing.assert_array_equal(r.reconstruct_points_times(rows, cols, [T - 1, 0]),
                                  values[[T - 1, 0]].reshape(2, H * W, C).transpose(1, 0, 2))


def test_a_chunk_blob_reads_with_its_cubes_metadata():
    name = "int8_static_residuals.klvrc"
    blob = (GOLDEN / name).read_bytes()
    sections = read_chunk_bytes(blob)
    with Container.open(GOLDEN / "int8_static.klvr") as c:  # the same cube, the same axes
        meta = c.meta
    entry = ChunkEntry(id=[0, 0, 0], bounds={}, file="chunks/t0000_y0000_x0000.klvrc",
                       size_bytes=len(blob))
    dataset_meta = _build_legacy_dataset_meta(outer_meta=meta, chunk_meta=sections.chunk_meta,
                                              chunk_entry=entry)
    r = KLVRReader("native_cpu")
    r.load_chunk_bytes(blob, dataset_meta)
    check_bound(RECORD["files"][name], r)

"""Where a chunk's own grid and frames start, and when its frames lie: one rule in the dataset
layer (`chunk_extent`, `chunk_origin`, `chunk_frames`) and the frame time rule of `timeaid`.
Every place that spells out its own copy of that arithmetic (the tiled encoder's read windows
and time tables, the reader's chunk record, the facade's masks, residuals, renders and chunk
times) is held equal to the rule on containers that `encode_tiled` split in space and in time
with halos."""

from types import SimpleNamespace

import numpy as np
import pytest

import klvrkit
from klvrkit.dataset.dataset import chunk_extent, chunk_frames, chunk_origin
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.format.container import Container
from klvrkit.reader.reader import KLVRReader, _build_legacy_dataset_meta
from klvrkit.utils.timeaid import frame_time_norms, parse_dt
from klvrkit.viewer.tilefacade import MultiChunkReaderShim

pytest.importorskip("klvrkit._native")

GRIDS = ["space", "time"]


@pytest.fixture(scope="module")
def encoded(halo_encodes):
    """grid -> (path, cube, the training record of each chunk in encoding order)."""
    return {grid: halo_encodes[grid, True] for grid in GRIDS}


@pytest.fixture(params=GRIDS)
def opened(request, encoded):
    path, cube, trained = encoded[request.param]
    with klvrkit.open(path, mode="native_cpu") as ds:
        yield ds, cube, trained


def nodata_of(cube, t0, t1, y0, y1, x0, x1):
    return np.isnan(cube[t0:t1, y0:y1, x0:x1, 0])


@pytest.mark.parametrize("bounds, overlap, t_overlap, extent", [
    # the image is 10 frames of 100 x 80 pixels
    ({"time": [4, 8], "y": [20, 40], "x": [0, 40]}, 3, 2, (2, 10, 17, 43, 0, 43)),
    ({"time": [0, 10], "y": [60, 100], "x": [40, 80]}, 8, 5, (0, 10, 52, 100, 32, 80)),
    ({"time": [4, 8], "y": [20, 40], "x": [0, 40]}, 0, 0, (4, 8, 20, 40, 0, 40)),
    ({}, 4, 1, (0, 10, 0, 100, 0, 80)),
])
def test_the_rule(bounds, overlap, t_overlap, extent):
    manifest = SimpleNamespace(overlap=overlap, t_overlap=t_overlap)
    meta = SimpleNamespace(n_frames=10, height=100, width=80)
    entry = SimpleNamespace(bounds=bounds)
    assert chunk_extent(entry, manifest, meta) == extent
    assert chunk_origin(entry, manifest, meta) == extent[::2]
    assert chunk_frames(bounds.get("time", (0, 10)), manifest, 10) == extent[:2]


def test_the_encoder_stores_each_chunk_on_the_rules_grid(opened):
    ds, cube, trained = opened
    values = ds.timestamps
    with Container.open(ds.path) as c:
        assert len(trained) == len(ds.manifest.chunks)
        for entry, record in zip(ds.manifest.chunks, trained):
            t0, t1, y0, y1, x0, x1 = chunk_extent(entry, ds.manifest, ds._meta)
            times = read_chunk_bytes(c.read_chunk(entry.file)).chunk_meta.train_time_range
            assert (times.start, times.end, times.n_frames) == (values[t0], values[t1 - 1],
                                                                t1 - t0)
            assert [parse_dt(v) for v in values[t0:t1]] == record["dates_seg"]
            assert record["info"]["shape"] == (t1 - t0, y1 - y0, x1 - x0, 1)
            # the chunk's own NoData frames are the source's over the rule's window
            reader = ds._chunk_reader(entry)
            for k in range(t1 - t0):
                m = reader.get_mask(k)
                got = np.zeros((y1 - y0, x1 - x0), bool) if m is None else np.asarray(m, bool)
                np.testing.assert_array_equal(got, nodata_of(cube, t0 + k, t0 + k + 1, y0, y1,
                                                             x0, x1)[0])


def test_a_chunk_is_read_on_the_frame_times_it_was_trained_on(opened):
    ds, _, trained = opened
    for entry, record in zip(ds.manifest.chunks, trained):
        rule = frame_time_norms(record["dates_seg"], record["seg_start"], record["seg_end"])
        assert record["info"]["t_norms"] == pytest.approx(rule, abs=1e-12)
        assert ds._chunk_reader(entry).dataset_meta["t_norms"] == pytest.approx(rule, abs=1e-12)


def test_the_readers_chunk_record_is_the_rules_window(opened):
    ds, _, _ = opened
    outer = ds._meta
    a, b, c, d, e, f = outer.transform.to_list()
    with Container.open(ds.path) as cont:
        for entry in ds.manifest.chunks:
            t0, t1, y0, y1, x0, x1 = chunk_extent(entry, ds.manifest, outer)
            sections = read_chunk_bytes(cont.read_chunk(entry.file))
            record = _build_legacy_dataset_meta(outer_meta=outer,
                                                chunk_meta=sections.chunk_meta,
                                                chunk_entry=entry, overlap=ds.manifest.overlap,
                                                t_overlap=ds.manifest.t_overlap)
            assert record["shape"] == [t1 - t0, y1 - y0, x1 - x0, 1]
            assert record["timestamps"] == ds.timestamps[t0:t1]
            assert record["transform"] == pytest.approx([a, b, c + a * x0 + b * y0, d, e,
                                                         f + d * x0 + e * y0])
    r = KLVRReader("native_cpu")
    r.load(ds.path)
    t0, t1, y0, y1, x0, x1 = chunk_extent(ds.manifest.chunks[0], ds.manifest, outer)
    assert r.dataset_meta["shape"][:3] == [t1 - t0, y1 - y0, x1 - x0]


def test_the_facades_masks_are_the_sources_nodata(opened):
    ds, cube, _ = opened
    shim = MultiChunkReaderShim(ds)
    T, H, W = ds.n_timestamps, ds.height, ds.width
    rows, cols = np.array([15, 0, 7, 8, 9, 3]), np.arange(0, W, 2)
    for t in range(T):
        nodata = np.isnan(cube[t, :, :, 0])
        np.testing.assert_array_equal(shim.get_mask(t), nodata)
        np.testing.assert_array_equal(shim.get_mask_decimated(t, rows, cols),
                                      nodata[np.ix_(rows, cols)])
    for row in range(H):
        for col in range(0, W, 3):
            np.testing.assert_array_equal(shim.get_pixel_mask_series(row, col),
                                          np.isnan(cube[:, row, col, 0]))


def test_the_facades_residual_frames_sit_on_the_rules_grid(opened):
    ds, _, _ = opened
    shim = MultiChunkReaderShim(ds)
    assert shim.has_residuals
    for t in range(ds.n_timestamps):
        want = np.zeros((ds.height, ds.width, 1), np.float32)
        for entry in ds.manifest.chunks:
            (a, b), (y0, y1), (x0, x1) = (entry.bounds[k] for k in ("time", "y", "x"))
            if not a <= t < b:
                continue
            ot, oy, ox = chunk_origin(entry, ds.manifest, ds._meta)
            reader = ds._chunk_reader(entry)
            res = reader.get_residual(t - ot) if reader.has_residuals else None
            if res is not None:
                res = np.asarray(res).reshape(*np.shape(res)[:2], -1)
                want[y0:y1, x0:x1] = res[y0 - oy:y1 - oy, x0 - ox:x1 - ox]
        got = shim.get_residual(t)
        np.testing.assert_array_equal(np.zeros_like(want) if got is None else got, want)


def test_the_facades_render_and_chunk_times_follow_the_rule(opened):
    ds, _, _ = opened
    shim = MultiChunkReaderShim(ds)
    assert shim.dataset_meta["t_norms"] == pytest.approx(list(ds._t_norms), abs=1e-12)
    rows, cols = np.arange(ds.height), np.arange(0, ds.width, 2)
    for t in range(ds.n_timestamps):
        got = shim.render_decimated_window(None, t, rows, cols)
        want = ds.read(t)[np.ix_(rows, cols)]
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
        for entry in ds.manifest.chunks:
            tb = entry.bounds["time"]
            if tb[0] <= t < tb[1]:
                reader = ds._chunk_reader(entry)
                local = t - chunk_origin(entry, ds.manifest, ds._meta)[0]
                assert shim._chunk_t_val(reader, t, None, tb) == \
                    reader.dataset_meta["t_norms"][local]
                # a normalised time placed on the chunk's own time axis, as the dataset does
                tn = float(ds._t_norms[t]) + 0.01
                want = ds._local_time(ds._place_of(entry), reader, t, tn)["t_norm"]
                assert shim._chunk_t_val(reader, None, tn, tb) == pytest.approx(want,
                                                                                abs=1e-9)

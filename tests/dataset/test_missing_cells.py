"""Containers whose chunk grid has cells without a chunk, as the tiled encoder writes them: it
leaves out a cell that is all NoData, writes only the cells `only_tiles` selects, and an empty
chunk list when it selects none. Each opens, and a cell without a chunk reads as NoData through
every route a user takes: `read` and its windows, `series`, `query`, the facade the viewer and
the overview use, a collection, the overview bake and the HTTP registry."""

import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

import klvrkit
from klvrkit.dataset.collection import KLVRCollection
from klvrkit.dataset.dataset import chunk_extent
from klvrkit.format.container import Container
from klvrkit.overview import bake_overview, read_overview, render_overview
from klvrkit.server.services.readerhub import CubeService
from klvrkit.viewer.tilefacade import MultiChunkReaderShim

sys.path.insert(0, str(Path(__file__).parents[1] / "tiled"))

from readback import encode_holed  # noqa: E402

pytest.importorskip("klvrkit._native")

# case -> (encode_tiled arguments, the chunk ids it writes); the cube's top-right tile of 32 x 32
# pixels, cell (0, 1), is NoData in every frame
CASES = {
    "nodata_tile": ({}, [[0, 0, 0], [0, 1, 0], [0, 1, 1]]),
    "nodata_tile_in_segments": ({"t_tile_size": 2, "t_overlap": 1},
                                [[0, 0, 0], [0, 1, 0], [0, 1, 1], [1, 0, 0], [1, 1, 0],
                                 [1, 1, 1]]),
    "diagonal": ({"only_tiles": [[0, 0], [1, 1]]}, [[0, 0, 0], [0, 1, 1]]),
    # whole rows and columns of cells without a chunk (cell (0, 1) is all NoData)
    "first_row": ({"only_tiles": [[0, 0], [0, 1]]}, [[0, 0, 0]]),
    "single_cell": ({"only_tiles": [[1, 1]]}, [[0, 1, 1]]),
    # the halos of the chosen cells reach 4 pixels into the missing column
    "column_with_halo": ({"only_tiles": [[0, 0], [1, 0]], "overlap": 4},
                         [[0, 0, 0], [0, 1, 0]]),
    "no_cell": ({"only_tiles": []}, []),
}


@pytest.fixture(scope="module")
def encodes(tmp_path_factory):
    """case -> (path, cube), each encoded once per module when a test first asks for it."""
    folder = tmp_path_factory.mktemp("holed")
    made = {}

    def get(case):
        if case not in made:
            made[case] = encode_holed(folder, f"{case}.klvr", **CASES[case][0])
        return made[case]
    return get


@pytest.fixture(params=CASES)
def holed(request, encodes):
    """(open dataset, cube, expected NoData (T, H, W), path) of one case."""
    path, cube = encodes(request.param)
    with klvrkit.open(path, mode="native_cpu") as ds:
        assert [e.id for e in ds.manifest.chunks] == CASES[request.param][1]
        yield ds, cube, nodata_of(ds, cube), path


def nodata_of(ds, cube):
    """The cube's NoData, and every pixel of a cell without a chunk in every frame."""
    covered = np.zeros(cube.shape[:3], bool)
    for entry in ds.manifest.chunks:
        (t0, t1), (y0, y1), (x0, x1) = (entry.bounds[a] for a in ("time", "y", "x"))
        covered[t0:t1, y0:y1, x0:x1] = True
    return np.isnan(cube).any(-1) | ~covered


def frames(ds):
    return np.stack([ds.read(t) for t in range(ds.n_timestamps)])


def pixel_centres(ds, rows, cols):
    t = ds.transform
    return np.stack([t.c + t.a * (np.asarray(cols) + 0.5),
                     t.f + t.e * (np.asarray(rows) + 0.5)], 1)


def assert_reads(got, want_nodata, want=None):
    """NaN in every band exactly where NoData is wanted; close to `want` elsewhere."""
    np.testing.assert_array_equal(np.isnan(got).any(-1), want_nodata)
    np.testing.assert_array_equal(np.isnan(got).all(-1), want_nodata)
    if want is not None:
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_frames_read_nodata_in_missing_cells_and_the_data_elsewhere(holed):
    ds, cube, nodata, _ = holed
    got = frames(ds)
    assert_reads(got, nodata)
    if not nodata.all():
        valid = ~nodata
        assert np.sqrt(np.mean((got[valid] - cube[valid]) ** 2)) < 0.05


def test_windows_across_the_cells(holed):
    ds, _, nodata, _ = holed
    full = frames(ds)
    for t in range(ds.n_timestamps):
        for row0, col0, h, w in [(20, 20, 24, 24), (0, 30, 5, 34), (31, 0, 2, 64)]:
            got = ds.read(t, window=(row0, col0, h, w))
            assert_reads(got, nodata[t, row0:row0 + h, col0:col0 + w],
                         full[t, row0:row0 + h, col0:col0 + w])


# a missing cell's middle and its edges where a neighbour's halo reaches, a chosen cell's
@pytest.mark.parametrize("pixel", [(5, 40), (5, 33), (33, 33), (30, 30), (40, 5), (60, 60)])
def test_series(holed, pixel):
    ds, _, nodata, _ = holed
    got = ds.series(pixel)
    assert_reads(got, nodata[:, pixel[0], pixel[1]], frames(ds)[:, pixel[0], pixel[1]])


def test_points_at_every_pixel(holed):
    ds, _, nodata, _ = holed
    rows, cols = np.divmod(np.arange(ds.height * ds.width), ds.width)
    got = ds.query(points=pixel_centres(ds, rows, cols))
    full = frames(ds)
    assert_reads(got, nodata[:, rows, cols].T, full[:, rows, cols].transpose(1, 0, 2))
    one = ds.query(points=pixel_centres(ds, rows, cols), time=2)
    assert_reads(one, nodata[2, rows, cols], full[2, rows, cols])


def test_the_facade_renders_and_masks_missing_cells_as_nodata(holed):
    ds, _, nodata, _ = holed
    shim = MultiChunkReaderShim(ds)
    rows, cols = np.arange(0, 64, 3), np.arange(1, 64, 2)
    full = frames(ds)
    for t in range(ds.n_timestamps):
        got = shim.render_decimated_window(None, t, rows, cols)
        assert_reads(got, nodata[t][np.ix_(rows, cols)])
        np.testing.assert_allclose(got, full[t][np.ix_(rows, cols)], rtol=1e-4, atol=1e-4)
        np.testing.assert_array_equal(shim.get_mask(t), nodata[t])
        assert_reads(shim.reconstruct_window(t_idx=t, row_off=10, col_off=20, height=30,
                                             width=40), nodata[t, 10:40, 20:60],
                     full[t, 10:40, 20:60])
    np.testing.assert_array_equal(shim.get_pixel_mask_series(5, 40), nodata[:, 5, 40])


def test_a_collection_reads_missing_cells_as_nodata(holed):
    ds, _, nodata, path = holed
    c = KLVRCollection(mode="native_cpu", workers=1)
    try:
        assert c.add(path) == 1
        rows, cols = np.divmod(np.arange(0, ds.height * ds.width, 7), ds.width)
        got = c.query(points=pixel_centres(ds, rows, cols))
        assert_reads(got, nodata[:, rows, cols].T, ds.query(points=pixel_centres(ds, rows, cols)))
        window = c.query(bbox=c.bounds)
        assert_reads(window, nodata, frames(ds))
    finally:
        c.close()


def test_the_overview_renders_and_bakes(holed, tmp_path):
    ds, _, nodata, path = holed
    image, _ = render_overview(ds, max_dim=16)
    picked = np.round(np.linspace(0, 63, 16)).astype(int)
    assert_reads(image, nodata[0][np.ix_(picked, picked)])
    copy = shutil.copy(path, tmp_path / "baked.klvr")
    bake_overview(copy, max_dim=16, verbose=False)
    with Container.open(copy) as c:
        stored, _ = read_overview(c)
    assert stored.shape == (16, 16, 2)


def test_the_http_registry_serves_the_first_chunk(holed):
    ds, _, _, path = holed
    hub = CubeService()
    if not ds.manifest.chunks:
        with pytest.raises(ValueError, match="has no chunks"):
            hub.load(path, mode="native_cpu")
        assert hub.loaded_count == 0
        return
    file_id = hub.load(path, mode="native_cpu")
    try:
        first = ds.manifest.chunks[0]
        t0, t1, y0, y1, x0, x1 = chunk_extent(first, ds.manifest, ds._meta)
        meta = hub.get_metadata(file_id)
        assert (meta["n_timestamps"], meta["height"], meta["width"]) == (t1 - t0, y1 - y0,
                                                                        x1 - x0)
        got = [s["values"] for s in hub.pixel_series(file_id, 3, 3)["series"]]
        # the chunk's own frames: those of its core time bounds read alike
        a, b = first.bounds["time"]
        np.testing.assert_allclose(got[a - t0:b - t0], ds.series((y0 + 3, x0 + 3))[a:b],
                                   rtol=1e-5, atol=1e-6)
    finally:
        hub.unload_all()

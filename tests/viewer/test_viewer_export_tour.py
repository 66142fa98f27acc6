"""The tour's export step on a small project-written container: the raw frame, the raw series,
the view GeoTIFF and the GIF it writes are read back."""

import contextlib
import io
from pathlib import Path

import numpy as np
import rasterio
from PIL import Image

import test_viewer_render_tour as render_tour


def test_tour_exports_read_back(viewer, viewer_tiled_klvr, tmp_path):
    tour_module = render_tour.load_tour()
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.load_model(viewer_tiled_klvr)
    viewer.cropped_region = (2, 3, 14, 17)
    viewer.current_dt = viewer.obs_datetimes[1]
    with contextlib.redirect_stdout(io.StringIO()):
        viewer.render_image_fast()
    tour = tour_module.Tour(viewer, tmp_path, Path(viewer_tiled_klvr))
    with contextlib.redirect_stdout(io.StringIO()):
        tour_module.export_files(tour)
    files = tour.files
    assert [len(files[k]) for k in ("raw_frame", "view", "gif")] == [1, 1, 1]
    assert len(files["raw_series"]) == len(viewer.obs_datetimes)
    want = viewer.reader.reconstruct_window(t_idx=1, row_off=3, col_off=2, height=14, width=12)
    with rasterio.open(files["raw_frame"][0]) as src:
        np.testing.assert_array_equal(np.moveaxis(src.read(), 0, -1), want)
    for path in files["raw_series"]:
        with rasterio.open(path) as src:
            assert (src.height, src.width, src.count) == (14, 12, viewer.C)
    with rasterio.open(files["view"][0]) as src:
        np.testing.assert_array_equal(np.moveaxis(src.read(), 0, -1),
                                      np.asarray(viewer.cached_pil_img))
    with Image.open(files["gif"][0]) as gif:
        assert gif.n_frames == len(viewer.obs_datetimes) and gif.info["loop"] == 0
        assert gif.size == tuple(int(s * 0.5) for s in viewer.cached_pil_img.size)

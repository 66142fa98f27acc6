"""The time axis an encode trains on is the one a reader derives from what the container keeps:
frames dated out of order and a global range that ends before it starts are refused before
any work, and frames dated between whole seconds are trained, and judged by the residual
pass, at the times the reader puts them at."""

from __future__ import annotations

import contextlib
import io
import json
from datetime import datetime, timedelta

import numpy as np
import pytest

import klvrkit
from readback import SMALL, dates_for, smooth_cube, write_geotiff_folder, write_zarr
from klvrkit.encoder.framefolder import convert_tif_folder_to_npy
from klvrkit.tiled import encoder as tiled
from klvrkit.tiled.encoder import encode_tiled
from klvrkit.utils.timeaid import refuse_descending

D = [datetime(2021, 1, 1) + timedelta(days=8 * i) for i in range(4)]


@pytest.mark.parametrize("times, named", [
    (D, None),
    ([D[0], D[1], D[1], D[2]], None),  # frames of one time (two granules of a day) pass
    (D[::-1], (0, D[3], 1, D[2])),
    ([D[0], D[2], D[1], D[3]], (1, D[2], 2, D[1])),
    (np.array(D[::-1], dtype="datetime64[ns]"), (0, D[3], 1, D[2])),
    ([D[0]], None),
    ([], None),
])
def test_frames_must_not_go_back_in_time(times, named):
    if named is None:
        refuse_descending(times, "cube")
        return
    i, a, j, b = named
    with pytest.raises(ValueError, match=rf"^cube: the frames' times do not ascend: frame {i} is "
                                         rf"dated {a} and frame {j} {b}; .*ds\.sortby\(\"time\"\)"):
        refuse_descending(times, "cube")


def _newest_first_zarr(tmp_path):
    return write_zarr(tmp_path / "cube.zarr", smooth_cube(4, 8, 8, 1)[::-1], D[::-1])


def _newest_first_npy(tmp_path):
    tifs = write_geotiff_folder(tmp_path / "tifs", smooth_cube(4, 8, 8, 1), D)
    folder = tmp_path / "npy"
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        convert_tif_folder_to_npy(tifs, folder)
    meta = json.loads((folder / "metadata.json").read_text())
    meta["frames"] = meta["frames"][::-1]
    (folder / "metadata.json").write_text(json.dumps(meta))
    return folder


@pytest.mark.parametrize("make, mode, where", [
    (_newest_first_zarr, "zarr", "cube.zarr"),
    (_newest_first_npy, "npy", "npy"),
])
def test_an_input_dated_newest_first_is_refused_before_any_work(tmp_path, monkeypatch, make,
                                                                 mode, where):
    source = make(tmp_path)
    started = []
    monkeypatch.setattr(tiled, "_prefetch_chunk_volumes", lambda *a, **k: started.append(a))
    out = tmp_path / "cube.klvr"
    with pytest.raises(ValueError, match=rf"{where}.*: the frames' times do not ascend: frame 0 "
                                         rf"is dated {D[3]:%Y-%m-%d} .* and frame 1 "
                                         rf"{D[2]:%Y-%m-%d} "):
        encode_tiled(source, out, dataset_mode=mode, save_residuals=True, bake_preview=False)
    assert not started and not out.exists()
    assert not (tmp_path / "cube.klvr.parts").exists()


def test_a_global_range_ending_before_it_starts_is_refused_before_the_input_is_opened(
        tmp_path):
    start, end = datetime(2021, 3, 1), datetime(2021, 2, 1)
    with pytest.raises(ValueError, match=r"global_start_date 2021-03-01 00:00:00 is after "
                                         r"global_end_date 2021-02-01 00:00:00"):
        encode_tiled(tmp_path / "missing", tmp_path / "cube.klvr", global_start_date=start,
                     global_end_date=end)
    assert list(tmp_path.iterdir()) == []


def test_frames_dated_between_whole_seconds_are_trained_at_the_times_they_are_read_at(
        tmp_path, monkeypatch):
    # 8 bands as frames spread over 30 days: 370285.714... s apart, so every time segment but
    # the first starts between whole seconds, which the container's stamps do not keep
    import rasterio
    from rasterio.transform import from_origin

    cube = smooth_cube(8, 8, 8, 1, holes=0)[..., 0]
    path = tmp_path / "bands.tif"
    with rasterio.open(path, "w", driver="GTiff", height=8, width=8, count=8, dtype="float32",
                       crs="EPSG:32633", transform=from_origin(0, 0, 30, 30)) as ds:
        ds.write(cube)
    trained = []
    original = tiled._chunk_meta_info

    def recorded(*args):
        info = original(*args)
        trained.append(info["t_norms"])
        return info

    monkeypatch.setattr(tiled, "_chunk_meta_info", recorded)
    with contextlib.redirect_stdout(io.StringIO()):
        out = encode_tiled(path, tmp_path / "bands.klvr", bands_as_time=True,
                           global_start_date=datetime(2020, 1, 1),
                           global_end_date=datetime(2020, 1, 31), t_tile_size=3, t_overlap=1,
                           params_override=dict(SMALL, epochs=1), save_residuals=True,
                           residual_threshold=0.01, bake_preview=False)
        with klvrkit.open(out, mode="native_cpu") as ds:
            read = [ds._chunk_reader(e).dataset_meta["t_norms"] for e in ds.manifest.chunks]
    assert len(trained) == 3
    for got, want in zip(trained, read):
        np.testing.assert_array_equal(np.asarray(got, np.float32), np.asarray(want, np.float32))

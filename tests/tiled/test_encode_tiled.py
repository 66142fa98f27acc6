"""The tiled encoder's orchestration with stand-ins for the source, the slab reader and the
chunk trainer: arguments, chunk grid and halo, staging and resume, console lines, assembly."""

from __future__ import annotations

import collections
import errno
import fcntl
import inspect
import json
import os
import shutil
import subprocess
import sys
from datetime import datetime
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest

import klvrkit
from chunk_cases import CubeSource, comparison_error, ramp_cube
from childenv import child_env, lock_taken_at_once
from signal_places import InterruptAt
from encode_fakes import MODEL, Harness, blob_bytes, harness  # noqa: F401 - fixture
from readback import LAND, dates_for, land_sea_cube, shared_mask_text, write_geotiff_folder
from klvrkit import overview
from klvrkit.exceptions import KLVRError
from klvrkit.format import tempfiles
from klvrkit.format.container import Container
import klvrkit.tiled.encoder as enc
# the real ones: tests replace enc's
from klvrkit.tiled.encoder import _prefetch_chunk_volumes, _train_chunk

FULL = dict(MODEL)
NAN = float("nan")


def run(tmp_path, **kw):
    kw.setdefault("params_override", FULL)
    kw.setdefault("bake_preview", False)
    return enc.encode_tiled(tmp_path / "in", tmp_path / "out" / "cube.klvr", **kw)


def parts(tmp_path) -> Path:
    return tmp_path / "out" / "cube.klvr.parts"


# ---- arguments -----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, needle", [
    ({"xy_tile_size": "1000"}, "xy_tile_size"),
    ({"overlap": None}, "overlap"),
    ({"gpu_mem_gb": "24"}, "gpu_mem_gb"),
    ({"block_size": [2, 2]}, "block_size"),
    ({"block_size": None}, "block_size"),
    ({"only_tiles": ((0, 1),)}, "only_tiles"),
    ({"params_override": collections.OrderedDict()}, "params_override"),
    ({"layout": collections.defaultdict(int)}, "layout"),
    ({"residual_dtype": None}, "residual_dtype"),
    ({"mask_mode": None}, "mask_mode"),
    ({"dataset_mode": 3}, "dataset_mode"),
    ({"tile_size": "x"}, "tile_size"),
    ({"cords_norm_mode": "3"}, "cords_norm_mode"),
])
def test_bad_argument_types_are_refused_before_anything_happens(tmp_path, harness, kwargs,
                                                                needle):
    harness()
    with pytest.raises(TypeError, match=needle):
        enc.encode_tiled(tmp_path / "in", tmp_path / "out" / "a" / "cube.klvr", **kwargs)
    assert not (tmp_path / "out").exists()


def test_too_many_positional_arguments_are_refused(tmp_path):
    with pytest.raises(TypeError):
        enc.encode_tiled(*([tmp_path / "in", tmp_path / "o.klvr"] + [None] * 27))


@pytest.mark.parametrize("kwargs, message", [
    ({"overlap": -1}, "overlap must be >= 0"),
    ({"t_overlap": -5}, "t_overlap must be >= 0"),
])
def test_negative_halo_is_refused_after_the_output_folder_exists(tmp_path, monkeypatch, kwargs,
                                                                 message):
    opened = []
    monkeypatch.setattr(enc, "open_source", lambda *a, **k: opened.append(a))
    with pytest.raises(ValueError, match=message):
        enc.encode_tiled(tmp_path / "in", tmp_path / "out" / "a" / "cube.klvr", **kwargs)
    assert (tmp_path / "out" / "a").is_dir()
    assert not opened


@pytest.fixture
def ramp(monkeypatch):
    """The harness over a two-frame, one-band 4 x 4 ramp (values 0 to 31), read by the real slab
    reader: the trainer's calls hold each chunk's slab and mask."""
    h = Harness(monkeypatch, CubeSource(ramp_cube(T=2, H=4, W=4, C=1)))
    monkeypatch.setattr(enc, "_prefetch_chunk_volumes", _prefetch_chunk_volumes)
    return h


# a reversed range, which no value passes, would make every value NoData and report an empty
# container
@pytest.mark.parametrize("valid_range, message", [
    ((5, 1), "valid_range (5, 1) is reversed: low 5.0 is above high 1.0"),
    ((np.float32(5), Decimal(1)), "is reversed: low 5.0 is above high 1.0"),
    ((np.inf, -np.inf), "is reversed: low inf is above high -inf"),
])
def test_a_reversed_range_is_refused_before_anything_happens(tmp_path, harness, valid_range,
                                                             message):
    h = harness(C=3)
    with pytest.raises(ValueError) as e:
        run(tmp_path, valid_range=valid_range)
    assert message in str(e.value)
    assert not (tmp_path / "out").exists() and not h.calls


# the range reaches the reader as given; a NaN end leaves its side open
@pytest.mark.parametrize("valid_range, low, high", [
    ((3, np.inf), 3, np.inf),
    ((-np.inf, 20), -np.inf, 20),
    ((NAN, 20), -np.inf, 20),
    ([3, NAN], 3, np.inf),
    ((np.float64(NAN), np.float32(NAN)), -np.inf, np.inf),
    ((np.float32(3), np.float64(20)), 3, 20),
    ((np.array(3.0), np.array(20)), 3, 20),
    (np.array([3, 20]), 3, 20),
    ((Decimal("2.5"), Decimal("20")), 2.5, 20),
    ((20, 20), 20, 20),
])
def test_any_two_numbers_make_the_range(tmp_path, ramp, valid_range, low, high):
    run(tmp_path, xy_tile_size=-1, valid_range=valid_range)
    (args, _), = ramp.calls
    values = ramp_cube(T=2, H=4, W=4, C=1)[..., 0]
    np.testing.assert_array_equal(args[1], (values < low) | (values > high))


# the reader of the range judges it, at the first frame it reads
@pytest.mark.parametrize("valid_range, message", [
    ((0, 10, 20), "valid_range must hold exactly two values (low, high), got (0, 10, 20)"),
    ([5], "valid_range must hold exactly two values (low, high), got [5]"),
    (5, "valid_range must hold exactly two values (low, high), got 5"),
])
def test_a_range_of_another_count_fails_at_the_first_frame(tmp_path, ramp, valid_range,
                                                           message):
    with pytest.raises(ValueError) as e:
        run(tmp_path, xy_tile_size=-1, valid_range=valid_range)
    assert str(e.value) == message
    assert ramp.source.reads == [(0, 0, 4, 0, 4)] and not ramp.calls
    assert parts(tmp_path).is_dir()


# an end that does not compare with the values fails there as the comparison fails, a
# reversed pair of texts too
@pytest.mark.parametrize("valid_range", [("low", 20), ("5", "1"), (0, b"20")])
def test_a_text_end_fails_at_the_first_frame_as_the_comparison(tmp_path, ramp, valid_range):
    want = comparison_error(ramp_cube(T=2, H=4, W=4, C=1)[0], valid_range)
    with pytest.raises(type(want)) as e:
        run(tmp_path, xy_tile_size=-1, valid_range=valid_range)
    assert str(e.value) == str(want)
    assert ramp.source.reads == [(0, 0, 4, 0, 4)] and not ramp.calls


def test_an_unknown_coordinate_mode_is_refused_by_the_chunk_preparation(tmp_path, ramp,
                                                                        monkeypatch):
    monkeypatch.setattr(enc, "_train_chunk", _train_chunk)
    with pytest.raises(ValueError, match=r"^norm_mode must be 0, 1, 2 or 3 .*, got 9$"):
        run(tmp_path, xy_tile_size=-1, cords_norm_mode=9)
    assert len(ramp.source.reads) == 2  # the chunk's frames were read first
    assert not list(parts(tmp_path).glob("*.klvrc"))


def test_band_names_short_of_the_bands_fail_at_assembly(tmp_path, harness):
    # their count is not compared with the bands: the band records index them
    h = harness(C=3, H=8, W=8)
    with pytest.raises(IndexError, match="list index out of range"):
        run(tmp_path, xy_tile_size=4, params_override=dict(FULL, band_names=["red", "green"]))
    assert len(h.calls) == 4 and all(a[16] == ["red", "green"] for a, _ in h.calls)
    assert len(list(parts(tmp_path).glob("*.klvrc"))) == 4
    assert not (tmp_path / "out" / "cube.klvr").exists()


# the residual pass judges the threshold (its count at the first batch it evaluates), the
# band records the names
@pytest.mark.parametrize("kwargs", [
    {"save_residuals": True, "residual_threshold": 0.0},
    {"save_residuals": True, "residual_threshold": [-1.0]},
    {"save_residuals": True, "residual_threshold": (0.1, float("nan"), 0.3)},
    {"save_residuals": True, "residual_threshold": [0.1, 0.2]},
    {"save_residuals": True, "residual_threshold": np.array([0.1] * 4), "block_size": (2, 2)},
    {"save_residuals": True, "residual_threshold": None},
    {"residual_threshold": []},
    {"valid_range": (2, 2)},
    {"valid_range": [0, NAN]},
    {"valid_range": (NAN, np.float32(1))},
    {"params_override": dict(FULL, band_names=["a", "b", "c", "d"])},
])
def test_settings_the_chunks_take_pass_on_unchanged(tmp_path, harness, kwargs):
    h = harness(C=3)
    run(tmp_path, xy_tile_size=-1, **kwargs)
    (args, _), = h.calls
    if "residual_threshold" in kwargs:
        assert args[11] is kwargs["residual_threshold"]
    if "valid_range" in kwargs:
        assert h.read_args[1] is kwargs["valid_range"]


def test_missing_input_fails_with_the_output_folder_created(tmp_path):
    with pytest.raises(OSError, match="nothing-here"):
        enc.encode_tiled(tmp_path / "nothing-here", tmp_path / "o" / "cube.klvr")
    assert (tmp_path / "o").is_dir()


@pytest.mark.parametrize("kwargs, rows", [
    ({"xy_tile_size": 1000.7}, [(0, 1000), (1000, 2000), (2000, 2500)]),
    ({"xy_tile_size": 4096, "tile_size": 1000}, [(0, 1000), (1000, 2000), (2000, 2500)]),
    ({"xy_tile_size": 0}, [(0, 2500)]),
    ({"xy_tile_size": -3, "tile_size": None}, [(0, 2500)]),
    ({"xy_tile_size": np.int64(1250)}, [(0, 1250), (1250, 2500)]),
])
def test_tile_size_conversion_and_alias(tmp_path, harness, kwargs, rows):
    h = harness(T=1, H=2500, W=10, C=1)
    run(tmp_path, **kwargs)
    assert [(ext[2], ext[3]) for _, ext in h.jobs] == rows


def test_settings_reach_the_reader_and_the_trainer(tmp_path, harness):
    h = harness(T=3, H=8, W=8, C=2, crs="EPSG:4326",
                transform=[30.0, 0.0, 600.0, 0.0, -30.0, 900.0], sensor_ids=[1, 2, 1])
    override = dict(FULL, train_dtype="float32", epochs=3, lr=0.02)
    run(tmp_path, params_override=override, gpu_mem_gb=24, quantization_bit=12.0,
        mask_mode="static", save_residuals="yes", residual_threshold=[0.1, 0.2],
        residual_dtype="int8", block_size=(2, 2), data_scale=0.5, valid_range=(0, 9),
        prefetch_chunks=0, cords_norm_mode=2)
    assert h.read_args == (0.5, (0, 9), False, np.float32)
    (args, kw), = h.calls
    # by name, however the call passes them
    kw = inspect.signature(_train_chunk).bind(*args, **kw).arguments
    assert args[5]["xy_hash_size"] == 10 and args[6:8] == (3, 0.02)
    assert args[8:15] == (12, "static", True, [0.1, 0.2], "int8", (2, 2),
                          [30.0, 0.0, 600.0, 0.0, -30.0, 900.0])
    assert args[15] == "EPSG:4326" and args[16] == ["B1", "B2"]
    assert kw["band_scales"] == [0.5, 0.5] and kw["src_dtype"] == "float32"
    assert kw["sensor_ids"] == [1, 2, 1] and kw["cords_norm_mode"] == 2
    assert kw["train_opts"]["train_dtype"] == "float32"


@pytest.mark.parametrize("train_dtype, read_dtype", [
    (None, np.float16), ("float32", np.float32), ("float16", np.float16), ("auto", np.float16),
])
def test_read_dtype_follows_train_dtype(tmp_path, harness, train_dtype, read_dtype):
    h = harness(T=2, H=4, W=4, C=1)
    override = dict(FULL) if train_dtype is None else dict(FULL, train_dtype=train_dtype)
    run(tmp_path, params_override=override)
    assert h.read_args[3] is read_dtype


@pytest.mark.parametrize("save_residuals, train_dtype, read_dtype", [
    (False, None, np.float16), (True, None, np.float32), ("yes", "float16", np.float32),
    (True, "float32", np.float32),
])
def test_a_residual_track_reads_the_input_as_it_is(tmp_path, harness, save_residuals,
                                                   train_dtype, read_dtype):
    # the residual pass compares what a reader returns with the slab's values
    h = harness(T=2, H=4, W=4, C=1)
    override = dict(FULL) if train_dtype is None else dict(FULL, train_dtype=train_dtype)
    run(tmp_path, save_residuals=save_residuals, params_override=override)
    assert h.read_args[3] is read_dtype


@pytest.mark.parametrize("size, tile, overlap, blended", [
    (8, -1, 0, 1),   # one chunk
    (16, 8, 0, 1),   # chunks side by side: a pixel is read from one model
    (16, 8, 2, 4),   # halos overlap at the corner of four chunks
    (16, 4, 3, 9),   # halos reaching past the neighbour: three along each axis
])
def test_chunks_learn_how_many_models_a_read_blends(tmp_path, harness, size, tile, overlap,
                                                   blended):
    h = harness(T=2, H=size, W=size, C=1)
    run(tmp_path, xy_tile_size=tile, overlap=overlap, save_residuals=True)
    for args, kw in h.calls:
        bound = inspect.signature(_train_chunk).bind(*args, **kw).arguments
        assert bound["train_opts"]["blend_chunks"] == blended


# ---- value scales and dates ----------------------------------------------------------------

@pytest.mark.parametrize("scales, data_scale, expect", [
    ([0.1, 0.004], None, [0.1, 0.004]),
    ([0.1, 0.004], 1, [0.1, 0.004]),
    ([0.1, 0.004], [1.0, 1.0], [0.1, 0.004]),
    (None, 0.5, [0.5, 0.5]),
    (None, [0.1, 0.2, 0.3], [0.1, 0.2, 0.3]),
])
def test_band_scales(tmp_path, harness, scales, data_scale, expect):
    h = harness(T=2, H=4, W=4, C=2, scales=scales)
    run(tmp_path, data_scale=data_scale)
    assert h.calls[0][1]["band_scales"] == expect
    if scales is not None:
        assert h.read_args[0] in (1, 1.0, [1.0, 1.0])


@pytest.mark.parametrize("dtype, read_scale", [("uint8", 0.25), ("float32", 1.0), ("int32", 1.0)])
def test_read_multiplier_from_the_dtype_table(tmp_path, harness, dtype, read_scale):
    h = harness(T=2, H=4, W=4, C=2, dtype=dtype)
    run(tmp_path)
    assert h.read_args[0] == read_scale
    assert h.calls[0][1]["band_scales"] == [read_scale] * 2
    assert h.calls[0][1]["src_dtype"] == dtype


@pytest.mark.parametrize("data_scale", [0.5, [1.0, 0.1], np.array([2.0, 2.0])])
def test_caller_scale_on_top_of_source_scales_is_refused(tmp_path, harness, data_scale):
    h = harness(T=2, H=4, W=4, C=2, scales=[0.1, 0.004])
    with pytest.raises(ValueError, match="data_scale=.*own scales"):
        run(tmp_path, data_scale=data_scale)
    assert not h.calls


@pytest.mark.parametrize("T, src_dates, gs, ge, dates, g_end", [
    (1, None, None, None, ["2025-01-01T00:00:00Z"], "2025-01-02T00:00:00Z"),
    (1, None, datetime(2021, 6, 15, 12), None, ["2021-06-15T12:00:00Z"],
     "2021-06-16T12:00:00Z"),
    (5, None, datetime(2020, 1, 1), datetime(2020, 1, 2),
     ["2020-01-01T00:00:00Z", "2020-01-01T06:00:00Z", "2020-01-01T12:00:00Z",
      "2020-01-01T18:00:00Z", "2020-01-02T00:00:00Z"], "2020-01-02T00:00:00Z"),
    (2, [datetime(2020, 5, 1)] * 2, None, None,
     ["2020-05-01T00:00:00Z"] * 2, "2020-05-02T00:00:00Z"),
])
def test_time_axis(tmp_path, harness, T, src_dates, gs, ge, dates, g_end):
    harness(T=T, H=4, W=4, C=1, dates=src_dates)
    out = run(tmp_path, global_start_date=gs, global_end_date=ge)
    with Container.open(out) as c:
        assert c.meta.time.values == dates
        assert c.meta.time.global_end == g_end


def test_frames_dated_out_of_order_are_refused_before_any_read(tmp_path, harness):
    h = harness(T=3, H=4, W=4, C=1,
                dates=[datetime(2020, 5, 3), datetime(2020, 5, 1), datetime(2020, 5, 2)])
    with pytest.raises(ValueError, match=r"the frames' times do not ascend: frame 0 is dated "
                                         r"2020-05-03 00:00:00 and frame 1 2020-05-01 00:00:00"):
        run(tmp_path)
    assert not h.jobs and not h.calls


# ---- chunk grid, halo and console ----------------------------------------------------------

def test_worked_example_grid_jobs_and_lines(tmp_path, harness, capsys):
    h = harness(T=24, H=5401, W=5401, C=6, dtype="int16", name="folder",
                transform=[30.0, 0.0, 600.0, 0.0, -30.0, 900.0])
    out = run(tmp_path, xy_tile_size=1800, overlap=64)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [
        "[encode_tiled] folder input 24x5401x5401x6 (int16) -> 1 t-seg x 3 row x 3 col = "
        "9 chunks",
        "[encode_tiled]   row sizes: [1800, 1800, 1801]",
        "[encode_tiled]   col sizes: [1800, 1800, 1801]",
    ]
    assert h.jobs[5] == ((0, 1, 2), (0, 24, 1736, 3664, 3536, 5401))
    assert [j[0] for j in h.jobs] == sorted(j[0] for j in h.jobs)
    assert any(line.startswith("[encode_tiled] chunk [0, 1, 2] 24x1928x1865 +64px halo -> ")
               for line in lines)
    assert h.calls[5][0][14] == [30.0, 0.0, 600.0 + 3536 * 30.0, 0.0, -30.0, 900.0 - 1736 * 30.0]
    with Container.open(out) as c:
        grid = c.manifest.chunk_grid
        assert (grid["y"].n, grid["y"].size, grid["x"].size) == (3, 1800, 1800)
        entry = c.manifest.chunks[5]
        assert entry.id == [0, 1, 2] and entry.file == "chunks/t0000_y0001_x0002.klvrc"
        assert entry.bounds == {"time": [0, 24], "y": [1800, 3600], "x": [3600, 5401]}
        assert c.manifest.overlap == 64


@pytest.mark.parametrize("T, t_tile, t_ovl, overlap, frames, halo, manifest_t_ovl", [
    (24, 10, 2, 0, [(0, 12), (8, 22), (18, 24)], "+2f halo ", 2),
    (24, 10, 2, 3, [(0, 12), (8, 22), (18, 24)], "+3px+2f halo ", 2),
    (24, -1, 2, 0, [(0, 24)], "", 0),
    (1, 10, 2, 0, [(0, 1)], "", 0),
])
def test_time_segments_and_halo_text(tmp_path, harness, capsys, T, t_tile, t_ovl, overlap,
                                     frames, halo, manifest_t_ovl):
    h = harness(T=T, H=6, W=6, C=1)
    out = run(tmp_path, t_tile_size=t_tile, t_overlap=t_ovl, overlap=overlap)
    assert [(ext[0], ext[1]) for _, ext in h.jobs] == frames
    text = capsys.readouterr().out
    assert ("t  sizes" in text) == (len(frames) > 1)
    rows = 6
    for (a, b) in frames:
        assert f"{b - a}x{rows}x{rows} {halo}-> " in text
    for args, _ in h.calls:
        seg = args[2]
        assert args[3] == seg[0]
        assert args[4] > args[3]
        assert args[5]["disable_temporal"] is (len(seg) <= 1)
    with Container.open(out) as c:
        assert c.manifest.t_overlap == manifest_t_ovl


@pytest.mark.parametrize("files, first_two, hint", [
    (["a_20200501.tif", "b_20200501.tif", "c_20200501.tif", "d_20200502.tif"],
     "a_20200501.tif and b_20200501.tif", True),
    (None, "frame 0 and frame 1", False),
])
def test_frames_sharing_a_date_time_are_named_on_the_console(tmp_path, harness, capsys, files,
                                                             first_two, hint):
    day, next_day = datetime(2020, 5, 1, 10, 30), datetime(2020, 5, 2, 10, 30)
    harness(T=4, H=4, W=4, C=1, dates=[day, day, day, next_day], files=files)
    run(tmp_path)
    warning, = [line for line in capsys.readouterr().out.splitlines() if "WARNING" in line]
    assert warning.startswith(
        f"[encode_tiled]   WARNING: 3 of 4 frames share a date-time with another frame (the "
        f"first: {first_two}, both 2020-05-01 10:30:00)"
    )
    assert ("Only _DYYYYMMDDTHHMMSS_ names carry the time of day" in warning) is hint


def test_distinct_date_times_print_no_warning(tmp_path, harness, capsys):
    harness(T=2, H=4, W=4, C=1, dates=[datetime(2020, 5, 1), datetime(2020, 5, 1, 3)])
    run(tmp_path)
    assert "WARNING" not in capsys.readouterr().out


def test_all_nodata_cell_is_passed_over(tmp_path, harness, capsys):
    h = harness(T=2, H=8, W=8, C=1)
    h.nodata = {(0, 0, 1)}
    out = run(tmp_path, xy_tile_size=4)
    text = capsys.readouterr().out
    assert "[encode_tiled] chunk [0, 0, 1] 2x4x4 -> all nodata, skipped\n" in text
    assert len(h.calls) == 3
    assert "\n\n[encode_tiled] 3 chunks trained, " in text
    with Container.open(out) as c:
        assert [e.id for e in c.manifest.chunks] == [[0, 0, 0], [0, 1, 0], [0, 1, 1]]


def test_closing_lines_and_overview_skip(tmp_path, harness, capsys, monkeypatch):
    harness(T=2, H=8, W=8, C=1)
    sidecar = {"unit": "physical", "source": "model", "bands": [
        {"band": "B1", "rmse": 0.012345, "psnr": 41.2649, "n_valid": 900},
        {"band": "B2", "rmse": float("nan")},
    ]}
    monkeypatch.setattr(enc, "_aggregate_metrics_sidecar",
                        lambda payload, names: {"metrics.json": json.dumps(sidecar).encode()})

    def no_bake(path, max_dim):
        raise RuntimeError("no preview here")
    monkeypatch.setattr(overview, "bake_overview", no_bake)
    out = run(tmp_path, xy_tile_size=4, bake_preview=True)
    lines = capsys.readouterr().out.splitlines()
    assert "[encode_tiled]   quality B1: RMSE=0.0123 PSNR=41.26dB n=900 (model)" in lines
    assert "[encode_tiled]   quality B2: RMSE=nan PSNR=nan (model)" in lines
    assert lines[-2].startswith(f"[encode_tiled] done. {out}  (") and lines[-2].endswith(" MB)")
    assert lines[-1] == "[encode_tiled] overview bake skipped (RuntimeError: no preview here)"
    assert out == (tmp_path / "out" / "cube.klvr").resolve() and out.is_file()
    assert not parts(tmp_path).exists()
    with Container.open(out) as c:
        assert c.read_sidecar("metrics.json") == json.dumps(sidecar).encode()


def test_single_chunk_gets_no_overview_and_relative_output_resolves(tmp_path, harness, capsys,
                                                                    monkeypatch):
    harness(T=2, H=8, W=8, C=1)
    monkeypatch.chdir(tmp_path)
    out = enc.encode_tiled("in", "cube.klvr", params_override=FULL)
    assert out == (tmp_path / "cube.klvr").resolve()
    assert "overview" not in capsys.readouterr().out


# ---- valid values the one NoData mask loses ------------------------------------------------

@pytest.fixture
def folder_reads(monkeypatch):
    """The harness's trainer over a GeoTIFF folder read by the real source and slab reader."""
    real_open = enc.open_source
    h = Harness(monkeypatch, None)
    monkeypatch.setattr(enc, "open_source", real_open)
    monkeypatch.setattr(enc, "_prefetch_chunk_volumes", _prefetch_chunk_volumes)
    return h


def _loss_warnings(record):
    return [str(w.message) for w in record if "another band makes NoData" in str(w.message)]


def _air_out_of_range(cube):
    # the second band out of the range on a block across the land's lower edge
    cube[:, 9:13, 2:8, 1] = 20.0
    return cube


# cube, NaN written as the files' NoData value, valid range, grid -> bands that lose values
@pytest.mark.parametrize("make, nodata, valid_range, grid, losers", [
    (land_sea_cube, None, None, {}, ["B2", "B3"]),
    (land_sea_cube, -9999.0, (0.0, 10.0), {}, ["B2", "B3"]),
    (lambda: _air_out_of_range(land_sea_cube()), None, (0.0, 10.0), {}, ["B1", "B2", "B3"]),
    (land_sea_cube, None, None, {"t_tile_size": 2, "t_overlap": 1}, ["B2", "B3"]),
    (land_sea_cube, None, None, {"prefetch_chunks": False}, ["B2", "B3"]),
])
def test_values_of_a_band_lost_where_another_is_nodata_are_told_once(
        tmp_path, folder_reads, make, nodata, valid_range, grid, losers):
    cube = make()
    folder = write_geotiff_folder(tmp_path / "in", cube, dates_for(4), nodata=nodata)
    with pytest.warns(UserWarning) as record:
        run(tmp_path, xy_tile_size=8, overlap=2, valid_range=valid_range, **grid)
    own_valid = np.isfinite(cube)
    if valid_range is not None:
        own_valid &= (cube >= valid_range[0]) & (cube <= valid_range[1])
    total, bands = shared_mask_text(own_valid)
    (text,) = _loss_warnings(record)
    assert text.startswith(total) and bands in text, text
    assert [part.split()[0] for part in bands.strip("()").split(", ")] == losers
    assert "one NoData mask serves all bands, a pixel is NoData where any band is" in text
    assert text.endswith("A band encoded as a container of its own keeps every value.")
    assert len(folder_reads.calls) == 4 * (2 if "t_tile_size" in grid else 1)


def test_no_warning_when_every_band_is_nodata_at_the_same_pixels(tmp_path, folder_reads,
                                                                recwarn):
    cube = land_sea_cube()
    cube[LAND] = np.nan
    write_geotiff_folder(tmp_path / "in", cube, dates_for(4), nodata=None)
    run(tmp_path, xy_tile_size=8, overlap=2)
    assert not _loss_warnings(recwarn) and len(folder_reads.calls) == 4


def test_a_resumed_run_counts_the_chunks_it_reads(tmp_path, folder_reads):
    cube = land_sea_cube()
    write_geotiff_folder(tmp_path / "in", cube, dates_for(4), nodata=None)
    folder_reads.fail_at = 2
    with pytest.raises(RuntimeError, match="training interrupted"), pytest.warns(UserWarning):
        run(tmp_path, xy_tile_size=8, overlap=2)
    folder_reads.fail_at = None
    with pytest.warns(UserWarning) as record:
        run(tmp_path, xy_tile_size=8, overlap=2)
    read = np.isfinite(cube)
    read[:, :8, :8] = False  # chunk [0, 0, 0], staged by the first run, is not read again
    total, bands = shared_mask_text(read)
    (text,) = _loss_warnings(record)
    assert text.startswith(total) and bands in text, text
    assert text.endswith("(counted over the chunks read in this run, not the 1 staged chunks "
                         "taken over).")


# ---- staging and resume --------------------------------------------------------------------

def test_interrupted_run_resumes_only_the_missing_chunks(tmp_path, harness, capsys):
    h = harness(T=2, H=8, W=8, C=1)
    h.fail_at = 3
    with pytest.raises(RuntimeError, match="training interrupted"):
        run(tmp_path, xy_tile_size=4)
    staged = sorted(p.name for p in parts(tmp_path).glob("*.klvrc"))
    assert staged == ["t0000_y0000_x0000.klvrc", "t0000_y0000_x0001.klvrc"]
    assert not list(parts(tmp_path).glob("*.tmp"))
    assert h.source.closed >= 1
    h.calls.clear()
    h.jobs.clear()
    h.fail_at = None
    capsys.readouterr()
    out = run(tmp_path, xy_tile_size=4)
    assert h.trained == ["t0000_y0001_x0000", "t0000_y0001_x0001"]
    assert [cid for cid, _ in h.jobs] == [(0, 1, 0), (0, 1, 1)]
    text = capsys.readouterr().out
    size = len(blob_bytes("t0000_y0000_x0000.klvrc")) / 1048576
    assert f"[encode_tiled] chunk [0, 0, 0] skip existing ({size:.1f} MB)" in text
    assert "[encode_tiled] 4 chunks trained, " in text
    with Container.open(out) as c:
        assert len(c.manifest.chunks) == 4
    assert not parts(tmp_path).exists()


@pytest.mark.parametrize("damage", [
    lambda b: b[: len(b) // 2],
    lambda b: b"",
    lambda b: b"\xff\xff\xff\xff" + b[4:],
    lambda b: b + b"junk",
])
def test_damaged_staged_blob_is_trained_again(tmp_path, harness, damage):
    h = harness(T=2, H=4, W=8, C=1)
    h.fail_at = 2
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    blob = parts(tmp_path) / "t0000_y0000_x0000.klvrc"
    blob.write_bytes(damage(blob.read_bytes()))
    h.calls.clear()
    h.fail_at = None
    run(tmp_path, xy_tile_size=4)
    assert h.trained == ["t0000_y0000_x0000", "t0000_y0000_x0001"]


@pytest.mark.parametrize("change, field", [
    ({"overlap": 1}, "overlap"),
    ({"xy_tile_size": 2}, "xy_tile_size"),
    ({"t_tile_size": 1}, "t_tile_size"),
    ({"quantization_bit": 16}, "quantization_bit"),
    ({"save_residuals": True}, "save_residuals"),
    ({"residual_threshold": 0.01}, "residual_threshold"),
    ({"mask_mode": "static"}, "mask_mode"),
    ({"block_size": (2, 2)}, "block_size"),
    # chunks trained in log1p space read back wrong in a container that says otherwise
    ({"params_override": dict(FULL, use_log=True)}, "use_log"),
    ({"data_scale": 0.5}, "data_scale"),
    ({"valid_range": [0.0, 1.0]}, "valid_range"),
    ({"cords_norm_mode": 2}, "cords_norm_mode"),
    ({"global_start_date": datetime(2020, 1, 1)}, "frame_dates"),
])
def test_resume_from_another_runs_staging_is_refused(tmp_path, harness, change, field):
    h = harness(T=4, H=8, W=8, C=1)
    h.fail_at = 2
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    h.calls.clear()
    h.fail_at = None
    with pytest.raises(enc.StagingFolderError, match=f"another run .*[(; ]{field}: staged") as err:
        run(tmp_path, **dict({"xy_tile_size": 4}, **change))
    assert err.value.parts_dir == parts(tmp_path)
    assert isinstance(err.value, KLVRError) and isinstance(err.value, ValueError)
    assert not h.calls
    # without resume the folder's old blobs are dropped, never taken over later
    h.fail_at = 1
    with pytest.raises(RuntimeError):
        run(tmp_path, skip_existing=False, **dict({"xy_tile_size": 4}, **change))
    assert not list(parts(tmp_path).glob("*.klvrc"))


def test_a_record_of_an_older_run_is_refused_naming_what_it_lacks(tmp_path, harness):
    h = harness(T=4, H=8, W=8, C=1)
    h.fail_at = 2
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    record = parts(tmp_path) / enc.SIGNATURE_FILE
    old = json.loads(record.read_text())
    del old["use_log"], old["frame_dates"]
    record.write_text(json.dumps(old))
    h.calls.clear()
    h.fail_at = None
    with pytest.raises(enc.StagingFolderError) as err:
        run(tmp_path, xy_tile_size=4)
    assert "use_log: staged (not recorded), now False" in str(err.value)
    assert "frame_dates: staged (not recorded), now [" in str(err.value)
    assert not h.calls


_OTHER_RUN = ("was filled by another run (quantization_bit: staged 8, now 16); "
              + enc.StagingFolderError.ADVICE)
_UNREADABLE = "holds an unreadable run-signature.json"


def _refused_flock(fd, operation):
    raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))


# A run that fails before its first chunk is staged (a wrong setting) leaves its record alone
# in the folder; the corrected run, holding the folder, takes it over. Blobs of other settings
# refuse it. Where the file system keeps no locks, a run at work before its first blob cannot
# be told from one that failed there: its record refuses the folder, blobs or not.
@pytest.mark.filterwarnings("ignore:.* is written without a lock")
@pytest.mark.parametrize("locks", [True, False], ids=["locks", "no-locks"])
@pytest.mark.parametrize("n_staged, record, held, unlocked", [
    (0, None, None, _OTHER_RUN),
    (0, "{not json", None, _UNREADABLE),
    (1, None, _OTHER_RUN, _OTHER_RUN),
    (1, "{not json", _UNREADABLE, _UNREADABLE),
], ids=["record", "unreadable-record", "blob", "blob-unreadable-record"])
def test_only_a_folder_holding_staged_blobs_is_refused_to_other_settings(
        tmp_path, harness, monkeypatch, locks, n_staged, record, held, unlocked):
    h = harness(T=4, H=8, W=8, C=1)
    h.fail_at = n_staged + 1
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    if not locks:
        monkeypatch.setattr(fcntl, "flock", _refused_flock)
    refusal = held if locks else unlocked
    sig = parts(tmp_path) / enc.SIGNATURE_FILE
    if record is not None:
        sig.write_text(record)
    before = sorted((p.name, p.read_bytes()) for p in parts(tmp_path).iterdir())
    assert len(before) == n_staged + 1
    h.calls.clear()
    other = dict(xy_tile_size=4, quantization_bit=16)
    if refusal:
        with pytest.raises(enc.StagingFolderError) as err:
            run(tmp_path, **other)
        assert str(err.value).startswith(f"staging folder {str(parts(tmp_path))!r} {refusal}")
        assert not h.calls
        assert sorted((p.name, p.read_bytes()) for p in parts(tmp_path).iterdir()) == before
        return
    h.fail_at = 2
    with pytest.raises(RuntimeError):
        run(tmp_path, **other)
    # the folder records the run that took it over: its own resume takes its blob over
    assert json.loads(sig.read_text())["quantization_bit"] == 16
    h.calls.clear()
    h.fail_at = None
    run(tmp_path, **other)
    assert h.trained == ["t0000_y0000_x0001", "t0000_y0001_x0000", "t0000_y0001_x0001"]


# In a process of its own: the encode of `run` in the folder argv[1], which prints its
# marker in its second chunk's training (the first chunk staged) and waits there until killed.
_KILLED_IN_SECOND_CHUNK = """
import sys
from pathlib import Path

import pytest

from encode_fakes import MODEL, FakeSource, Harness
import klvrkit.tiled.encoder as enc

tmp_path = Path(sys.argv[1])
h = Harness(pytest.MonkeyPatch(), FakeSource(T=2, H=8, W=8, C=1))
train = h._train


def training(*args, **kwargs):
    if len(h.calls) == 1:
        print("training its second chunk", flush=True)
        sys.stdin.read()
    return train(*args, **kwargs)


enc._train_chunk = training
enc.encode_tiled(tmp_path / "in", tmp_path / "out" / "cube.klvr", xy_tile_size=4,
                 params_override=dict(MODEL), bake_preview=False)
"""


def test_an_encode_killed_meanwhile_leaves_its_folder_to_the_next(tmp_path, harness):
    h = harness(T=2, H=8, W=8, C=1)
    child = subprocess.Popen([sys.executable, "-c", _KILLED_IN_SECOND_CHUNK, str(tmp_path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=child_env(*sys.path))
    try:
        lines = iter(child.stdout.readline, "")
        assert "training its second chunk\n" in lines, "the encode ended"
        with pytest.raises(enc.StagingFolderError, match="is in use by a running encode"):
            run(tmp_path, xy_tile_size=4)
    finally:
        child.kill()
        child.wait()
        child.stdin.close()
        child.stdout.close()
    # its lock went with it: the next run resumes its staged chunk
    run(tmp_path, xy_tile_size=4)
    assert h.trained == ["t0000_y0000_x0001", "t0000_y0001_x0000", "t0000_y0001_x0001"]


def test_the_folder_held_is_the_one_at_the_staging_path(tmp_path, harness, monkeypatch):
    # an encode that ends removes its lock file as this one opens it, and a third makes it
    # anew: the lock goes to the new file, not to the removed one
    harness(T=2, H=8, W=8, C=1)
    real_flock, replaced, taken_at_once = fcntl.flock, [], []
    lock = enc.lock_path(parts(tmp_path))

    def flock(fd, operation):
        if not replaced and os.path.samestat(os.fstat(fd), os.stat(lock)):
            replaced.append(lock)
            lock.unlink()
            lock.write_bytes(b"")
        return real_flock(fd, operation)

    stage = enc._stage

    def staging(run, *args):
        taken_at_once.append(lock_taken_at_once(lock))
        return stage(run, *args)

    monkeypatch.setattr(fcntl, "flock", flock)
    monkeypatch.setattr(enc, "_stage", staging)
    run(tmp_path, xy_tile_size=4)
    assert replaced and taken_at_once == [False] and not lock.exists()


def test_a_lock_file_that_cannot_be_made_ends_the_encode_with_the_error(tmp_path, harness,
                                                                        monkeypatch):
    # as in an output folder the process may only read
    h = harness(T=2, H=8, W=8, C=1)
    real, opened = tempfiles.LockDescriptor, []

    def descriptor(path, flags, *args):
        opened.append(path)
        assert len(opened) < 10, "opened again and again"
        if flags & os.O_CREAT:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fsdecode(path))
        return real(path, flags, *args)
    monkeypatch.setattr(tempfiles, "LockDescriptor", descriptor)
    with pytest.raises(PermissionError) as err:
        run(tmp_path, xy_tile_size=4)
    assert err.value.filename == str(enc.lock_path(parts(tmp_path))) and not h.calls


# A Ctrl-C wherever a signal's handler can run: one in the temporary files' code anywhere in an
# encode (taking the staging folder's lock, writing the record and the container), or a second
# one anywhere in the encoder's and the temporary files' code as an encode stopped in its second
# chunk's training unwinds. The encode ended, so the next one of that output, in the same
# process, finds the folder free and finishes the container.
@pytest.mark.parametrize("stopped_first", [False, True], ids=["once-anywhere", "unwinding"])
def test_an_interrupted_encode_leaves_its_folder_to_the_next(tmp_path, harness, stopped_first):
    h = harness(T=2, H=8, W=8, C=1)
    files = {tempfiles.__file__} | ({enc.__file__} if stopped_first else set())
    train, outputs = h._train, iter(range(10000))

    def encode_interrupted(n):
        out = tmp_path / f"out{next(outputs)}" / "cube.klvr"
        at = InterruptAt(n, files)

        def training(*args, **kwargs):
            if stopped_first and len(h.calls) == 1:
                h.calls.append(None)
                at.arm()
                raise KeyboardInterrupt  # the first Ctrl-C
            return train(*args, **kwargs)

        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(enc, "_train_chunk", training)
            if not stopped_first:
                at.__enter__()
            try:
                enc.encode_tiled(tmp_path / "in", out, xy_tile_size=4, params_override=FULL,
                                 bake_preview=False)
            except KeyboardInterrupt:
                pass
            finally:
                at.__exit__()
        return out, at

    _, counted = encode_interrupted(0)
    assert counted.places > 0
    for n in range(1, counted.places + 1):
        h.calls.clear()
        out, at = encode_interrupted(n)
        assert at.where is not None, n
        h.calls.clear()
        enc.encode_tiled(tmp_path / "in", out, xy_tile_size=4, params_override=FULL,
                         bake_preview=False)
        with Container.open(out) as c:
            assert len(c.manifest.chunks) == 4, f"after an interrupt {at.where}"
        if stopped_first:
            assert h.trained == ["t0000_y0000_x0001", "t0000_y0001_x0000",
                                 "t0000_y0001_x0001"], f"after an interrupt {at.where}"
        assert sorted(os.listdir(out.parent)) == ["cube.klvr"], f"after an interrupt {at.where}"


@pytest.mark.parametrize("change", [
    {},
    {"params_override": dict(FULL, xy_hash_size=12)},
    {"params_override": dict(FULL, temporal_mode="latent", t1d_n_levels=2)},
    {"params_override": dict(FULL, epochs=7, lr=0.5)},
    {"params_override": dict(FULL, batch_size=64, train_loss_type="MSE_RRMSE")},
    {"params_override": dict(FULL, band_names=["red"])},
    {"gpu_mem_gb": 2.0},
], ids=["same", "model", "latent", "epochs-lr", "options", "band_names", "gpu_mem_gb"])
def test_a_resume_takes_the_staged_blobs_over(tmp_path, harness, change):
    # a staged blob's existence decides: one of other model or training settings is valid,
    # only trained differently
    h = harness(T=4, H=8, W=8, C=1)
    settings = dict(xy_tile_size=4, residual_threshold=float("nan"), block_size=(1, 1),
                    params_override=dict(FULL, lr=np.float32(0.5)))
    h.fail_at = 3
    with pytest.raises(RuntimeError):
        run(tmp_path, **settings)
    h.calls.clear()
    h.fail_at = None
    run(tmp_path, **dict(settings, **change))
    assert h.trained == ["t0000_y0001_x0000", "t0000_y0001_x0001"]


def test_other_input_shape_refuses_resume(tmp_path, harness):
    h = harness(T=4, H=8, W=8, C=1)
    h.fail_at = 2
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    h.source = type(h.source)(T=5, H=8, W=8, C=1)
    h.fail_at = None
    with pytest.raises(ValueError, match="shape: staged"):
        run(tmp_path, xy_tile_size=4)


def test_skip_existing_false_retrains_staged_chunks(tmp_path, harness, capsys):
    h = harness(T=2, H=8, W=8, C=1)
    h.fail_at = 2
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    h.calls.clear()
    h.fail_at = None
    run(tmp_path, xy_tile_size=4, skip_existing=None)
    assert len(h.calls) == 4
    assert "skip existing" not in capsys.readouterr().out


def test_only_tiles_keeps_the_blobs_of_other_cells(tmp_path, harness):
    h = harness(T=2, H=8, W=8, C=1)
    h.fail_at = 3
    with pytest.raises(RuntimeError):
        run(tmp_path, xy_tile_size=4)
    h.calls.clear()
    h.fail_at = None
    out = run(tmp_path, xy_tile_size=4, only_tiles=[[1, 0], (1, 0)])
    assert h.trained == ["t0000_y0001_x0000"]
    # it opens as a cube whose other cells are NoData (their windows decode no chunk)
    with klvrkit.open(out, mode="native_cpu") as ds:
        assert [e.id for e in ds.manifest.chunks] == [[0, 1, 0]]
        assert ds.shape == (2, 8, 8, 1)
        for window in [(0, 0, 4, 8), (4, 4, 4, 4)]:
            assert np.isnan(ds.read(t=1, window=window)).all()
    left = sorted(p.name for p in parts(tmp_path).glob("*.klvrc"))
    assert left == ["t0000_y0000_x0000.klvrc", "t0000_y0000_x0001.klvrc"]
    h.calls.clear()
    out = run(tmp_path, xy_tile_size=4)
    assert h.trained == ["t0000_y0001_x0000", "t0000_y0001_x0001"]
    assert not parts(tmp_path).exists()
    with klvrkit.open(out, mode="native_cpu") as ds:
        assert [e.id for e in ds.manifest.chunks] == [[0, 0, 0], [0, 0, 1], [0, 1, 0],
                                                      [0, 1, 1]]


def test_empty_selection_writes_an_empty_container(tmp_path, harness, capsys):
    h = harness(T=2, H=8, W=8, C=1)
    out = run(tmp_path, xy_tile_size=4, only_tiles=[], bake_preview=True)
    assert not h.calls
    text = capsys.readouterr().out
    assert "[encode_tiled] 0 chunks trained, 0.0 MB, " in text and "overview" not in text
    with Container.open(out) as c:
        assert c.manifest.chunks == [] and c.manifest.chunk_grid["x"].n == 2
    assert not parts(tmp_path).exists()
    with klvrkit.open(out, mode="native_cpu") as ds:
        assert ds.shape == (2, 8, 8, 1)
        assert np.isnan(ds.read(t=0)).all() and np.isnan(ds.series((7, 7))).all()


def test_a_blob_staged_meanwhile_for_a_cell_to_train_is_trained_over(tmp_path, harness,
                                                                      monkeypatch):
    # the resume is decided once, before anything trains: a cell given a read job trains
    h = harness(T=2, H=8, W=8, C=1)
    real = h._train

    def train_and_plant(*args, **kwargs):
        size = real(*args, **kwargs)
        if len(h.calls) == 1:
            (parts(tmp_path) / "t0000_y0001_x0000.klvrc").write_bytes(blob_bytes("planted"))
        return size

    monkeypatch.setattr(enc, "_train_chunk", train_and_plant)
    out = run(tmp_path, xy_tile_size=4)
    assert h.trained == ["t0000_y0000_x0000", "t0000_y0000_x0001", "t0000_y0001_x0000",
                         "t0000_y0001_x0001"]
    with Container.open(out) as c:
        member = c.read_chunk("chunks/t0000_y0001_x0000.klvrc")
    assert member == blob_bytes("t0000_y0001_x0000.klvrc")

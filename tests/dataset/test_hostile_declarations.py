"""Containers that declare what their chunks do not hold: a band count far beyond the chunks'
models, chunk metadata with fields missing or of a kind loading cannot use, a null time stamp.
Each is a `ValueError` naming the field, raised at open or at the chunk's first read, before
anything is sized by the declaration."""

import copy
import dataclasses
import json
import struct
import subprocess
import sys

import numpy as np
import pytest

import klvrkit
from childenv import child_env
from klvrkit.format import Container, write_container
from klvrkit.reader.reader import KLVRReader
from tiled_cases import pixel_centres

pytest.importorskip("klvrkit._native")


def rewrite(src, dst, *, edit_meta=None, edit_chunk=None, chunks=1):
    """A copy of container `src` with its meta changed by `edit_meta(meta)` and the metadata
    object of its first `chunks` chunks by `edit_chunk(doc)`."""
    with Container.open(src) as c:
        meta, manifest = c.meta, c.manifest
        blobs = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    if edit_meta is not None:
        edit_meta(meta)
    for i in range(chunks if edit_chunk is not None else 0):
        name, blob = blobs[i]
        (n,) = struct.unpack_from("<I", blob)
        doc = json.loads(blob[4:4 + n])
        edit_chunk(doc)
        text = json.dumps(doc).encode()
        blobs[i] = (name, struct.pack("<I", len(text)) + text + blob[4 + n:])
        manifest.chunks[i].size_bytes = len(blobs[i][1])
    write_container(dst, meta, manifest, blobs)
    return str(dst)


def _no_band_count(doc):
    del doc["model_config"]["n_bands"]


# what the chunks' models say -> why 4,294,967,295 bands are refused
@pytest.mark.parametrize("edit_chunk, text", [
    (None, "declares 4294967295 bands but the model of its chunk "
           "'chunks/t0000_y0000_x0000.klvrc' gives 2"),
    (_no_band_count, "declares 4294967295 bands, but no chunk's model states its band count "
                     "and it lists 2 band records"),
], ids=["stated", "unstated"])
def test_a_band_count_beyond_the_chunks_is_refused_before_anything_is_sized(
        tiled_2x2, tmp_path, edit_chunk, text):
    path = rewrite(tiled_2x2.path, tmp_path / "bands.klvr", edit_chunk=edit_chunk, chunks=4,
                   edit_meta=lambda meta: meta.shape.__setitem__(3, 4294967295))
    # in a child whose address space is capped 512 MiB above what it uses once loaded: one
    # band name per declared band would take all memory
    code = f"""
import resource, klvrkit
from klvrkit.dataset.dataset import KLVRDataset
used = int(next(line.split()[1] for line in open("/proc/self/status")
                if line.startswith("VmSize:"))) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
try:
    klvrkit.open({path!r}, mode="native_cpu")
except BaseException as e:
    print(type(e).__name__, e)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=child_env(), timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("ValueError "), out.stdout
    assert text in out.stdout


@pytest.mark.parametrize("bands, text", [
    (1, "declares 1 bands but the model of its chunk 'chunks/t0000_y0000_x0000.klvrc' gives 2"),
    (3, "declares 3 bands but the model of its chunk 'chunks/t0000_y0000_x0000.klvrc' gives 2"),
])
def test_a_band_count_the_chunks_do_not_give_is_refused_at_open(tiled_2x2, tmp_path, bands,
                                                                 text):
    path = rewrite(tiled_2x2.path, tmp_path / "bands.klvr",
                   edit_meta=lambda meta: meta.shape.__setitem__(3, bands))
    with pytest.raises(ValueError, match="declares") as info:
        klvrkit.open(path, mode="native_cpu")
    assert text in str(info.value)


def _set(key, value):
    return lambda doc: doc.__setitem__(key, value)


def _set_quant(key, value):
    return lambda doc: doc["quantization_info"].__setitem__(key, value)


def _sizes(value):
    return lambda doc: doc["quantization_info"]["sizes"].__setitem__(0, value)


def _model(key, value):
    return lambda doc: doc["model_config"].__setitem__(key, value)


# chunk metadata edit -> the field the error must name
HOSTILE_CHUNK_META = {
    "sizes_minus_inf": (_sizes(float("-inf")), "quantization_info.sizes[0] -inf is not a count"),
    "sizes_text": (_sizes("many"), "quantization_info.sizes[0] 'many' is not a count"),
    "sizes_null": (_sizes(None), "quantization_info.sizes[0] None is not a count"),
    "sizes_missing": (lambda doc: doc["quantization_info"].pop("sizes"),
                      "quantization_info has no 'sizes', which mode"),
    "scales_object": (lambda doc: doc["quantization_info"]["scales"].__setitem__(0, {}),
                      "quantization_info.scales[0] {} is not a number"),
    "decoder_size_infinite": (_set_quant("decoder_size", float("inf")),
                              "quantization_info.decoder_size inf is not an integer"),
    "quantization_info_number": (_set("quantization_info", 0.5),
                                 "quantization_info must be a JSON object, got 0.5"),
    "quantization_info_null": (_set("quantization_info", None),
                               "quantization_info must be a JSON object, got None"),
    "mode_missing": (lambda doc: doc["quantization_info"].pop("mode"),
                     "quantization_info has no 'mode'"),
    "model_config_missing": (lambda doc: doc.pop("model_config"), "has no 'model_config'"),
    "model_config_list": (_set("model_config", [1, 2]), "model_config [1, 2] is not a map"),
    "n_bands_text": (_model("n_bands", "two"),
                     "model_config.n_bands 'two' is not a count of at least 1"),
    "n_bands_zero": (_model("n_bands", 0), "model_config.n_bands 0 is not a count of at least 1"),
    "train_data_range_missing": (lambda doc: doc.pop("train_data_range"),
                                 "has no 'train_data_range'"),
    "train_data_range_numbers": (_set("train_data_range", [1, 2]), "train_data_range [1, 2]"),
    "train_time_range_text": (_set("train_time_range", "2020"),
                              "train_time_range must be a JSON object"),
    "train_time_range_short": (_set("train_time_range", {"start": "2020-01-01"}),
                               "train_time_range has no 'end'"),
    "residual_info_count_text": (lambda doc: doc["residual_info"].__setitem__(
        "outlier_count", "some"), "residual_info.outlier_count 'some' is not an integer"),
    "residual_threshold_null": (lambda doc: doc["residual_info"].__setitem__("threshold", None),
                                "residual_info.threshold None is not a number"),
    "n_frames_text": (_set("train_time_range", {"start": "a", "end": "b", "n_frames": "x"}),
                      "train_time_range.n_frames 'x' is not an integer"),
}


# the reader alone leaves a band count to its decoder, which refuses it
READER_LOAD_TEXT = {"n_bands_text": "model configuration 'n_bands' is \"two\"",
                    "n_bands_zero": "model configuration 'n_bands' is 0"}


def _first_chunk_reads(ds):
    return [lambda: ds.read(t=0), lambda: ds.series((0, 0)),
            lambda: ds.query(points=pixel_centres([0], [0]), time=0),
            lambda: ds.prefetch(bbox=(-1e9, -1e9, 1e9, 1e9))]


@pytest.mark.parametrize("case", HOSTILE_CHUNK_META)
def test_hostile_chunk_metadata_is_a_value_error_naming_the_field(tiled_2x2, tmp_path, case):
    edit, text = HOSTILE_CHUNK_META[case]
    path = rewrite(tiled_2x2.path, tmp_path / "hostile.klvr", edit_chunk=edit)
    with klvrkit.open(path, mode="native_cpu") as ds:
        for read in _first_chunk_reads(ds):
            with pytest.raises(ValueError) as info:
                read()
            assert "chunk metadata " + text in str(info.value)
        # the other chunks answer
        assert np.isfinite(ds.read(t=0, window=(8, 7, 4, 3))).any()
    with pytest.raises(ValueError) as info:
        KLVRReader("native_cpu").load(path)
    assert READER_LOAD_TEXT.get(case, "chunk metadata " + text) in str(info.value)


@pytest.mark.parametrize("stamp", [None, "someday", 7.5e300, {"t": 1}])
def test_a_time_stamp_that_is_no_date_is_refused_at_open_naming_it(tiled_2x2, tmp_path, stamp):
    path = rewrite(tiled_2x2.path, tmp_path / "stamps.klvr",
                   edit_meta=lambda meta: meta.time.values.__setitem__(2, stamp))
    with pytest.raises(ValueError, match="cannot read its time axis") as info:
        klvrkit.open(path, mode="native_cpu")
    if stamp is None:
        assert "time.values[2] is null, not a date-time" in str(info.value)


def _set_transform(**coefficients):
    return lambda meta: setattr(meta, "transform",
                                dataclasses.replace(meta.transform, **coefficients))


# meta edit -> the field the error must name
HOSTILE_COUNTS = {
    "five_stamps_for_four_frames": (lambda meta: meta.time.values.append("2021-01-01T00:00:00Z"),
                                    "time.values holds 5 time stamps for its 4 frames"),
    "three_band_records_for_two_bands": (
        lambda meta: meta.bands.append(copy.deepcopy(meta.bands[0])),
        "bands lists 3 band records for its 2 bands"),
    "pixel_width_1e308": (_set_transform(a=1e308), "transform [1e+308, 0.0, 500000.0"),
    "origin_infinite": (_set_transform(f=float("inf")), "transform [30.0, 0.0, 500000.0, 0.0, "
                                                        "-30.0, inf]"),
}


@pytest.mark.parametrize("case", HOSTILE_COUNTS)
def test_counts_and_a_transform_the_image_does_not_fit_are_refused_at_open(tiled_2x2, tmp_path,
                                                                           case):
    edit, text = HOSTILE_COUNTS[case]
    path = rewrite(tiled_2x2.path, tmp_path / "counts.klvr", edit_meta=edit)
    with pytest.raises(ValueError) as info:
        klvrkit.open(path, mode="native_cpu")
    assert text in str(info.value)


def test_a_container_without_time_stamps_spaces_its_frames_evenly(tiled_2x2, tmp_path):
    from klvrkit.interop import dataset_to_xarray

    path = rewrite(tiled_2x2.path, tmp_path / "unstamped.klvr",
                   edit_meta=lambda meta: setattr(meta.time, "values", []))
    with klvrkit.open(path, mode="native_cpu") as ds:
        assert ds.timestamps == []
        frames = np.stack([ds.read(t) for t in range(ds.n_timestamps)])
        np.testing.assert_array_equal(ds.query(points=pixel_centres([2], [3]),
                                               time=[1 / 3, 1.0], interpolate=True)[0],
                                      frames[[1, 3], 2, 3])
        # no frame has a time stamp to label it with
        with pytest.raises(IndexError):
            dataset_to_xarray(ds, [3, 0])

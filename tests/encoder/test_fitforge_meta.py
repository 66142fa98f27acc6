"""What a trained compressor writes about itself: the date rule, the chunk metadata record, the
container's outer metadata and the assembly of one chunk's pieces."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

from fitforge_state import StandInNetwork, prepared_compressor
from klvrkit.encoder import _fitsave
from klvrkit.format.affine import Affine
from klvrkit.format.blobcodec import ResidualInfo


def bare():
    enc = prepared_compressor(np.zeros((2, 2, 3, 1)))
    enc.meta_info = {}
    enc.config = {"type": "Loomfield", "block_size": [1, 1]}
    return enc


QUANT = {"mode": "float16"}


@pytest.mark.parametrize("value, text", [
    ("2021-06-01 00:00:00", "2021-06-01T00:00:00Z"),
    ("2021-06-01T00:00:00", "2021-06-01T00:00:00Z"),
    ("2021-06-01T00:00:00Z", "2021-06-01T00:00:00Z"),
    ("2021-06-01 00:00:00+02:00", "2021-06-01T00:00:00+02:00"),
    ("2021-06-01T08:30:00-05:00", "2021-06-01T08:30:00-05:00"),
    ("2021-06-01", "2021-06-01Z"),
    ("2021-06-01 10:00 t", "2021-06-01T10:00 tZ"),
    (dt.datetime(2021, 6, 1, 0, 0, 0, 250000), "2021-06-01T00:00:00.250000Z"),
    (dt.datetime(2021, 6, 1, tzinfo=dt.timezone.utc), "2021-06-01T00:00:00+00:00"),
    (dt.date(2020, 1, 1), "2020-01-01Z"),
    (np.datetime64("2020-01-01T10:00:00"), "2020-01-01T10:00:00Z"),
])
def test_date_rule(value, text):
    assert _fitsave.isoize(value) == text


# --- chunk metadata -------------------------------------------------------------------------

@pytest.mark.parametrize("start, end, timestamps, window", [
    ("2021-06-01", None, ["a", "b"], None),
    (None, "2021-06-30", ["a", "b"], None),
    ("", "2021-06-30", ["a"], None),
    ("2021-06-01", "2021-06-01T08:30:00-05:00", None,
     {"start": "2021-06-01Z", "end": "2021-06-01T08:30:00-05:00", "n_frames": 0}),
    (dt.datetime(2020, 1, 1), dt.datetime(2020, 12, 31, 12), ["a", "b", "c"],
     {"start": "2020-01-01T00:00:00Z", "end": "2020-12-31T12:00:00Z", "n_frames": 3}),
])
def test_training_window_only_from_both_dates(start, end, timestamps, window):
    enc = bare()
    enc.global_start_date, enc.global_end_date = start, end
    if timestamps is not None:
        enc.meta_info["timestamps"] = timestamps
    cm = enc._build_chunk_meta(QUANT, has_residuals=False, residual_info_dict=None)
    assert (cm.train_time_range and cm.train_time_range.to_dict()) == (window or None)


@pytest.mark.parametrize("meta, expected", [
    ({}, [[0.0, 1.0]]),
    ({"n_bands": 0}, []),
    ({"n_bands": 3, "data_range": [0, 10000]}, [[0, 10000]] * 3),
    ({"n_bands": 5, "data_range": [[0, 1], [2, 3]]}, [[0, 1], [2, 3]]),
    ({"n_bands": 1, "data_range": [[0, 1], [2, 3], [4, 5]]}, [[0, 1], [2, 3], [4, 5]]),
])
def test_training_value_range(meta, expected):
    enc = bare()
    enc.meta_info = meta
    cm = enc._build_chunk_meta(QUANT, has_residuals=False, residual_info_dict=None)
    assert cm.train_data_range == expected
    if len(expected) > 1:
        cm.train_data_range[0].append(99)
        assert cm.train_data_range[1] == expected[1]
        assert "99" not in str(meta["data_range"])


def test_chunk_metadata_fields_and_extras():
    enc = bare()
    enc.meta_info = {"norm_mode": 0, "local_xyz_params": None,
                     "local_planar_params": {"x0": 1.0}, "pixel_norm_params": {"h": 2}}
    cm = enc._build_chunk_meta({"mode": "int8_per_tensor_f16dec", "scales": [2.0], "sizes": [4],
                                "components": ["spatial"], "decoder_size": 3,
                                "decoder_name": "decoder"},
                               has_residuals=1, residual_info_dict={})
    assert cm.has_residuals is True
    assert cm.residual_info == ResidualInfo()
    assert cm.extras == {"norm_mode": 0, "local_planar_params": {"x0": 1.0}}
    assert cm.quantization_info.sizes == [4] and cm.quantization_info.decoder_size == 3
    assert cm.model_config == enc.config and cm.model_config is not enc.config


def test_records_share_nothing_with_each_other_or_the_compressor():
    enc = bare()
    enc.meta_info["norm_mode"] = 3
    one = enc._build_chunk_meta(QUANT, has_residuals=False, residual_info_dict=None)
    two = enc._build_chunk_meta(QUANT, has_residuals=False, residual_info_dict=None)
    one.extras["quality_metrics"] = {"x": 1}
    one.model_config["extra"] = 1
    assert "quality_metrics" not in two.extras and "quality_metrics" not in enc.meta_info
    assert "extra" not in enc.config and "extra" not in two.model_config


# --- outer metadata -------------------------------------------------------------------------

def test_outer_metadata_of_an_empty_record():
    enc = bare()
    meta = enc._build_outer_meta((0, 5, 5, 3))
    assert (meta.shape, meta.axes) == ([0, 5, 5, 3], ["time", "y", "x", "band"])
    assert [(b.name, b.scale_factor, b.add_offset, b.valid_range) for b in meta.bands] == [
        ("B1", 1.0, 0.0, None), ("B2", 1.0, 0.0, None), ("B3", 1.0, 0.0, None)]
    assert (meta.dtype, meta.pixel_anchor, meta.use_log) == ("uint8", "upper_left", False)
    assert meta.crs is None and meta.transform is None and meta.time is None
    assert meta.missing_fill is None


@pytest.mark.parametrize("meta, n, check", [
    ({"scale_factor": 0.0001}, 4, lambda m: [b.scale_factor for b in m.bands] == [0.0001] * 4),
    ({"scale_factor": [0.1, 0.2]}, 3, lambda m: [b.scale_factor for b in m.bands] == [0.1, 0.2, 1.0]),
    ({"add_offset": (5, 6)}, 2, lambda m: [b.add_offset for b in m.bands] == [5.0, 6.0]),
    ({"data_range": [0, 10000]}, 3, lambda m: [b.valid_range for b in m.bands] == [[0, 10000]] * 3
     and m.bands[0].valid_range is not m.bands[1].valid_range),
    ({"data_range": [[0, 1], [0, 2]]}, 2, lambda m: [b.valid_range for b in m.bands] == [[0, 1], [0, 2]]),
    ({"data_range": [0, 1]}, 1, lambda m: m.bands[0].valid_range == [0, 1]),
    ({"band_names": []}, 2, lambda m: [b.name for b in m.bands] == ["B1", "B2"]),
    ({"band_names": ["red", 7]}, 2, lambda m: [b.name for b in m.bands] == ["red", "7"]),
    ({"bands": [{"name": "a"}, {"name": "b", "scale_factor": 2}], "band_names": ["x"] * 6,
      "scale_factor": 9}, 6, lambda m: [(b.name, b.scale_factor) for b in m.bands] == [
        ("a", 1.0), ("b", 2.0)]),
    ({"bands": ({"name": "a"},)}, 2, lambda m: [b.name for b in m.bands] == ["B1", "B2"]),
    ({"transform": []}, 1, lambda m: m.transform is None),
    ({"transform": "north up"}, 1, lambda m: m.transform is None),
    ({"transform": [30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0]}, 1,
     lambda m: m.transform == Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4000000.0)),
    ({"crs": ""}, 1, lambda m: m.crs is None),
    ({"crs": "EPSG:4326", "use_log": 1, "dtype": np.dtype("float32"), "pixel_anchor": "center",
      "missing_fill": -9999}, 1,
     lambda m: (m.crs, m.use_log, m.dtype, m.pixel_anchor, m.missing_fill) == (
        "EPSG:4326", True, "float32", "center", -9999)),
])
def test_outer_metadata_fields(meta, n, check):
    enc = bare()
    enc.meta_info = meta
    assert check(enc._build_outer_meta([2, 3, 4, n]))


def test_outer_time_axis():
    enc = bare()
    enc.meta_info = {"timestamps": ["2020-01-01 10:00:00", dt.date(2020, 1, 2)],
                     "calendar": "proleptic_gregorian"}
    enc.global_start_date, enc.global_end_date = "", dt.datetime(2020, 2, 1)
    time = enc._build_outer_meta([2, 1, 1, 1]).time
    assert time.values == ["2020-01-01T10:00:00Z", "2020-01-02Z"]
    assert (time.calendar, time.global_start, time.global_end) == (
        "proleptic_gregorian", None, "2020-02-01T00:00:00Z")
    enc.meta_info["timestamps"] = []
    assert enc._build_outer_meta([0, 1, 1, 1]).time is None


@pytest.mark.parametrize("shape, meta, error", [
    ([1, 2, 3], {}, ValueError),
    ([1, 2, 3, 4, 5], {}, ValueError),
    ([1, 2, 3, "x"], {}, ValueError),
    ([1, 2, 3, 3], {"band_names": ["red", "nir"]}, IndexError),
    ([1, 2, 3, 3], {"data_range": [[0, 1], [0, 1]]}, IndexError),
])
def test_outer_metadata_refusals(shape, meta, error):
    enc = bare()
    enc.meta_info = meta
    with pytest.raises(error):
        enc._build_outer_meta(shape)


def test_outer_shape_kept_as_given():
    shape = [np.int64(2), 3, 4, np.int32(1)]
    assert bare()._build_outer_meta(shape).shape == shape


# --- assembly -------------------------------------------------------------------------------

class Assembly:
    """A compressor whose byte builders and metrics passes are stand-ins that record calls."""

    def __init__(self, meta_info, *, base=None, resid=None, sampled=None, outliers=3,
                 config_params=None):
        enc = bare()
        enc.meta_info = meta_info
        enc.model = StandInNetwork(1)
        if config_params is not None:
            enc.model.config_params = config_params
        self.enc, self.calls = enc, []

        def weights(quantization_bit):
            self.calls.append(("weights", quantization_bit))
            return b"W", {"mode": "float16"}

        def mask(mask_mode, N, H, W):
            self.calls.append(("mask", mask_mode, N, H, W))
            return b"M"

        def residuals(T_, H_, W_, C_, *, residual_threshold, residual_dtype):
            self.calls.append(("residuals", T_, H_, W_, C_, residual_threshold, residual_dtype))
            enc._quality_metrics_base, enc._quality_metrics_resid = base, resid
            return b"R", {"outlier_count": outliers}

        def sampled_metrics():
            self.calls.append(("sampled",))
            return sampled

        enc._build_weights_bytes = weights
        enc._build_mask_bytes = mask
        enc._build_residual_bytes = residuals
        enc.compute_quality_metrics = sampled_metrics

    def build(self, **kw):
        return self.enc._build_v09_artifacts(**kw)


def test_assembly_without_residuals(capsys):
    asm = Assembly({"timestamps": ["a", "b"], "height": 3, "width": 4, "n_bands": 2},
                   sampled={"source": "sampled(2f)"})
    art = asm.build(quantization_bit=8, mask_mode="static")
    assert list(art) == ["meta", "chunk_meta_std", "chunk_meta_rect", "weights_bytes",
                         "mask_bytes", "residual_bytes", "residual_outliers"]
    assert asm.calls == [("weights", 8), ("mask", "static", 2, 3, 4), ("sampled",)]
    assert (art["weights_bytes"], art["mask_bytes"], art["residual_bytes"]) == (b"W", b"M", b"")
    assert art["chunk_meta_rect"] is None and art["residual_outliers"] == 0
    assert art["chunk_meta_std"].extras["quality_metrics"] == {"source": "sampled(2f)"}
    assert art["meta"].shape == [2, 3, 4, 2]
    assert capsys.readouterr().out == "Packaging KLVR assets...\n"


def test_assembly_with_residuals_uses_the_pixel_shape():
    base, resid = {"source": "model"}, {"source": "residual"}
    asm = Assembly({"original_shape": [12, 100, 80, 3], "timestamps": ["a"] * 12, "height": 50,
                    "width": 40, "n_bands": 3}, base=base, resid=resid)
    art = asm.build(quantization_bit=16, mask_mode="dynamic", save_residuals=True,
                    residual_threshold=[1, 2, 3], residual_dtype="int8")
    assert asm.calls == [("weights", 16), ("mask", "dynamic", 12, 100, 80),
                         ("residuals", 12, 100, 80, 3, [1, 2, 3], "int8")]
    std, rect = art["chunk_meta_std"], art["chunk_meta_rect"]
    assert (std.has_residuals, std.residual_info) == (False, None)
    assert rect.has_residuals is True and rect.residual_info.outlier_count == 3
    assert std.extras["quality_metrics"] is base
    assert rect.extras["quality_metrics"] is resid
    assert rect.extras["quality_metrics_pre_residual"] is base
    assert art["residual_outliers"] == 3 and art["residual_bytes"] == b"R"
    assert art["meta"].shape == [12, 100, 80, 3]


@pytest.mark.parametrize("base, resid, std_keys, rect_keys", [
    (None, None, [], []),
    ({"s": "model"}, None, ["quality_metrics"], []),
    (None, {"s": "residual"}, [], ["quality_metrics"]),
])
def test_assembly_stores_only_records_that_exist(base, resid, std_keys, rect_keys):
    asm = Assembly({"timestamps": ["a"], "height": 1, "width": 1, "n_bands": 1}, base=base,
                   resid=resid, outliers=0)
    art = asm.build(quantization_bit=0, mask_mode="no", save_residuals=True)
    assert [k for k in art["chunk_meta_std"].extras if k.startswith("quality")] == std_keys
    assert [k for k in art["chunk_meta_rect"].extras if k.startswith("quality")] == rect_keys
    assert art["residual_outliers"] == 0


def test_assembly_completes_the_configuration():
    asm = Assembly({}, config_params={"n_bands": 4, "block_size": [2, 2], "decoder_hidden": 16})
    asm.enc.config = {"type": "Loomfield", "n_bands": 1}
    art = asm.build(quantization_bit=16, mask_mode="static")
    assert asm.enc.config == {"type": "Loomfield", "n_bands": 4, "block_size": [2, 2],
                              "decoder_hidden": 16}
    assert art["chunk_meta_std"].model_config == asm.enc.config
    assert art["meta"].shape == [0, 0, 0, 1]
    plain = Assembly({})
    plain.enc.config = {"type": "Loomfield"}
    plain.build(quantization_bit=16, mask_mode="static")
    assert plain.enc.config == {"type": "Loomfield", "block_size": [1, 1]}


@pytest.mark.parametrize("args, kwargs", [
    ((16, "static"), {}),
    ((), {"quantization_bit": 16}),
    ((), {"mask_mode": "static"}),
    ((), {"quantization_bit": 16, "mask_mode": "static", "threshold": 1}),
])
def test_assembly_argument_errors_touch_nothing(args, kwargs):
    asm = Assembly({})
    asm.enc.config = {"type": "Loomfield"}
    with pytest.raises(TypeError):
        asm.enc._build_v09_artifacts(*args, **kwargs)
    assert asm.calls == [] and asm.enc.config == {"type": "Loomfield"}

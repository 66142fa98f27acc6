"""Per-chunk training: what the chunk trainer hands the encoder front's compressor, in which
order, and what it releases; the output band and sensor records."""

from __future__ import annotations

import inspect
import sys
import types
from datetime import datetime, timedelta

import numpy as np
import pytest

from chunk_cases import RecordingCompressor
from klvrkit.encoder.hls import HLS_SENSORS
from klvrkit.format.meta import SensorInfo
from klvrkit.tiled import encoder as tiled

D0 = datetime(2021, 3, 1)
DATES = [D0, D0 + timedelta(days=1), D0 + timedelta(days=3)]
MODEL = {"xy_hash_size": 12, "decoder_hidden": 16}


@pytest.fixture
def front(monkeypatch):
    """The recording compressor as the front's `KLVRCompressor`."""

    class Recorder(RecordingCompressor):
        instances = []

    mod = types.ModuleType("klvrkit.encoder.compressor")
    mod.KLVRCompressor = Recorder
    monkeypatch.setitem(sys.modules, "klvrkit.encoder.compressor", mod)
    return Recorder


def _train(tmp_path, *, vol=None, mask=None, dates=DATES, seg_end=None, lr=0.001, block=(1, 1),
           model=MODEL, blob="t0000_y0000_x0000.klvrc", **kw):
    if vol is None:
        vol = np.zeros((len(dates), 2, 3, 2), dtype=np.float16)
    if mask is None:
        mask = np.zeros(vol.shape[:3], dtype=bool)
    return tiled._train_chunk(
        vol, mask, dates, dates[0], seg_end or dates[-1], model, 5, lr, 16, "static", True,
        0.01, "int16", block, [1.0, 0, 0, 0, -1.0, 0], "EPSG:4326", ["a", "b"],
        tmp_path / blob, **kw,
    )


def test_arguments_are_the_eighteen_of_a_chunk_and_six_with_defaults():
    params = list(inspect.signature(tiled._train_chunk).parameters.values())
    assert [p.name for p in params] == [
        "vol", "mask", "dates_seg", "seg_start", "seg_end", "model_params", "epochs", "lr",
        "quantization_bit", "mask_mode", "save_residuals", "residual_threshold",
        "residual_dtype", "block_size", "transform_list", "crs", "band_names", "blob_path",
        "cords_norm_mode", "train_opts", "band_scales", "src_dtype", "sensor_ids", "sensors",
    ]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    assert all(p.default is p.empty for p in params[:18])
    assert [p.default for p in params[18:]] == [3, None, None, None, None, None]


def test_call_contract_with_default_options(front, tmp_path, capsys):
    size = _train(tmp_path, train_opts={}, band_scales=[0.5, 0.5], src_dtype="int16")
    (comp,) = front.instances
    assert size == 37 == (tmp_path / "t0000_y0000_x0000.klvrc").stat().st_size
    assert comp.ctor == {"train_dtype": "auto", "train_mode": "native_wgpu",
                         "global_start_date": DATES[0], "global_end_date": DATES[-1]}
    assert [name for name, _ in comp.calls] == ["prepare", "build", "fit", "save"]
    assert comp.chunk_name == "t0000_y0000_x0000"  # what the residual pass's errors name
    assert comp.call("prepare") == {"use_log": False, "norm_mode": 3,
                                    "force_zero_training": False, "block_size": (1, 1)}
    assert comp.call("build") == {"block_size": (1, 1), **MODEL}
    fit = comp.call("fit")
    assert list(fit) == [
        "epochs", "lr", "lr_hash", "batch_size", "loss_type", "force_zero_training",
        "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
        "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling",
        "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs",
    ]
    assert fit == {
        "epochs": 5, "lr": 0.001, "lr_hash": 0.001, "batch_size": 524288, "loss_type": "MSE",
        "force_zero_training": False, "early_stop": True, "early_stop_patience": 8,
        "early_stop_min_delta_rel": 0.005, "early_stop_warmup_epochs": 20,
        "early_stop_ema_alpha": 0.3, "importance_sampling": False, "imp_warmup_frac": 0.4,
        "imp_alpha": 0.5, "imp_refresh_epochs": 3,
    }
    assert comp.call("save") == {
        "filename": str(tmp_path / "t0000_y0000_x0000.klvrc"), "quantization_bit": 16,
        "mask_mode": "static", "save_residuals": True, "residual_threshold": 0.01,
        "residual_dtype": "int16",
    }
    assert capsys.readouterr().out.count(tiled._LR_HASH_NOTE) == 1


@pytest.mark.parametrize(
    "backend, lr_hash, lr, note, fit_lr_hash",
    [
        ("native", 0.005, 0.001, True, 0.001),
        ("native", 0.005, 0.005, False, 0.005),
        ("native", "0.005", 0.005, False, "0.005"),
        ("native", None, 0.001, False, None),
        ("tcnn", 0.005, 0.001, False, 0.005),
        ("tcnn", None, 0.001, False, None),
    ],
)
def test_hash_grid_rate(front, tmp_path, capsys, backend, lr_hash, lr, note, fit_lr_hash):
    front.backend = backend
    _train(tmp_path, lr=lr, train_opts={"lr_hash": lr_hash})
    assert front.instances[0].call("fit")["lr_hash"] == fit_lr_hash
    assert capsys.readouterr().out.count(tiled._LR_HASH_NOTE) == int(note)


def test_options_override_and_conversions(front, tmp_path):
    opts = {"batch_size": 64.0, "train_mode": "native_cpu", "train_dtype": "float32",
            "use_log": True, "importance_sampling": True, "not_an_option": 1}
    _train(tmp_path, block=[2, 2], train_opts=opts, cords_norm_mode=2)
    (comp,) = front.instances
    fit = comp.call("fit")
    assert fit["batch_size"] == 64 and type(fit["batch_size"]) is int
    assert fit["importance_sampling"] is True
    assert (comp.ctor["train_mode"], comp.ctor["train_dtype"]) == ("native_cpu", "float32")
    assert comp.call("prepare")["block_size"] == (2, 2) == comp.call("build")["block_size"]
    assert type(comp.call("prepare")["block_size"]) is tuple
    assert (comp.call("prepare")["use_log"], comp.call("prepare")["norm_mode"]) == (True, 2)


# A slab read in float32 (for the residual bound, or widened on reading) trains as asked.
@pytest.mark.parametrize("slab", [np.float16, np.float32])
@pytest.mark.parametrize("asked", ["auto", "float16", "float32"])
def test_train_dtype_is_the_one_asked_for(front, tmp_path, slab, asked):
    vol = np.zeros((len(DATES), 2, 3, 2), dtype=slab)
    _train(tmp_path, vol=vol, train_opts={"train_dtype": asked})
    (comp,) = front.instances
    assert comp.ctor["train_dtype"] == asked


def test_chunk_meta_info(front, tmp_path):
    vol = np.zeros((3, 2, 3, 2), dtype=np.float16)
    mask = np.zeros((3, 2, 3), dtype=bool)
    sensors = [HLS_SENSORS[0], {"id": 4, "name": "X", "bands": ["a"]}]
    _train(tmp_path, vol=vol, mask=mask, band_scales=[0.1, 0.2], src_dtype="uint16",
           sensor_ids=[np.int64(0), 1, 1.0], sensors=sensors)
    (comp,) = front.instances
    assert comp.seen_volume is vol and comp.seen_mask is mask  # handed over without a copy
    meta = comp.seen_meta
    assert list(meta) == [
        "n_bands", "shape", "height", "width", "trans_matrix", "transform", "crs", "timestamps",
        "sensor_id", "t_norms", "bounds", "band_names", "sensors", "data_scale", "band_scales",
        "src_dtype",
    ]
    assert (meta["n_bands"], tuple(meta["shape"]), meta["height"], meta["width"]) == (
        2, (3, 2, 3, 2), 2, 3)
    assert meta["trans_matrix"] == meta["transform"] == [1.0, 0, 0, 0, -1.0, 0]
    assert meta["timestamps"] == ["2021-03-01 00:00:00", "2021-03-02 00:00:00",
                                  "2021-03-04 00:00:00"]
    assert meta["t_norms"] == pytest.approx([0.0, 1 / 3, 1.0])
    assert meta["sensor_id"] == [0, 1, 1] and all(type(s) is int for s in meta["sensor_id"])
    assert meta["sensors"] == [HLS_SENSORS[0].to_dict(), sensors[1]]
    assert meta["sensors"][1] is not sensors[1]
    assert (meta["bounds"], meta["data_scale"]) == (None, 1.0)
    assert (meta["band_names"], meta["band_scales"], meta["src_dtype"]) == (
        ["a", "b"], [0.1, 0.2], "uint16")
    assert (meta["crs"], comp.trans_matrix) == ("EPSG:4326", [1.0, 0, 0, 0, -1.0, 0])


@pytest.mark.parametrize(
    "dates, seg_end, t_norms",
    [
        ([D0], D0 + timedelta(days=1), [0.0]),
        # a range of no length puts every frame at its start, where a reader reads them
        ([D0, D0 + timedelta(seconds=30)], D0, [0.0, 0.0]),
    ],
)
def test_time_norm_edges(front, tmp_path, dates, seg_end, t_norms):
    _train(tmp_path, dates=dates, seg_end=seg_end)
    meta = front.instances[0].seen_meta
    assert meta["t_norms"] == t_norms
    assert (meta["sensor_id"], meta["sensors"]) == (None, None)


def test_releases_the_compressor_arrays(front, tmp_path):
    _train(tmp_path)
    (comp,) = front.instances
    assert comp.model is None
    for attr in tiled._CHUNK_DATA_ATTRS:
        assert getattr(comp, attr, None) is None


@pytest.mark.parametrize(
    "kwargs, err, text",
    [
        ({"vol": np.zeros((2, 3, 2), dtype=np.float16)}, ValueError, "4-D"),
        ({"model": None}, TypeError, "model_params"),
        ({"bogus": 1}, TypeError, "bogus"),
        # the front seeds the chunk from its blob's name
        ({"chunk_id": [0, 0, 1]}, TypeError, "chunk_id"),
        ({"train_opts": {"batch_size": "many"}}, ValueError, "many"),
    ],
)
def test_refusals(front, tmp_path, kwargs, err, text):
    with pytest.raises(err, match=text):
        _train(tmp_path, **kwargs)
    if err is not ValueError or "vol" in kwargs:
        assert front.instances == []


def test_front_failures_propagate(front, tmp_path, monkeypatch):
    def broken(self, **kwargs):
        raise RuntimeError("engine failed")

    monkeypatch.setattr(front, "fit", broken)
    with pytest.raises(RuntimeError, match="engine failed"):
        _train(tmp_path)
    assert not (tmp_path / "t0000_y0000_x0000.klvrc").exists()


def test_compressor_without_backend(front, tmp_path):
    class NoBackend(front):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            del self.train_backend

    sys.modules["klvrkit.encoder.compressor"].KLVRCompressor = NoBackend
    with pytest.raises(AttributeError, match="train_backend"):
        _train(tmp_path)


def test_front_is_looked_up_on_every_call(front, tmp_path):
    _train(tmp_path)

    class Other(front):
        backend = "tcnn"

    sys.modules["klvrkit.encoder.compressor"].KLVRCompressor = Other
    _train(tmp_path)
    assert [type(c) for c in front.instances] == [front, Other]


# --- output band and sensor records ---------------------------------------------------------


def _src(**attrs):
    return types.SimpleNamespace(**attrs)


def test_hls_band_records():
    bands = tiled._band_info_from_source(_src(name="hls"), ["x"], 3)
    assert len(bands) == 10
    first, seventh = bands[0], bands[6]
    assert (first.name, first.common_name, first.unit, first.scale_factor,
            first.center_wavelength, first.add_offset) == ("blue", "blue", "1", 0.0001, 490.0, 0.0)
    assert (first.description, first.valid_range, first.fill_value) == (None, None, None)
    assert (seventh.name, seventh.common_name, seventh.center_wavelength) == (
        "red_edge_1", "rededge", 705.0)


@pytest.mark.parametrize(
    "src, names, n, want",
    [
        (_src(name="folder"), ["B1", "B2", "B3"], 3, ["B1", "B2", "B3"]),
        (_src(name="HLS"), ["B1", "B2", "B3"], 2, ["B1", "B2"]),
        (_src(), ["B1"], 0, []),
    ],
)
def test_generic_band_records(src, names, n, want):
    bands = tiled._band_info_from_source(src, names, n)
    assert [b.name for b in bands] == want
    for b in bands:
        assert (b.scale_factor, b.add_offset, b.unit, b.common_name, b.center_wavelength) == (
            1.0, 0.0, None, None, None)


def test_band_records_need_a_name_per_band():
    with pytest.raises(IndexError):
        tiled._band_info_from_source(_src(name="npy"), ["B1", "B2", "B3"], 4)


@pytest.mark.parametrize("src", [_src(), _src(sensors=None), _src(sensors=[])])
def test_no_sensors(src):
    assert tiled._sensors_from_source(src) is None


def test_sensor_records():
    hls = _src(sensors=list(HLS_SENSORS))
    got = tiled._sensors_from_source(hls)
    assert [s.id for s in got] == [0, 1] and all(a is b for a, b in zip(got, HLS_SENSORS))
    mixed = tiled._sensors_from_source(
        _src(sensors=[HLS_SENSORS[1], {"id": 3, "name": "X", "bands": ["a"]}])
    )
    assert mixed[0] is HLS_SENSORS[1]
    assert mixed[1] == SensorInfo(id=3, name="X", bands=["a"])


@pytest.mark.parametrize(
    "item, err, text",
    [
        ({"id": 3, "name": "X"}, ValueError, "sensors\\[\\].bands is required"),
        ({"name": "X", "bands": []}, KeyError, "id"),
        (("id", 3), TypeError, "d"),
    ],
)
def test_sensor_record_errors(item, err, text):
    with pytest.raises(err, match=text):
        tiled._sensors_from_source(_src(sensors=[item]))


def test_the_front_is_told_the_chunk_as_its_blob_is_named(front, tmp_path):
    _train(tmp_path, blob="t0001_y0002_x0003.klvrc")
    assert front.instances[0].chunk_name == "t0001_y0002_x0003"

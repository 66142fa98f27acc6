"""The "metrics.json" sidecar: per-chunk quality maps folded into cube-wide band metrics."""

from __future__ import annotations

import json
import math

import pytest

from klvrkit.format.blobcodec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from klvrkit.tiled.encoder import _aggregate_metrics_key, _aggregate_metrics_sidecar

NAN = float("nan")


def _row(rmse, mae, mx, nv):
    return {"rmse": rmse, "mae": mae, "max": mx, "n_valid": nv}


def _q(*rows, source="residual", n_valid=None):
    q = {"unit": "physical", "source": source, "bands": list(rows)}
    q["n_valid"] = sum(int(r.get("n_valid", 0)) for r in rows) if n_valid is None else n_valid
    return q


def _blob(q=None, pre=None, data_range=((0.0, 255.0),)):
    extras = {}
    if q is not None:
        extras["quality_metrics"] = q
    if pre is not None:
        extras["quality_metrics_pre_residual"] = pre
    meta = ChunkMeta(model_config={}, quantization_info=QuantizationInfo("float16"),
                     train_data_range=[list(r) for r in data_range], extras=extras)
    return write_chunk_bytes(meta, b"w", b"m")


def _payload(*blobs):
    return [(f"chunks/t0000_y0000_x{k:04d}.klvrc", b) for k, b in enumerate(blobs)]


def _doc(payload, names=("a",)):
    out = _aggregate_metrics_sidecar(payload, list(names))
    assert list(out) == ["metrics.json"]
    return json.loads(out["metrics.json"])


def test_one_chunk_one_band():
    doc = _doc(_payload(_blob(_q(_row(2.0, 1.0, 5.0, 100)))))
    assert list(doc) == ["unit", "source", "bands"]
    assert doc["unit"] == "physical" and doc["source"] == "residual"
    assert doc["bands"] == [{"band": "a", "rmse": 2.0, "mae": 1.0, "max": 5.0, "n_valid": 100,
                             "psnr": 42.110203695399484}]


def test_rows_pool_by_valid_count_and_pre_residual_follows():
    payload = _payload(
        _blob(_q(_row(1.0, 0.5, 3.0, 100)), pre=_q(_row(4.0, 2.0, 9.0, 100), source="model")),
        _blob(_q(_row(3.0, 2.0, 2.0, 300))),
    )
    doc = _doc(payload)
    assert list(doc) == ["unit", "source", "bands", "pre_residual"]
    (band,) = doc["bands"]
    assert band["rmse"] == pytest.approx(math.sqrt(7)) and band["mae"] == 1.625
    assert (band["max"], band["n_valid"]) == (3.0, 400)
    assert list(doc["pre_residual"]) == ["source", "bands"]
    assert doc["pre_residual"]["source"] == "model"
    assert doc["pre_residual"]["bands"][0]["rmse"] == 4.0


@pytest.mark.parametrize(
    "rows, want",
    [
        # skipped rows leave zeros and no PSNR
        ([_row(NAN, 1.0, 1.0, 10), _row(1.0, 1.0, 1.0, 0), {"mae": 1.0, "n_valid": 5}],
         {"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 0}),
        # exact rows: RMSE 0 has no PSNR
        ([_row(0.0, 0.0, 0.0, 10)], {"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 10}),
        # a NaN or negative maximum never replaces the running one
        ([_row(1.0, 1.0, NAN, 10), _row(1.0, 1.0, -3.0, 10)],
         {"rmse": 1.0, "mae": 1.0, "max": 0.0, "n_valid": 20}),
        # a real valid count counts as an integer
        ([_row(0.5, 0.25, 1.0, 100.0)], {"rmse": 0.5, "mae": 0.25, "max": 1.0, "n_valid": 100}),
    ],
)
def test_row_rules(rows, want):
    payload = _payload(*(_blob(_q(r, n_valid=10), data_range=[(0, 0)]) for r in rows))
    (band,) = _doc(payload)["bands"]
    assert band == {"band": "a", **want}
    assert type(band["n_valid"]) is int


def test_row_without_count_takes_the_chunk_count():
    row = {"rmse": 1.0, "mae": 1.0, "max": 1.0}
    (band,) = _doc(_payload(_blob(_q(row, n_valid=42))))["bands"]
    assert band["n_valid"] == 42


@pytest.mark.parametrize(
    "ranges, psnr",
    [
        # the peak is the highest upper bound over every contributing chunk
        ([[(0, 10)], [(0, 1000)]], [20 * math.log10(1000)]),
        ([[(0, 1000)], [(0, 10)]], [20 * math.log10(1000)]),
        # a chunk without a range contributes none
        ([[], [(0, 100)]], [20 * math.log10(100)]),
        ([[(-5, 0)], [(-9, -1)]], None),
        ([[], []], None),
    ],
)
def test_psnr_peak(ranges, psnr):
    payload = _payload(*(_blob(_q(_row(1.0, 1.0, 1.0, 10)), data_range=r) for r in ranges))
    (band,) = _doc(payload)["bands"]
    assert band.get("psnr") == (None if psnr is None else pytest.approx(psnr[0]))


def test_band_names_and_peaks_shorter_than_the_bands():
    rows = [_row(1.0, 1.0, 1.0, 10)] * 3
    doc = _doc(_payload(_blob(_q(*rows), data_range=[(0, 10), (0, 10)])), names=("x", "y"))
    assert [b["band"] for b in doc["bands"]] == ["x", "y", "B3"]
    assert ["psnr" in b for b in doc["bands"]] == [True, True, False]


@pytest.mark.parametrize(
    "payload",
    [
        _payload(),
        _payload(_blob()),
        _payload(_blob({})),
        _payload(_blob(None, pre=_q(_row(1.0, 1.0, 1.0, 10)))),
    ],
)
def test_no_delivered_metrics_no_sidecar(payload):
    assert _aggregate_metrics_sidecar(payload, ["a"]) == {}


def test_source_is_the_last_contributing_chunks():
    q = _q(_row(1.0, 1.0, 1.0, 10))
    del q["source"]
    payload = _payload(_blob(_q(_row(1.0, 1.0, 1.0, 10), source="model")), _blob(q), _blob())
    assert _doc(payload)["source"] is None
    assert _aggregate_metrics_key(payload, ["a"], "quality_metrics")["source"] is None


# A blob the container will store must not be left out of the metrics silently.
@pytest.mark.parametrize(
    "bad",
    [
        _blob(_q(_row(1.0, 1.0, 1.0, 10)))[:-1],  # cut short
        _blob(_q(_row(1.0, 1.0, 1.0, 10))) + b"\0",  # trailing bytes
        b"\x03\x00\x00\x00{x}" + b"\0" * 8,  # chunk meta is not JSON
    ],
)
def test_undecodable_blob_fails(bad):
    payload = _payload(_blob(_q(_row(1.0, 1.0, 1.0, 10))), bad)
    with pytest.raises(ValueError, match="chunks/t0000_y0000_x0001.klvrc"):
        _aggregate_metrics_sidecar(payload, ["a"])


@pytest.mark.parametrize(
    "q, err",
    [
        ({"source": "model", "n_valid": 1}, KeyError),
        ({"source": "model", "bands": [_row(1.0, 1.0, 1.0, 10)]}, KeyError),
        (_q({"rmse": 1.0, "max": 1.0, "n_valid": 3}), KeyError),
        (_q({"rmse": 1.0, "mae": 1.0, "n_valid": 3}), KeyError),
    ],
)
def test_malformed_maps_stop(q, err):
    with pytest.raises(err):
        _aggregate_metrics_sidecar(_payload(_blob(q)), ["a"])


def test_more_rows_than_the_first_chunk_stops():
    payload = _payload(_blob(_q(_row(1.0, 1.0, 1.0, 10))),
                       _blob(_q(_row(1.0, 1.0, 1.0, 10), _row(1.0, 1.0, 1.0, 10))))
    with pytest.raises(IndexError):
        _aggregate_metrics_sidecar(payload, ["a", "b"])


def test_text_form():
    q = _q({"rmse": 1e-05, "mae": 20.0, "max": 1e16, "n_valid": 10}, source="sampled(4f)")
    text = _aggregate_metrics_sidecar(_payload(_blob(q, data_range=[(0, 0)])), ["é"])[
        "metrics.json"].decode("ascii")
    assert text == (
        '{\n  "unit": "physical",\n  "source": "sampled(4f)",\n  "bands": [\n    {\n'
        '      "band": "\\u00e9",\n      "rmse": 1e-05,\n      "mae": 20.0,\n'
        '      "max": 1e+16,\n      "n_valid": 10\n    }\n  ]\n}'
    )

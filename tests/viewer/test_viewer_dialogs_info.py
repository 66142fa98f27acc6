"""Model information gathered from containers the project writes (the tiled encoder's with its
metrics and pre-residual section, one without the sidecar, one with a broken sidecar, none at
all), and the summary rows over readers and container metadata given directly."""

import json
import os
from types import SimpleNamespace

import pytest

from viewer_dialogs_cases import SHAPE, encoded, rewritten
from klvrkit.format import container as container_mod
from klvrkit.viewer import dialogs as D
from klvrkit.viewer.interactive import KLVRInteractiveViewer

DIMS = "Dimensions (T\u00d7H\u00d7W\u00d7C)"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dialogs_info")
    src = encoded(str(folder))
    return {
        "metrics": src,
        "bare": rewritten(src, folder / "bare.klvr", {}),
        "broken": rewritten(src, folder / "broken.klvr", {"metrics.json": b"{not json"}),
    }


def _viewer(path, reader):
    """A viewer with only what the gathering reads: no window."""
    viewer = KLVRInteractiveViewer.__new__(KLVRInteractiveViewer)
    viewer.reader, viewer.loaded_path = reader, path
    return viewer


def _facade(path):
    import klvrkit
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    return MultiChunkReaderShim(klvrkit.open(path, mode="native_cpu"))


def test_tiled_encode_with_metrics_and_pre_residual(files):
    path = files["metrics"]
    reader = _facade(path)
    try:
        summary, rows, notes = _viewer(path, reader)._gather_model_info()
        assert len(reader._ds._chunk_readers) == 0  # no chunk payload was decoded
    finally:
        reader._ds.close()
    T, H, W, C = SHAPE
    size = os.path.getsize(path)
    raw = T * H * W * C * 4
    assert summary == [
        ("File", "cube.klvr"), ("File size", D.human_bytes(size)),
        (DIMS, f"{T} \u00d7 {H} \u00d7 {W} \u00d7 {C}"), ("CRS", "EPSG:32633"),
        ("Raw cube size", f"{D.human_bytes(raw)} (float32)"),
        ("Compression ratio", f"{raw / size:.1f} : 1"),
        ("Weight quantization", "(per-chunk)"), ("Residual correction", "yes (dtype=?)"),
        ("Scale factor", "1.0"),
    ]
    with container_mod.Container.open(path) as c:
        doc = json.loads(c.read_sidecar("metrics.json"))
    assert [r["band"] for r in rows] == ["B1", "B2"]
    for row, post, pre in zip(rows, doc["bands"], doc["pre_residual"]["bands"]):
        assert {k: v for k, v in row.items() if k != "_pre"} == post and row["_pre"] == pre
    assert notes == [D.COLUMNS_NOTE, "Metrics unit: physical (source: residual)"]


@pytest.mark.parametrize("name, note", [
    ("bare", D.NO_METRICS_NOTE),
    ("broken", "Could not read container metadata: Expecting property name enclosed in double "
               "quotes: line 1 column 2 (char 1)"),
])
def test_container_without_usable_metrics(files, name, note):
    path = files[name]
    reader = _facade(path)
    try:
        summary, rows, notes = _viewer(path, reader)._gather_model_info()
    finally:
        reader._ds.close()
    assert rows == [] and notes == [note]
    # the data type still comes from the container's metadata
    assert dict(summary)["Raw cube size"].endswith("(float32)")


@pytest.mark.parametrize("path", [None, "", "gone/away.klvr"])
def test_no_path_or_a_vanished_file(path):
    reader = SimpleNamespace(dataset_meta={"shape": [2, 3, 4, 5]})
    summary, rows, notes = _viewer(path, reader)._gather_model_info()
    assert summary == [("File", os.path.basename(path or "")), (DIMS, "2 \u00d7 3 \u00d7 4 \u00d7 5"),
                       ("Weight quantization", "(per-chunk)"), ("Residual correction", "no")]
    assert rows == [] and notes == []


class _Container:
    """Stands in for the container component: metadata with `dtype` and given sidecar bytes."""

    def __init__(self, dtype="absent", sidecar=None):
        self.meta = SimpleNamespace() if dtype == "absent" else SimpleNamespace(dtype=dtype)
        self.sidecar = sidecar
        self.closed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closed = True

    def has_sidecar(self, name):
        return name == "metrics.json" and self.sidecar is not None

    def read_sidecar(self, name):
        return self.sidecar


@pytest.fixture
def sized_file(tmp_path):
    """A 4.8 million byte file (sparse)."""
    path = tmp_path / "big.klvr"
    with open(path, "wb") as f:
        f.truncate(4_800_000)
    return str(path)


def _gather(monkeypatch, path, meta, container, **reader):
    monkeypatch.setattr(container_mod.Container, "open", classmethod(lambda cls, p: container))
    return D.gather_model_info(SimpleNamespace(dataset_meta=meta, **reader), path)


BIG = {"shape": [12, 1000, 1000, 4]}


@pytest.mark.parametrize("meta, dtype, want", [
    (BIG, "uint16", {"File size": "4.6 MB", DIMS: "12 \u00d7 1000 \u00d7 1000 \u00d7 4",
                     "Raw cube size": "91.6 MB (uint16)", "Compression ratio": "20.0 : 1"}),
    (BIG, "absent", {"Raw cube size": "45.8 MB (uint8?)", "Compression ratio": "10.0 : 1"}),
    (BIG, "", {"Raw cube size": "45.8 MB (uint8?)"}),
    (BIG, "bogus", {"Raw cube size": "45.8 MB (bogus)", "Compression ratio": "10.0 : 1"}),
    ({}, "uint16", {DIMS: "0 \u00d7 0 \u00d7 0 \u00d7 0", "Raw cube size": None}),
    ({"shape": [5, 10, 20]}, "uint16", {DIMS: "5 \u00d7 10 \u00d7 20 \u00d7 0",
                                        "Raw cube size": None}),
    ({"shape": [12, 1000, 1000, 4, 9]}, "uint16", {DIMS: "12 \u00d7 1000 \u00d7 1000 \u00d7 4",
                                                   "Raw cube size": "91.6 MB (uint16)"}),
    ({"shape": [1, 1, 1, 1], "crs": None, "scale_factor": 0}, "uint8",
     {"CRS": None, "Scale factor": "0"}),
    ({"shape": [1, 1, 1, 1], "crs": "", "scale_factor": 0.0001}, "uint8",
     {"CRS": None, "Scale factor": "0.0001"}),
    ({"shape": [1, 1, 1, 1], "crs": "EPSG:4326", "scale_factor": None}, "uint8",
     {"CRS": "EPSG:4326", "Scale factor": None}),
])
def test_summary_rows(monkeypatch, sized_file, meta, dtype, want):
    summary, _, _ = _gather(monkeypatch, sized_file, meta, _Container(dtype))
    labels = [label for label, _ in summary]
    assert labels == sorted(labels, key=_ORDER.index)
    got = dict(summary)
    for label, value in want.items():
        assert got.get(label) == value, label


_ORDER = ["File", "File size", DIMS, "CRS", "Raw cube size", "Compression ratio",
          "Weight quantization", "Residual correction", "Scale factor"]


def test_an_empty_file_has_no_ratio(monkeypatch, tmp_path):
    path = tmp_path / "empty.klvr"
    path.write_bytes(b"")
    summary, _, notes = D.gather_model_info(SimpleNamespace(dataset_meta=BIG), str(path))
    got = dict(summary)
    assert got["File size"] == "0 B" and "Raw cube size" not in got
    assert notes and notes[0].startswith(D.READ_FAILED_NOTE)


@pytest.mark.parametrize("reader, want", [
    ({"quant_mode": None, "has_residuals": False}, ("(per-chunk)", "no")),
    ({"quant_mode": "", "has_residuals": True}, ("(per-chunk)", "yes (dtype=?)")),
    ({"quant_mode": "int8"}, ("int8", "no")),
    ({"has_residuals": True, "residual_info": {"dtype": "int16", "scale": 0.5}},
     ("(per-chunk)", "yes (dtype=int16, scale=0.5)")),
    ({"has_residuals": True, "residual_info": {"dtype": "int8", "scale": None}},
     ("(per-chunk)", "yes (dtype=int8)")),
    ({"has_residuals": True, "residual_info": None}, ("(per-chunk)", "yes (dtype=?)")),
])
def test_quantisation_and_residual_rows(reader, want):
    got = dict(D.gather_model_info(SimpleNamespace(dataset_meta=None, **reader), None)[0])
    assert (got["Weight quantization"], got["Residual correction"]) == want


def _sidecar(doc):
    return json.dumps(doc).encode()


B1, B2, B3 = ({"band": b, "psnr": 40.0 + i} for i, b in enumerate(["B1", "B2", "B3"]))


@pytest.mark.parametrize("doc, pre_of, notes", [
    ({"bands": [B1, B2], "unit": "physical"}, [None, None], ["Metrics unit: physical"]),
    ({"bands": [B1, B2], "unit": "physical", "source": "residual",
      "pre_residual": {"bands": [{"band": "B2", "psnr": 1}]}},
     [None, {"band": "B2", "psnr": 1}],
     [D.COLUMNS_NOTE, "Metrics unit: physical (source: residual)"]),
    ({"bands": [B1, B2], "pre_residual": {"bands": [{"band": "B1", "psnr": 1},
                                                   {"band": "B1", "psnr": 2}, {}]}},
     [{"band": "B1", "psnr": 2}, None], [D.COLUMNS_NOTE]),
    ({"bands": [B1, {"psnr": 3}], "pre_residual": {"bands": [{"psnr": 4}]}},
     [None, {"psnr": 4}], [D.COLUMNS_NOTE]),
    ({"bands": [B3], "pre_residual": {}}, [None], []),
    ({"bands": [B3], "pre_residual": None, "unit": ""}, [None], []),
    ({}, [], []),
])
def test_pre_residual_pairing_and_notes(monkeypatch, sized_file, doc, pre_of, notes):
    _, rows, got_notes = _gather(monkeypatch, sized_file, {}, _Container(
        "uint8", _sidecar(json.loads(json.dumps(doc)))))
    assert [r.get("_pre") for r in rows] == pre_of
    assert got_notes == notes


@pytest.mark.parametrize("sidecar, n_rows, text", [
    (b"\xff\xfe", 0, "codec can't decode"),
    (b"[1, 2]", 0, "top level must be an object"),
    (_sidecar({"bands": [1]}), 0, '"bands" must be a list of objects'),
    (_sidecar({"bands": [B1], "pre_residual": [B1]}), 1, '"pre_residual" must be an object'),
    (_sidecar({"bands": [B1], "pre_residual": {"bands": [B1, 7]}}), 1,
     '"pre_residual" "bands" must be a list of objects'),
    (_sidecar({"bands": [B1], "pre_residual": {"bands": [{"band": [1]}]}}), 1, "unhashable"),
])
def test_sidecar_failures_become_the_last_note(monkeypatch, sized_file, sidecar, n_rows, text):
    container = _Container("uint16", sidecar)
    summary, rows, notes = _gather(monkeypatch, sized_file, BIG, container)
    assert len(rows) == n_rows and container.closed
    assert notes[-1].startswith(D.READ_FAILED_NOTE) and text in notes[-1]
    assert dict(summary)["Raw cube size"] == "91.6 MB (uint16)"


def test_failures_outside_the_container_reach_the_caller():
    with pytest.raises(AttributeError):
        D.gather_model_info(object(), None)
    with pytest.raises(TypeError):
        D.gather_model_info(SimpleNamespace(dataset_meta={"shape": 7}), None)

"""The save operations: the single-chunk container and its "-rectified" companion, the chunk
blob file, and what both refuse."""

from __future__ import annotations

import os

import numpy as np
import pytest
import torch

from fitforge_state import TINY_NETWORK, StandInNetwork, prepared_compressor
from klvrkit.encoder import _fitsave
from klvrkit.format.blobcodec import (ChunkMeta, QuantizationInfo, ResidualInfo,
                                      read_chunk_bytes)
from klvrkit.format.container import Container
from klvrkit.format.meta import Meta

MEMBER = "chunks/t0000_y0000_x0000.klvrc"


def cube_meta(T=3, H=4, W=5, C=2):
    return Meta(shape=[T, H, W, C], axes=["time", "y", "x", "band"], dtype="float32")


def chunk_meta(has_residuals, **extras):
    return ChunkMeta(model_config={"type": "Loomfield"},
                     quantization_info=QuantizationInfo(mode="float16"),
                     train_data_range=[[0.0, 1.0]], has_residuals=has_residuals,
                     residual_info=ResidualInfo(outlier_count=2) if has_residuals else None,
                     extras=dict(extras))


class FixedPieces:
    """A compressor whose artifact builder returns fixed pieces and records its calls."""

    def __init__(self, *, save_residuals_outliers=2, deformation=False):
        enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
        enc.model = StandInNetwork(1)
        enc.model.enable_deformation = deformation
        self.enc, self.calls, self.outliers = enc, [], save_residuals_outliers
        enc._build_v09_artifacts = self.build

    def build(self, **kw):
        self.calls.append(kw)
        rect = chunk_meta(True, quality_metrics={"source": "residual"}) \
            if kw["save_residuals"] else None
        return {"meta": cube_meta(), "chunk_meta_std": chunk_meta(False),
                "chunk_meta_rect": rect, "weights_bytes": b"weights", "mask_bytes": b"mask",
                "residual_bytes": b"residuals" if kw["save_residuals"] else b"",
                "residual_outliers": self.outliers if kw["save_residuals"] else 0}


def read_container(path):
    with Container.open(path) as c:
        return c.meta, c.manifest, read_chunk_bytes(c.read_chunk(MEMBER))


# --- the single-chunk container -------------------------------------------------------------

@pytest.mark.parametrize("meta, sizes", [
    (cube_meta(24, 512, 768), (24, 512, 768)),
    (Meta(shape=[5, 6, 2], axes=["y", "x", "band"], dtype="uint8"), (1, 5, 6)),
])
def test_container_describes_the_whole_cube_as_one_chunk(tmp_path, meta, sizes):
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    path = str(tmp_path / "one.klvr")
    blob = b"" if sizes[0] == 1 else b"\x01\x02\x03"
    enc._write_v09_container(path, meta, blob)
    with Container.open(path) as c:
        manifest = c.manifest
        assert c.meta == meta
        assert c.read_chunk(MEMBER) == blob
    T, H, W = sizes
    assert list(manifest.chunk_grid) == ["time", "y", "x"]
    assert [(a.n, a.regular, a.size) for a in manifest.chunk_grid.values()] == [
        (1, True, T), (1, True, H), (1, True, W)]
    (entry,) = manifest.chunks
    assert (entry.id, entry.file, entry.size_bytes) == ([0, 0, 0], MEMBER, len(blob))
    assert entry.bounds == {"time": [0, T], "y": [0, H], "x": [0, W]}
    assert (manifest.overlap, manifest.t_overlap) == (0, 0)


@pytest.mark.parametrize("name, rectified", [
    ("out.klvr", "out-rectified.klvr"),
    ("OUT.KLVR", "OUT-rectified.klvr"),
    ("data/run.Klvr", "data/run-rectified.klvr"),
    ("out", "out-rectified.klvr"),
    ("out.zip", "out.zip-rectified.klvr"),
    (".klvr", "-rectified.klvr"),
])
def test_rectified_name(name, rectified):
    assert _fitsave.rectified_path(name) == rectified


def test_save_with_residuals_writes_both_containers(tmp_path, capsys):
    pieces = FixedPieces()
    path = str(tmp_path / "cube.klvr")
    pieces.enc.save_klvr(path, 8, "dynamic-xor", True, [1.0, 2.0], "int8")
    assert pieces.calls == [{"quantization_bit": 8, "mask_mode": "dynamic",
                             "save_residuals": True, "residual_threshold": [1.0, 2.0],
                             "residual_dtype": "int8"}]
    rect = str(tmp_path / "cube-rectified.klvr")
    assert capsys.readouterr().out.splitlines() == [
        "Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.",
        f"=== Saving Standard Version: {path} ===",
        f"=== Saving Rectified Version: {rect} ===",
        "All Versions Saved."]
    meta_std, man_std, std = read_container(path)
    meta_rect, man_rect, rec = read_container(rect)
    assert meta_std == meta_rect == cube_meta()
    assert (std.weights_bytes, std.mask_bytes) == (rec.weights_bytes, rec.mask_bytes)
    assert (std.chunk_meta.has_residuals, std.residual_bytes) == (False, b"")
    assert (rec.chunk_meta.has_residuals, rec.residual_bytes) == (True, b"residuals")
    assert rec.chunk_meta.extras["quality_metrics"] == {"source": "residual"}
    assert man_std.chunks[0].size_bytes < man_rect.chunks[0].size_bytes


@pytest.mark.parametrize("save_residuals, outliers, line", [
    (False, 0, None),
    (True, 0, "=== 0 outliers: skipping rectified version (residuals correct nothing) ==="),
])
def test_save_without_a_companion(tmp_path, capsys, save_residuals, outliers, line):
    pieces = FixedPieces(save_residuals_outliers=outliers)
    path = str(tmp_path / "cube.klvr")
    pieces.enc.save_klvr(path, save_residuals=save_residuals)
    assert pieces.calls == [{"quantization_bit": 16, "mask_mode": "static",
                             "save_residuals": save_residuals, "residual_threshold": 0.005,
                             "residual_dtype": "int16"}]
    expected = [f"=== Saving Standard Version: {path} ==="] + ([line] if line else []) + [
        "All Versions Saved."]
    assert capsys.readouterr().out.splitlines() == expected
    assert os.listdir(tmp_path) == ["cube.klvr"]
    assert read_container(path)[2].chunk_meta.has_residuals is False


@pytest.mark.parametrize("save_residuals, outliers, has_residuals, note", [
    (False, 0, False, False),
    (True, 2, True, False),
    (True, 0, False, True),
])
def test_chunk_blob_file(tmp_path, capsys, save_residuals, outliers, has_residuals, note):
    pieces = FixedPieces(save_residuals_outliers=outliers)
    out = tmp_path / "a" / "b" / "t0000_y0000_x0000.klvrc"
    meta, cm, size = pieces.enc.save_chunk_blob(str(out), 16, "dynamic-xor", save_residuals)
    assert pieces.calls[0]["mask_mode"] == "dynamic"
    blob = out.read_bytes()
    assert size == len(blob) and meta == cube_meta() and cm.has_residuals is has_residuals
    sections = read_chunk_bytes(blob)
    assert sections.residual_bytes == (b"residuals" if has_residuals else b"")
    lines = capsys.readouterr().out.splitlines()
    assert lines == ([" -> 0 outliers: saved as no-residual chunk (has_residuals=False)"]
                     if note else []) + [f" -> chunk blob written: {out}  (0.00 MB)"]
    assert sorted(os.listdir(out.parent)) == [out.name]


def test_chunk_blob_replaces_an_existing_file_only_when_complete(tmp_path, monkeypatch):
    out = tmp_path / "chunk.klvrc"
    out.write_bytes(b"previous")
    pieces = FixedPieces()

    def fail(fd):
        raise OSError("disk full")

    monkeypatch.setattr(os, "fsync", fail)
    with pytest.raises(OSError, match="disk full"):
        pieces.enc.save_chunk_blob(out)
    assert out.read_bytes() == b"previous" and os.listdir(tmp_path) == ["chunk.klvrc"]
    monkeypatch.undo()
    pieces.enc.save_chunk_blob(out)
    assert read_chunk_bytes(out.read_bytes()).weights_bytes == b"weights"


def test_size_line_in_megabytes():
    assert _fitsave.mb(1048576 * 3 // 2) == "1.50" and _fitsave.mb(1000) == "0.00"


@pytest.mark.parametrize("call", [
    lambda enc, p: enc.save_klvr(str(p / "x.klvr"), 16, "static", False, 0.005, "int16", 1),
    lambda enc, p: enc.save_klvr(),
    lambda enc, p: enc.save_chunk_blob(str(p / "x.klvrc"), bits=8),
])
def test_wrong_calls_do_nothing(tmp_path, capsys, call):
    pieces = FixedPieces()
    with pytest.raises(TypeError):
        call(pieces.enc, tmp_path)
    assert pieces.calls == [] and os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("save", ["save_klvr", "save_chunk_blob"])
def test_a_deformation_branch_is_refused(tmp_path, capsys, save):
    torch.manual_seed(0)
    enc = prepared_compressor(np.random.default_rng(0).random((2, 3, 3, 1)))
    enc.build_klvr_model(**TINY_NETWORK, enable_deformation=True)
    capsys.readouterr()
    with pytest.raises(ValueError, match="deformation branch"):
        getattr(enc, save)(str(tmp_path / "x.klvr"), mask_mode="dynamic-xor")
    assert os.listdir(tmp_path) == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("save", ["save_klvr", "save_chunk_blob"])
def test_saving_without_a_model_says_so(tmp_path, save):
    enc = prepared_compressor(np.zeros((1, 1, 1, 1)))
    with pytest.raises(AttributeError, match="no model"):
        getattr(enc, save)(str(tmp_path / "x.klvr"))

"""Stand-ins for the tiled encoder's orchestration tests: an in-memory source, a slab reader
that hands out tiny slabs without reading pixels, and a chunk trainer that writes a small valid
blob and records its calls."""

from __future__ import annotations

import sys
import types

import numpy as np
import pytest

from klvrkit.encoder.windowed import DataSource
from klvrkit.format.blobcodec import ChunkMeta, QuantizationInfo, write_chunk_bytes
import klvrkit.tiled.encoder as enc

MODEL = {
    "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 4, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
    "decoder_hidden": 16, "n_hidden_layers": 1, "disable_temporal": False,
}

DTYPE_SCALE = {"uint8": 0.25, "float32": 1.0}


class FakeSource(DataSource):
    name = "fake"

    def __init__(self, T=4, H=40, W=40, C=2, dtype="float32", **attrs):
        self.T, self.H, self.W, self.C = T, H, W, C
        self.dtype = dtype
        self.closed = 0
        for k, v in attrs.items():
            setattr(self, k, v)

    def close(self):
        self.closed += 1


def blob_bytes(tag: str = "x") -> bytes:
    meta = ChunkMeta(model_config={"tag": tag}, quantization_info=QuantizationInfo("float16"),
                     train_data_range=[[0.0, 1.0]])
    return write_chunk_bytes(meta, b"\0" * 64, b"")


class Harness:
    """Patches `klvrkit.tiled.encoder`: `open_source` gives `source`; the slab reader records
    its jobs and hands out 1x1x1 slabs (all NoData for the cells in `nodata`); the trainer writes
    a blob and raises at call number `fail_at` (counted from 1) when set. The planner's dtype
    table is a small one of its own, so that the lookup shows."""

    def __init__(self, monkeypatch, source):
        self.source = source
        self.jobs = []
        self.calls = []
        self.nodata = set()
        self.fail_at = None
        planner = types.ModuleType("klvrkit.encoder.sizeplanner")
        planner.DTYPE_SCALE = DTYPE_SCALE
        monkeypatch.setitem(sys.modules, "klvrkit.encoder.sizeplanner", planner)
        monkeypatch.setattr(enc, "open_source", lambda path, **kw: self.source)
        monkeypatch.setattr(enc, "_prefetch_chunk_volumes", self._prefetch)
        monkeypatch.setattr(enc, "_train_chunk", self._train)
        monkeypatch.setattr(enc, "_aggregate_metrics_sidecar", lambda payload, names: {})

    def _prefetch(self, jobs, src, data_scale, valid_range, enabled=True, *, dtype, lost=None):
        self.jobs.extend(jobs)
        self.read_args = (data_scale, valid_range, enabled, dtype)
        harness = self

        class Reader:
            def __init__(self):
                self.it = iter(list(jobs))

            def __next__(self):
                cid, _ = next(self.it)
                mask = np.full((1, 1, 1), cid in harness.nodata)
                return cid, (np.zeros((1, 1, 1, 1), dtype), mask)

            def close(self):
                src.close()

        return Reader()

    def _train(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail_at is not None and len(self.calls) == self.fail_at:
            raise RuntimeError("training interrupted")
        path = args[17]
        with open(path, "wb") as f:
            f.write(blob_bytes(path.name))
        return path.stat().st_size

    @property
    def trained(self):
        """Chunk ids trained, from the names of the staged blobs the trainer was given."""
        return [a[17].stem for a, _ in self.calls]


@pytest.fixture
def harness(monkeypatch):
    def make(**source_attrs):
        return Harness(monkeypatch, FakeSource(**source_attrs))

    return make

"""A `KLVRCompressor` in the state that loading and preparation leave for model building and
training, built without the constructor: one function, `prepared_compressor`, so that it can be
swapped for the real construction, loading and preparation."""

from __future__ import annotations

import numpy as np
import torch

from klvrkit.encoder.fitforge import KLVRCompressor

# A network small enough that a training step takes about a millisecond on the CPU.
TINY_NETWORK = dict(
    xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=2.0,
    xy_features_per_level=2, t_hash_size=8, t_base_resolution=4, t_n_levels=2,
    t_per_level_scale=2.0, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
    n_hidden_layers=1,
)


def prepared_compressor(cube=None, *, nodata=None, streaming_source=None, force_zero_training=False,
                        norm_mode=3, t_norms=None):
    """A compressor on the CPU with a `Plainloom` backend, loaded and prepared.

    In memory: `cube` is (frames, height, width, bands) in data units, `nodata` an optional
    boolean array of the same first three axes (True = NoData). Values are normalised per band by
    the range of the finite valid values; non-finite values stay as they are.
    Streamed: `streaming_source` is a `ZarrStreamingSource` (or an object with its interface);
    no host values exist and every frame of the source has a time.
    """
    enc = KLVRCompressor.__new__(KLVRCompressor)
    enc.train_mode = "torch_cpu"
    enc.train_backend = "torch"
    enc.device = "cpu"
    enc.use_amp = False
    enc.bytes_per_pixel = 4
    enc.global_start_date = None
    enc.global_end_date = None
    enc.model = None
    enc.streaming_source = None
    enc.cpu_values = None
    enc.cpu_mask = None

    if streaming_source is not None:
        n_frames = streaming_source.n_timesteps
        height, width = streaming_source.height, streaming_source.width
        n_bands = streaming_source.n_bands
        valid_range = streaming_source.valid_range
        data_range = [list(valid_range) if valid_range is not None else [0.0, 1.0]]
        enc.streaming_source = streaming_source
    else:
        cube = np.asarray(cube, dtype=np.float64)
        n_frames, height, width, n_bands = cube.shape
        invalid = (np.zeros(cube.shape[:3], dtype=bool) if nodata is None
                   else np.asarray(nodata, dtype=bool))
        rows = cube.reshape(-1, n_bands).copy()
        flat_invalid = invalid.reshape(-1)
        data_range = []
        for b in range(n_bands):
            col = rows[~flat_invalid, b]
            col = col[np.isfinite(col)]
            lo, hi = (float(col.min()), float(col.max())) if col.size else (0.0, 1.0)
            data_range.append([lo, hi])
        lo = np.array([r[0] for r in data_range])
        hi = np.array([r[1] for r in data_range])
        rows = (rows - lo) / ((hi - lo) + 0.000001)
        if force_zero_training:
            rows[flat_invalid] = 0.0
            mask = np.ones(flat_invalid.shape, dtype=bool)
        else:
            mask = ~flat_invalid
        enc.cpu_values = torch.from_numpy(rows.astype(np.float32))
        enc.cpu_mask = torch.from_numpy(mask)

    if t_norms is None:
        t_norms = np.linspace(0.0, 1.0, n_frames).tolist()
    enc.meta_info = {
        "n_bands": n_bands,
        "timestamps": [f"2020-01-{1 + i % 28:02d} 00:00:00" for i in range(n_frames)],
        "t_norms": list(t_norms),
        "height": height,
        "width": width,
        "norm_mode": norm_mode,
        "data_range": data_range,
        "use_log": False,
    }
    ys, xs = np.meshgrid(np.arange(height), np.arange(width), indexing="ij")
    xyz = np.stack([(xs.reshape(-1) + 0.5) / width, (ys.reshape(-1) + 0.5) / height], axis=1)
    enc.xyz_cache = torch.from_numpy(xyz.astype(np.float32))
    enc.time_lut = torch.tensor(t_norms, dtype=torch.float32, device=enc.device)
    return enc


class StandInNetwork(torch.nn.Module):
    """A network stand-in for the metrics passes: predicts `predict(coords)` (zeros by default)
    with `n_out` columns and records every coordinate batch it is called on."""

    def __init__(self, n_out, predict=None):
        super().__init__()
        self.n_out = n_out
        self.predict = predict
        self.calls = []

    def forward(self, coords):
        self.calls.append(coords.detach().clone())
        if self.predict is not None:
            return self.predict(coords), None
        return torch.zeros(coords.shape[0], self.n_out), None

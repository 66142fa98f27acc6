"""Chunks and single-chunk containers written the way the encoder lays them out (weights,
mask and residual sections, chunk and outer metadata), with a reference of what reading them
must give, computed independently of the reader with `Plainloom`."""

from __future__ import annotations

import lzma
import struct
from dataclasses import dataclass, field
from datetime import datetime, timedelta

import numpy as np
import torch

from klvrkit import _codec
from klvrkit.encoder.compression import fast_compress
from klvrkit.format import (Affine, AxisChunking, BandInfo, ChunkEntry, Manifest, Meta, TimeInfo,
                            encode_chunk_filename, write_container)
from klvrkit.format.blobcodec import (ChunkMeta, QuantizationInfo, ResidualInfo, TrainTimeRange,
                                      write_chunk_bytes)
from klvrkit.models.Plainloom import Plainloom

from native_cases import BASE, make_model

START = datetime(2021, 1, 1)
END = datetime(2021, 12, 31)


def iso(dt: datetime) -> str:
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def record_calls(obj, name: str) -> list:
    """Replace method `name` of `obj` by one that records its first argument; the list."""
    calls = []
    inner = getattr(obj, name)

    def wrapper(arg, *rest):
        calls.append(arg)
        return inner(arg, *rest)

    setattr(obj, name, wrapper)
    return calls


# ---- sections ---------------------------------------------------------------------------

def weights_section(model: Plainloom, flat: np.ndarray, mode: str):
    """(weights section, recipe, the float32 weights a reader must rebuild)."""
    components, names = model.export_weight_components()
    sizes = [int(c.numel()) for c in components]
    if mode == "float16":
        raw = flat.astype("<f2").tobytes()
        return fast_compress(raw), {"mode": "float16"}, flat.astype(np.float16).astype(np.float32)
    bits = 8 if mode.startswith("int8") else 16
    if mode.startswith("codec"):  # "codec8", "codec16": the codec's own weight writer
        bits = int(mode[5:])
        parts = np.split(flat, np.cumsum(sizes)[:-1])
        raw, scales, _ = _codec.weights_encode(parts, bits)
        code = np.int8 if bits == 8 else np.dtype("<i2")
        n_grid = sum(sizes[:-1])
        codes = np.frombuffer(raw, code, count=n_grid)
        recips = np.repeat([np.float32(1.0 / s) for s in scales], sizes[:-1])
        decoded = np.concatenate([codes.astype(np.float32) * recips.astype(np.float32),
                                  flat[n_grid:].astype(np.float16).astype(np.float32)])
        info = {"mode": f"int{bits}_per_tensor_f16dec", "scales": list(scales),
                "sizes": sizes[:-1], "components": names[:-1], "decoder_size": sizes[-1],
                "decoder_name": names[-1]}
        return fast_compress(raw), info, decoded
    qmax, code = (127, np.int8) if bits == 8 else (32767, np.dtype("<i2"))
    pieces, scales, decoded, off = [], [], [], 0
    for size in sizes[:-1]:
        values = flat[off:off + size]
        off += size
        scale = qmax / (float(np.abs(values).max()) + 1e-9)
        codes = np.round(values * np.float32(scale)).astype(code)
        pieces.append(codes.tobytes())
        scales.append(scale)
        decoded.append(codes.astype(np.float32) * np.float32(1.0 / scale))
    dec = flat[off:].astype("<f2")
    pieces.append(dec.tobytes())
    decoded.append(dec.astype(np.float32))
    info = {"mode": f"int{bits}_per_tensor_f16dec", "scales": scales, "sizes": sizes[:-1],
            "components": names[:-1], "decoder_size": sizes[-1], "decoder_name": names[-1]}
    return fast_compress(b"".join(pieces)), info, np.concatenate(decoded)


def mask_section(nodata: np.ndarray, mask_type: int) -> bytes:
    """Type byte, (F, H, W) as int32, then one length-prefixed zstd frame of packed bits per
    stored frame (first pixel in the most significant bit)."""
    f, h, w = nodata.shape
    parts = [struct.pack("<Biii", mask_type, f, h, w)]
    for frame in nodata:
        blob = fast_compress(np.packbits(frame.reshape(-1)).tobytes())
        parts += [struct.pack("<I", len(blob)), blob]
    return b"".join(parts)


EMPTY_RECORD = struct.pack("<fIII", 1.0, 0, 0, 0)


def residual_section(indices, values, shape, *, value_mode="perframe_int16", band_scales=None,
                     vals_codec="lzma"):
    """(chunked_v1 residual section, residual_info, the decoded (T, H, W, C) residuals)."""
    T, H, W, C = shape
    S = H * W * C
    indices = np.asarray(indices, np.int64)
    values = np.asarray(values, np.float32)
    order = np.argsort(indices, kind="stable")
    indices, values = indices[order], values[order]
    decoded = np.zeros(T * S, np.float32)
    n = indices.size
    dtype = "int16"
    if value_mode == "native":
        scales = np.asarray(band_scales, np.float64)
        d = np.round(values.astype(np.float64) / scales[indices % C])
        dtype = "int8" if n == 0 or np.abs(d).max() <= 127 else "int16"
    info = {"dtype": dtype, "value_mode": value_mode,
            "band_scales": list(band_scales) if value_mode == "native" else None,
            "threshold": 0.01, "scale": 1.0, "main_codec": "zstd", "outlier_layout": "chunked_v1",
            "outlier_count": n,
            "outlier_value_scale": 1.0 if n == 0 else max(float(np.abs(values).max()) / 32767,
                                                            1e-6),
            "outlier_vals_codec": vals_codec}
    if n == 0:
        return b"\0\0\0\0\0", info, decoded.reshape(shape)
    bounds = np.searchsorted(indices, np.arange(T + 1) * S, side="left")
    records, offsets = [], []
    size = 0
    lo_hi = (-128, 127) if dtype == "int8" else (-32768, 32767)
    for f in range(T):
        offsets.append(size)
        a, b = bounds[f], bounds[f + 1]
        if a == b:
            records.append(EMPTY_RECORD)
            size += len(EMPTY_RECORD)
            continue
        pos = indices[a:b] - f * S
        deltas = np.diff(pos, prepend=0).astype("<i4")
        v = values[a:b].astype(np.float64)
        if value_mode == "native":
            q = np.clip(np.round(v / scales[pos % C]), *lo_hi).astype(dtype)
            frame_scale = 1.0
            decoded[indices[a:b]] = q.astype(np.float32) * scales[pos % C].astype(np.float32)
        else:
            frame_scale = max(float(np.abs(v).max()) / 32767, 1e-6)
            q = np.clip(np.round(v / frame_scale), *lo_hi).astype("<i2")
            decoded[indices[a:b]] = q.astype(np.float32) * np.float32(frame_scale)
        pos_blob = fast_compress(deltas.tobytes())
        raw_vals = q.astype("<i2" if dtype == "int16" else np.int8).tobytes()
        vals_blob = (lzma.compress(raw_vals, format=lzma.FORMAT_XZ, preset=6)
                     if vals_codec == "lzma" else fast_compress(raw_vals))
        rec = (struct.pack("<fI", frame_scale, len(pos_blob)) + pos_blob
               + struct.pack("<II", b - a, len(vals_blob)) + vals_blob)
        records.append(rec)
        size += len(rec)
    offsets.append(size)
    section = (struct.pack("<IB", 0, 1) + struct.pack("<iiii", T, H, W, C)
               + struct.pack("<I", T + 1) + np.asarray(offsets, "<u8").tobytes()
               + b"".join(records))
    return section, info, decoded.reshape(shape)


def dense_section(values, shape, scale=0.01, outliers=()):
    """(dense main block + bitmap_v1 tail, residual_info, decoded volume): int16 dense values
    times `scale`, then (flat index, int16 value) outliers with value scale 0.5 replacing them."""
    codes = np.asarray(values, "<i2").reshape(-1)
    main = fast_compress(struct.pack("<qq", 0, 0) + codes.tobytes())
    decoded = codes.astype(np.float32) * np.float32(scale)
    tail = b"\0"
    if outliers:
        pos = np.array([p for p, _ in outliers])
        vals = np.array([v for _, v in outliers], "<i2")
        bits = np.zeros(codes.size, np.uint8)
        bits[pos] = 1
        bitmap = fast_compress(np.packbits(bits).tobytes())
        blob = fast_compress(vals[np.argsort(pos)].tobytes())
        tail = (b"\1" + struct.pack("<iiiiI", *shape, len(bitmap)) + bitmap
                + struct.pack("<fI", 0.5, len(blob)) + blob)
        decoded[pos] = vals.astype(np.float32) * np.float32(0.5)
    info = {"dtype": "int16", "scale": scale, "main_codec": "zstd", "outlier_layout": "bitmap_v1",
            "outlier_count": len(outliers), "outlier_vals_codec": "zstd"}
    return struct.pack("<I", len(main)) + main + tail, info, decoded.reshape(shape)


# ---- a whole chunk ----------------------------------------------------------------------

@dataclass
class Case:
    """One written chunk and what reading it must give."""
    blob: bytes
    meta: Meta
    model: Plainloom            # holds the weights a reader rebuilds
    config: dict
    shape: tuple
    data_range: list
    use_log: bool
    t_norms: np.ndarray
    nodata: np.ndarray | None   # (F, H, W), F = 1 for a static mask
    residuals: np.ndarray | None
    q_info: dict = field(default_factory=dict)
    path: str | None = None

    def write(self, path) -> str:
        T, H, W, _ = self.shape
        name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
        manifest = Manifest(
            chunk_grid={"time": AxisChunking(n=1, regular=True, size=T),
                        "y": AxisChunking(n=1, regular=True, size=H),
                        "x": AxisChunking(n=1, regular=True, size=W)},
            chunks=[ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                               file=name, size_bytes=len(self.blob))])
        write_container(path, self.meta, manifest, [(name, self.blob)])
        self.path = str(path)
        return self.path

    # reference values, computed without the reader ---------------------------------------

    def physical(self, rows, cols, t, *, residual_frame=None, mask=True, residuals=True):
        """(N, C) values of pixels (rows, cols) evaluated at normalised time t."""
        T, H, W, C = self.shape
        rows = np.asarray(rows, np.int64)
        cols = np.asarray(cols, np.int64)
        bh, bw = self.config.get("block_size", [1, 1])
        if (bh, bw) == (1, 1):
            x, y = (cols + 0.5) / W, (rows + 0.5) / H
        else:
            x = (cols // bw + 0.5) / -(-W // bw)
            y = (rows // bh + 0.5) / -(-H // bh)
        coords = np.stack([np.clip(x, 0, 1), np.clip(y, 0, 1), np.full(x.shape, t)], 1)
        with torch.no_grad():
            out = self.model(torch.from_numpy(coords.astype(np.float32)))[0].numpy()
        out = out.reshape(-1, bh, bw, C)[np.arange(rows.size), rows % bh, cols % bw]
        lo = np.array([r[0] for r in self.data_range], np.float64)
        hi = np.array([r[1] for r in self.data_range], np.float64)
        vals = out * (hi - lo) + lo
        if self.use_log:
            vals = np.expm1(vals)
        if residuals and self.residuals is not None and residual_frame is not None:
            vals = vals + self.residuals[residual_frame, rows, cols]
        if mask and self.nodata is not None and residual_frame is not None:
            f = 0 if self.nodata.shape[0] == 1 else residual_frame
            vals[self.nodata[f, rows, cols]] = np.nan
        return vals.astype(np.float32)

    def frame(self, t_idx, **kw):
        T, H, W, C = self.shape
        rr, cc = np.meshgrid(np.arange(H), np.arange(W), indexing="ij")
        return self.physical(rr.ravel(), cc.ravel(), self.t_norms[t_idx], residual_frame=t_idx,
                             **kw).reshape(H, W, C)


def legacy_meta(case: Case, **kw):
    """(parsed sections, chunk-local dataset_meta) of a case's blob, as container loading
    makes them."""
    from klvrkit.format.blobcodec import read_chunk_bytes
    from klvrkit.reader.reader import _build_legacy_dataset_meta

    sections = read_chunk_bytes(case.blob)
    entry = ChunkEntry(id=[0, 0, 0], bounds={}, file="chunks/t0000_y0000_x0000.klvrc",
                       size_bytes=len(case.blob))
    return sections, _build_legacy_dataset_meta(outer_meta=case.meta,
                                                chunk_meta=sections.chunk_meta,
                                                chunk_entry=entry, **kw)


def make_case(*, shape=(5, 12, 10, 3), quant="float16", mask="dynamic", residuals="perframe",
              block=(1, 1), use_log=False, seed=3, n_outliers=40, vals_codec="lzma",
              norm_mode=3, model_overrides=None) -> Case:
    T, H, W, C = shape
    rng = np.random.default_rng(seed)
    model, config, flat = make_model(n_output_dims=C, block_size=block,
                                     **(model_overrides or {}))
    config = dict(config)
    config.pop("norm_mode")
    config["train_mode"] = "tcnn"
    weights_bytes, q_info, decoded = weights_section(model, flat, quant)
    model.load_weights_from_flat_buffer(torch.from_numpy(decoded))
    model.eval()

    nodata = None
    mask_bytes = b""
    if mask == "codec":
        vol = rng.random((T, H, W)) < 0.15
        nodata = vol
        mask_bytes = _codec.mask_encode(~vol.reshape(-1), T, H, W)
    elif mask != "no":
        vol = rng.random((T, H, W)) < 0.15
        if mask == "static":
            nodata = vol.all(axis=0)[None] | (rng.random((1, H, W)) < 0.1)
            mask_bytes = mask_section(nodata, 0)
        else:
            vol[1] = False  # one frame without NoData pixels
            nodata = vol
            mask_bytes = mask_section(nodata, 1)

    dense = None
    res_bytes = b""
    info = None
    if residuals != "no":
        n = 0 if residuals == "empty" else n_outliers
        idx = rng.choice(T * H * W * C, n, replace=False)
        idx = idx[idx // (H * W * C) != 2]  # frame 2 keeps no outliers
        vals = rng.normal(0, 5.0, idx.size).astype(np.float32)
        if residuals == "dense":
            codes = rng.integers(-300, 300, T * H * W * C)
            res_bytes, info, dense = dense_section(
                codes, shape, outliers=[(int(i), int(v)) for i, v in zip(idx[:5], [9, -7, 3, 1, 2])])
        elif residuals == "codec":
            enc = _codec.residual_encode(np.ascontiguousarray(idx, np.int64), vals, T, H, W, C)
            res_bytes = enc["section"]
            info = {"dtype": enc["dtype"], "value_mode": enc["value_mode"], "band_scales": None,
                    "threshold": 0.01, "scale": 1.0, "main_codec": "zstd",
                    "outlier_layout": "chunked_v1", "outlier_count": enc["outlier_count"],
                    "outlier_value_scale": enc["outlier_value_scale"],
                    "outlier_vals_codec": "lzma"}
            dense = residual_section(idx, vals, shape)[2]
        elif residuals == "native":
            res_bytes, info, dense = residual_section(idx, np.round(vals / 0.25) * 0.25, shape,
                                                      value_mode="native",
                                                      band_scales=[0.25] * C,
                                                      vals_codec=vals_codec)
        else:
            res_bytes, info, dense = residual_section(idx, vals, shape, vals_codec=vals_codec)

    dates = [START + timedelta(days=int(d)) for d in np.linspace(0, 364, T)]
    data_range = [[float(-1 - i), float(2 + 3 * i)] for i in range(C)]
    extras = {} if norm_mode is None else {"norm_mode": norm_mode}
    chunk_meta = ChunkMeta(
        model_config=config,
        quantization_info=QuantizationInfo.from_dict(q_info),
        train_data_range=data_range,
        train_time_range=TrainTimeRange(iso(START), iso(END), T),
        has_residuals=info is not None,
        residual_info=None if info is None else ResidualInfo.from_dict(info),
        extras=extras,
    )
    blob = write_chunk_bytes(chunk_meta, weights_bytes, mask_bytes, res_bytes)
    meta = Meta(shape=[T, H, W, C], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo(f"b{i}") for i in range(C)], crs="EPSG:32633",
                transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0), use_log=use_log,
                time=TimeInfo(values=[iso(d) for d in dates], global_start=iso(START),
                              global_end=iso(END)))
    span = (END - START).total_seconds()
    t_norms = np.array([(d - START).total_seconds() / span for d in dates])
    return Case(blob, meta, model, config, shape, data_range, use_log, t_norms, nodata, dense,
                q_info)


__all__ = ["BASE", "Case", "legacy_meta", "make_case", "record_calls", "mask_section", "residual_section", "weights_section",
           "EMPTY_RECORD", "dense_section", "iso"]

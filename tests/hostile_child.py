"""Child side of the hostile-input tests: what runs here may kill the interpreter.

``hostile_child.py fuzz TARGET SEED N`` feeds N seeded mutations of valid input to one entry
point; ``hostile_child.py case NAME`` runs one named reproducer. Either prints one JSON object:
for every exception raised, its class and the names of its bases, how often it came and the first
message. The parent test decides which kinds are allowed; a signal shows as the exit status.
"""

from __future__ import annotations

import json
import random
import struct
import sys
import tempfile
import traceback
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from klvrkit import _codec, _native  # noqa: E402
from klvrkit.format import (  # noqa: E402
    AxisChunking, BandInfo, ChunkEntry, Container, Manifest, Meta, encode_chunk_filename,
    write_container,
)
from klvrkit.format.blobcodec import (  # noqa: E402
    ChunkMeta, QuantizationInfo, ResidualInfo, TrainTimeRange, read_chunk_bytes,
    write_chunk_bytes,
)
from klvrkit.reader.packedparams import packed_weights  # noqa: E402
from klvrkit.utils.compression import fast_decompress  # noqa: E402
from zipedit import set_header_field  # noqa: E402

_EXTREME_U32 = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def mutate(rng: random.Random, data: bytes, rounds: int = 3) -> bytes:
    """Up to ``rounds`` byte-level changes: a flipped bit, a lost, added or repeated run, an
    extreme little-endian word written over four bytes, or a cut."""
    b = bytearray(data)
    for _ in range(rng.randint(1, rounds)):
        if not b:
            b.append(rng.randrange(256))
            continue
        pos = rng.randrange(len(b))
        kind = rng.randrange(6)
        if kind == 0:
            b[pos] ^= 1 << rng.randrange(8)
        elif kind == 1:
            del b[pos:pos + rng.randint(1, 4)]
        elif kind == 2:
            b[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        elif kind == 3:
            b[pos:pos + 4] = struct.pack("<I", rng.choice(_EXTREME_U32))
        elif kind == 4:
            end = min(len(b), pos + rng.randint(1, 64))
            b[pos:pos] = b[pos:end]
        else:
            del b[pos:]
    return bytes(b)


# ---------------------------------------------------------------- containers and chunk blobs

def _chunk_blob(t: int) -> bytes:
    has_res = t % 2 == 1
    cm = ChunkMeta(
        {"xy_n_levels": 4, "block_size": [1, 1]},
        QuantizationInfo("int8_per_tensor_f16dec", scales=[0.5], sizes=[40], decoder_size=8),
        [[0.0, 1.0], [0.0, 2.0]],
        train_time_range=TrainTimeRange("2024-01-01", "2024-02-01", 2),
        has_residuals=has_res,
        residual_info=ResidualInfo(band_scales=[1.0, 2.0]) if has_res else None,
        extras={"norm_mode": "minmax", "quality": {"rmse": [0.1, 0.2]}},
    )
    mask = b"\x01" + struct.pack("<iii", 2, 2, 3) + bytes(5) if t else b""
    return write_chunk_bytes(cm, bytes(range(64)) * 4, mask, b"res" * 10 if has_res else b"")


def _containers(folder: Path) -> list[bytes]:
    """A two-chunk container with a sidecar, stored as written and with every member
    deflated, bzip2-ed and LZMA-compressed by a general ZIP writer."""
    blobs = [_chunk_blob(0), _chunk_blob(1)]
    entries = [
        ChunkEntry(id=[t, 0, 0], bounds={"time": [t, t + 1], "y": [0, 2], "x": [0, 3]},
                   file=encode_chunk_filename([t, 0, 0], ["time", "y", "x"]),
                   size_bytes=len(b))
        for t, b in enumerate(blobs)
    ]
    manifest = Manifest(chunk_grid={"time": AxisChunking(n=2, size=1),
                                    "y": AxisChunking(n=1, size=2),
                                    "x": AxisChunking(n=1, size=3)}, chunks=entries)
    meta = Meta(shape=[2, 2, 3, 2], axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo("red"), BandInfo("nir")], crs="EPSG:4326")
    path = folder / "base.klvr"
    write_container(path, meta, manifest, [(e.file, b) for e, b in zip(entries, blobs)],
                    sidecars={"metrics.json": b'{"rmse": [0.1, 0.2]}' * 20})
    out = [path.read_bytes()]
    for method in (zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
        other = folder / f"m{method}.klvr"
        with zipfile.ZipFile(path) as zin, zipfile.ZipFile(other, "w") as zout:
            for info in zin.infolist():
                data = zin.read(info.filename)
                info.compress_type = method
                zout.writestr(info, data)
        out.append(other.read_bytes())
    return out


def fuzz_container(rng: random.Random, n: int, record) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        bases = _containers(folder)
        path = folder / "case.klvr"
        for _ in range(n):
            path.write_bytes(mutate(rng, rng.choice(bases)))
            try:
                with Container.open(path) as c:
                    for entry in c.manifest.chunks:
                        for call in (c.peek_chunk_flags, c.read_chunk):
                            record(call, entry.file)
                    record(c.read_sidecar, "metrics.json")
                    record(c.has_sidecar, "metrics.json")
            except Exception as e:
                record.raised(e)


def _blobs() -> list[bytes]:
    return [_chunk_blob(0), _chunk_blob(1)]


_JUNK = [None, True, -1, 0, 2.5, 1e308, float("inf"), float("nan"), 2 ** 64, "", "7", "x",
         [], [1, "a"], {}, {"mode": None}]


def _deep(rng: random.Random) -> object:
    value: object = 0
    for _ in range(rng.choice([3, 40, 5000, 60000])):
        value = [value]
    return value


def _mutated_meta_blob(rng: random.Random) -> bytes:
    """A blob framed around a chunk-meta document with some members replaced by junk."""
    doc = _chunk_blob(1)
    (meta_len,) = struct.unpack_from("<I", doc)
    meta = json.loads(doc[4:4 + meta_len])
    for _ in range(rng.randint(1, 3)):
        target = meta
        key = rng.choice(list(meta))
        if isinstance(meta[key], dict) and meta[key] and rng.random() < 0.5:
            target = meta[key]
            key = rng.choice(list(target))
        target[key] = _deep(rng) if rng.random() < 0.15 else rng.choice(_JUNK)
    try:
        text = json.dumps(meta).encode()
    except RecursionError:
        text = b'{"model_config": ' + b"[" * 60000 + b"]" * 60000 + b"}"
    return struct.pack("<I", len(text)) + text + doc[4 + meta_len:]


def fuzz_blobcodec(rng: random.Random, n: int, record) -> None:
    bases = _blobs()
    for _ in range(n):
        blob = _mutated_meta_blob(rng) if rng.random() < 0.3 else mutate(rng, rng.choice(bases))
        record(read_chunk_bytes, blob)


# ---------------------------------------------------------------- zstd

def fuzz_zstd(rng: random.Random, n: int, record) -> None:
    noise = np.random.default_rng(rng.randrange(1 << 30)).bytes(3000)
    payloads = [b"", bytes(1000), noise, np.arange(5000, dtype=np.float32).tobytes()]
    frames = [_codec.zstd_compress(p, level=rng.choice([1, 3, 19])) for p in payloads]
    for _ in range(n):
        frame = mutate(rng, rng.choice(frames))
        # Limits well below the default keep what a mutated header may declare small.
        limit = rng.choice([0, 4096, 1 << 20, 1 << 24])
        record(fast_decompress, frame, max_output_size=limit)
        record(_codec.zstd_decompress, frame, limit)


# ---------------------------------------------------------------- the engine

# What the reader hands the engine (a network's recorded settings plus "type" and "norm_mode"),
# written out so the child does not load PyTorch.
_CONFIG = dict(
    type="Loomfield", norm_mode=3, temporal_mode="hash3d", spatial_dims=2, n_output_dims=3,
    xy_hash_size=10, xy_base_resolution=8, xy_n_levels=5, xy_per_level_scale=1.6,
    xy_features_per_level=2, t_hash_size=9, t_base_resolution=4, t_n_levels=3,
    t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.75, decoder_hidden=32,
    n_hidden_layers=2, disable_temporal=False,
)


def _configs() -> list[dict]:
    return [_CONFIG, dict(_CONFIG, disable_temporal=True),
            dict(_CONFIG, block_size=[2, 2], n_output_dims=2, n_hidden_layers=1)]


_ENGINE_JUNK = [None, True, -1, 0, 1, 2.5, 1e-300, 1e-46, 1e-30, 1e300, 2 ** 63, "", "3", "1.5",
                [], [0], [2, 2], [1, 0], {}, "Loomfield", "hash3d"]


def _mutated_config_text(rng: random.Random, config: dict) -> str:
    mutated = dict(config)
    keys = list(config) + ["type", "block_size", "norm_mode", "decoder_output_dim",
                           "temporal_mode", "enable_deformation"]
    for _ in range(rng.randint(1, 3)):
        key = rng.choice(keys)
        if rng.random() < 0.1:
            mutated[key] = "\0DEEP\0"
        else:
            mutated[key] = rng.choice(_ENGINE_JUNK)
    text = json.dumps(mutated)
    depth = rng.choice([33, 70000])
    text = text.replace('"\\u0000DEEP\\u0000"', "[" * depth + "]" * depth)
    if rng.random() < 0.2:
        text = mutate(rng, text.encode()).decode("utf-8", "replace")
    return text


def _exercise_decoder(dec, rng: random.Random) -> None:
    # Tables up to a few million weights are filled and queried; larger ones only built.
    if dec.n_params > 1 << 22:
        return
    dec.load_weights(np.full(dec.n_params, 0.01, np.float32))
    coords = np.array([[0, 0, 0], [1, 1, 1], [0.5, 0.25, 0.75], [np.nan, 0.5, 2.0]], np.float32)
    dec.forward(coords)
    dec.forward_window(0, 0, 8.0, 8.0, 3, 6, rng.random())


def _exercise_trainer(text: str, n_params: int) -> None:
    if n_params > 1 << 20:
        return
    trainer = _native.NativeTrainer(text)
    trainer.initialize_weights(seed=3)
    coords = np.random.default_rng(0).random((32, 3)).astype(np.float32)
    targets = np.zeros((32, trainer.output_dim), np.float32)
    trainer.train_step(coords, targets, 1e-3)
    trainer.forward(coords)


def fuzz_engine_config(rng: random.Random, n: int, record) -> None:
    configs = _configs()
    for _ in range(n):
        text = _mutated_config_text(rng, rng.choice(configs))
        try:
            dec = _native.NativeDecoder(text)
            _exercise_decoder(dec, rng)
            if rng.random() < 0.3:
                _exercise_trainer(text, dec.n_params)
            record.ok()
        except Exception as e:
            record.raised(e)


def _mutated_weights(rng: random.Random, n: int) -> np.ndarray:
    w = np.random.default_rng(rng.randrange(1 << 30)).normal(0, 1, n).astype(np.float32)
    kind = rng.randrange(7)
    if kind == 0:
        return w[: max(0, n - rng.randint(1, 5))]
    if kind == 1:
        return np.concatenate([w, w[: rng.randint(1, 5)]])
    if kind == 2:
        w[rng.randrange(n)] = rng.choice([np.nan, np.inf, -np.inf, 3e38])
        return w
    if kind == 3:
        return w.astype(rng.choice([np.float64, np.float16, np.int32]))
    if kind == 4:
        return w[::-1]
    if kind == 5:
        return w.reshape(1, -1)
    return w


def fuzz_engine_weights(rng: random.Random, n: int, record) -> None:
    configs = _configs()
    coords = np.random.default_rng(1).random((64, 3)).astype(np.float32)
    for _ in range(n):
        text = json.dumps(rng.choice(configs))
        dec = _native.NativeDecoder(text)
        try:
            if rng.random() < 0.5:
                dec.load_weights(_mutated_weights(rng, dec.n_params))
            else:
                q = np.random.default_rng(5).integers(-127, 128, dec.n_params).astype(np.int8)
                packed = packed_weights(q.tobytes(), {"mode": "int8_per_tensor_f16dec",
                                                      "scales": [64.0], "sizes": [dec.n_params],
                                                      "decoder_size": 0})
                recipe = list(packed.recipe)
                raw = packed.raw
                if rng.random() < 0.5:
                    raw = mutate(rng, bytes(raw), rounds=1)
                else:
                    i = rng.randrange(len(recipe))
                    recipe[i] = rng.choice(_EXTREME_U32 + [recipe[i] + 1, recipe[i] - 1])
                dec.load_packedparams(raw, recipe)
            dec.forward(coords)
            record.ok()
        except Exception as e:
            record.raised(e)


TARGETS = {
    "container": fuzz_container,
    "blobcodec": fuzz_blobcodec,
    "zstd": fuzz_zstd,
    "engine_config": fuzz_engine_config,
    "engine_weights": fuzz_engine_weights,
}


# ---------------------------------------------------------------- named reproducers

def _config_with(**change) -> dict:
    return dict(_CONFIG, **change)


def _deep_text(key: str, depth: int = 400000) -> str:
    text = json.dumps(_config_with(**{key: "\0DEEP\0"}))
    return text.replace('"\\u0000DEEP\\u0000"', "[" * depth + "]" * depth)


def _decode_once(dec) -> None:
    dec.load_weights(np.zeros(dec.n_params, np.float32))
    dec.forward(np.zeros((4, 3), np.float32))


def _train_once(text: str) -> None:
    trainer = _native.NativeTrainer(text)
    trainer.initialize_weights()
    coords = np.zeros((8, 3), np.float32)
    trainer.train_step(coords, np.zeros((8, trainer.output_dim), np.float32), 1e-3)


def _adapter(config: dict) -> None:
    from klvrkit.reader.inferbridge import NativeDecoder

    dec = NativeDecoder(config, device="cpu")
    n = _native.NativeDecoder(json.dumps(config)).n_params
    dec.load_weights(np.zeros(n, np.float32))
    dec.forward(np.zeros((4, 3), np.float32))


def _lzma_dictionary_bound() -> None:
    """An LZMA chunk member whose header asks for a 4 GiB dictionary reads correctly with the
    address space capped 512 MiB above what the interpreter already uses."""
    import resource

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "lzma.klvr"
        path.write_bytes(_containers(Path(tmp))[3])
        with zipfile.ZipFile(path) as zf:
            info = zf.getinfo(encode_chunk_filename([0, 0, 0], ["time", "y", "x"]))
        data = bytearray(path.read_bytes())
        name_len, extra_len = struct.unpack_from("<HH", data, info.header_offset + 26)
        props = info.header_offset + 30 + name_len + extra_len + 4
        struct.pack_into("<I", data, props + 1, 0xFFFFFFFF)
        path.write_bytes(bytes(data))
        used = int(next(line.split()[1] for line in open("/proc/self/status")
                        if line.startswith("VmSize:"))) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
        with Container.open(path) as c:
            if c.read_chunk(info.filename) != _chunk_blob(0):
                raise AssertionError("LZMA member read back changed")


def _cap_address_space(margin: int) -> None:
    """Allow the interpreter `margin` bytes of address space beyond what it uses now."""
    import resource

    used = int(next(line.split()[1] for line in open("/proc/self/status")
                    if line.startswith("VmSize:"))) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (used + margin, resource.RLIM_INFINITY))


def _one_chunk_container(path: Path, *, shape, chunk_size=None, write_chunk=None) -> str:
    """A container of one chunk covering frames [0, 2) of a cube declared `shape`; the chunk
    member is the blob stored, or written by `write_chunk(zip_file, name)` declaring
    `chunk_size` bytes."""
    blob = _chunk_blob(0)
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, 2], "y": [0, 2], "x": [0, 3]},
                       file=name, size_bytes=len(blob) if chunk_size is None else chunk_size)
    manifest = Manifest(chunk_grid={"time": AxisChunking(n=1, size=2),
                                    "y": AxisChunking(n=1, size=2),
                                    "x": AxisChunking(n=1, size=3)}, chunks=[entry])
    meta = Meta(shape=list(shape), axes=["time", "y", "x", "band"], dtype="float32",
                bands=[BandInfo("red"), BandInfo("nir")])
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("meta.json", meta.to_json())
        zf.writestr("manifest.json", json.dumps(manifest.to_dict()))
        if write_chunk is None:
            zf.writestr(zipfile.ZipInfo(name), blob, zipfile.ZIP_STORED)
        else:
            write_chunk(zf, name)
    return str(path)


def _meta_shape_short() -> None:
    """A meta whose shape is shorter than its axes: the container opens, and the count read
    past the shape's end is an IndexError, also where a dataset of it opens."""
    from klvrkit.dataset.dataset import KLVRDataset

    with tempfile.TemporaryDirectory() as tmp:
        path = _one_chunk_container(Path(tmp) / "short.klvr", shape=[2, 2, 3])
        with Container.open(path) as c:
            (c.meta.n_frames, c.meta.height, c.meta.width)
        _cap_address_space(512 << 20)
        with KLVRDataset(path, mode="native_cpu") as ds:
            ds.series((0, 0))


def _declared_shape_uncovered() -> None:
    """A cube of 10^9 frames declared by a small file whose chunks cover two: reading a series
    would size its result by the declaration (7.45 GiB)."""
    from klvrkit.dataset.dataset import KLVRDataset

    with tempfile.TemporaryDirectory() as tmp:
        path = _one_chunk_container(Path(tmp) / "long.klvr", shape=[10 ** 9, 2, 3, 2])
        _cap_address_space(512 << 20)
        with KLVRDataset(path, mode="native_cpu") as ds:
            ds.series((0, 0))


_BOMB_BYTES = 1 << 30


def _inflating_chunk() -> None:
    """A chunk member of 64 KiB of zeros deflated to a few hundred bytes, whose headers and
    manifest declare 1 GiB: refused before it is inflated."""
    from klvrkit.dataset.dataset import KLVRDataset

    def zeros(zf, name):
        zf.writestr(zipfile.ZipInfo(name), bytes(1 << 16), zipfile.ZIP_DEFLATED)

    with tempfile.TemporaryDirectory() as tmp:
        path = _one_chunk_container(Path(tmp) / "bomb.klvr", shape=[2, 2, 3, 2],
                                    chunk_size=_BOMB_BYTES, write_chunk=zeros)
        set_header_field(path, encode_chunk_filename([0, 0, 0], ["time", "y", "x"]),
                         22, 24, "<I", _BOMB_BYTES)
        _cap_address_space(512 << 20)
        with KLVRDataset(path, mode="native_cpu") as ds:
            ds.series((0, 0))


CASES = {
    **{f"deep_{key}_{cls}": (lambda key=key, cls=cls: getattr(_native, cls)(_deep_text(key)))
       for key in ("type", "n_bands", "xy_n_levels", "block_size")
       for cls in ("NativeDecoder", "NativeTrainer")},
    "tiny_base_decoder": lambda: _decode_once(
        _native.NativeDecoder(json.dumps(_config_with(xy_base_resolution=1e-300)))),
    "tiny_scale_decoder": lambda: _decode_once(
        _native.NativeDecoder(json.dumps(_config_with(t_per_level_scale=1e-30)))),
    "tiny_base_trainer": lambda: _train_once(json.dumps(_config_with(t_base_resolution=1e-300))),
    "tiny_scale_trainer": lambda: _train_once(json.dumps(_config_with(xy_per_level_scale=1e-30))),
    "tiny_base_adapter": lambda: _adapter(_config_with(xy_base_resolution=1e-300)),
    "lzma_dictionary_bound": _lzma_dictionary_bound,
    "meta_shape_short": _meta_shape_short,
    "declared_shape_uncovered": _declared_shape_uncovered,
    "inflating_chunk": _inflating_chunk,
}


# ---------------------------------------------------------------- reporting

class Recorder:
    def __init__(self) -> None:
        self.kinds: dict[str, dict] = {}
        self.n_ok = 0

    def __call__(self, fn, *args, **kwargs) -> None:
        try:
            fn(*args, **kwargs)
            self.n_ok += 1
        except Exception as e:
            self.raised(e)

    def ok(self) -> None:
        self.n_ok += 1

    def raised(self, e: BaseException) -> None:
        name = f"{type(e).__module__}.{type(e).__qualname__}"
        entry = self.kinds.setdefault(name, {
            "bases": [c.__name__ for c in type(e).__mro__],
            "count": 0,
            "first": f"{str(e)[:300]}\n{''.join(traceback.format_exception(e)[-3:])[:1500]}",
        })
        entry["count"] += 1


def main(argv: list[str]) -> int:
    rec = Recorder()
    if argv[0] == "fuzz":
        target, seed, n = argv[1], int(argv[2]), int(argv[3])
        TARGETS[target](random.Random(seed), n, rec)
    elif argv[0] == "case":
        rec(CASES[argv[1]])
    else:
        raise SystemExit(f"unknown mode {argv[0]!r}")
    print(json.dumps({"ok": rec.n_ok, "kinds": rec.kinds}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Write a small container from synthetic data and read it back.

Encoding needs CUDA with tiny-cuda-nn until the CPU encoder front exists, so this is the
container round trip alone: a `Meta`, one chunk blob whose weights are a zstd payload of
synthetic float16 values, the manifest, a "metrics.json" sidecar; then the container is opened again and every piece compared with what was written.

It imports the installed package: run it with a venv's python after `pip install .`, or as
`make demo` from the checkout.
"""

import json
import sys
import tempfile
from pathlib import Path

import numpy as np

from klvrkit.encoder.compression import fast_compress
from klvrkit.format import (
    Affine,
    AxisChunking,
    BandInfo,
    ChunkEntry,
    Container,
    Manifest,
    Meta,
    TimeInfo,
    encode_chunk_filename,
    write_container,
)
from klvrkit.format.blobcodec import (
    ChunkMeta,
    QuantizationInfo,
    TrainTimeRange,
    read_chunk_bytes,
    write_chunk_bytes,
)
from klvrkit.utils.compression import fast_decompress

T, H, W = 6, 32, 48
DATES = [f"2024-{month:02d}-01T00:00:00" for month in range(1, T + 1)]


def build():
    rng = np.random.default_rng(7)
    weights = rng.standard_normal(4096).astype(np.float16)
    meta = Meta(
        shape=[T, H, W, 2],
        axes=["time", "y", "x", "band"],
        dtype="float32",
        bands=[BandInfo("red", unit="reflectance"), BandInfo("nir", unit="reflectance")],
        crs="EPSG:32633",
        transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0),
        time=TimeInfo(values=DATES, global_start=DATES[0], global_end=DATES[-1]),
    )
    chunk_meta = ChunkMeta(
        model_config={"n_levels": 8, "log2_hashmap_size": 12, "n_neurons": 32},
        quantization_info=QuantizationInfo("float16", sizes=[weights.size],
                                           components=["all"]),
        train_data_range=[[0.0, 0.6], [0.0, 0.9]],
        train_time_range=TrainTimeRange(DATES[0], DATES[-1], T),
        extras={"norm_mode": "minmax"},
    )
    blob = write_chunk_bytes(chunk_meta, fast_compress(weights.tobytes()), b"")
    name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
    manifest = Manifest(
        chunk_grid={"time": AxisChunking(n=1, size=T), "y": AxisChunking(n=1, size=H),
                    "x": AxisChunking(n=1, size=W)},
        chunks=[ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                           file=name, size_bytes=len(blob))],
    )
    metrics = json.dumps({"chunks": 1, "rmse": [0.0, 0.0]}).encode()
    return meta, manifest, [(name, blob)], metrics, weights, chunk_meta


def main() -> int:
    print("klvrkit demo: encoding needs CUDA until the CPU encoder front exists; this is the "
          "container round trip on synthetic data.")
    meta, manifest, chunks, metrics, weights, chunk_meta = build()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "demo.klvr"
        write_container(path, meta, manifest, chunks, sidecars={"metrics.json": metrics})
        print(f"wrote {path.name}: {path.stat().st_size} bytes, {len(chunks)} chunk, "
              f"{weights.size} float16 weights")
        with Container.open(path) as c:
            problems = []
            if c.meta != meta:
                problems.append("meta.json differs")
            if c.manifest != manifest:
                problems.append("manifest.json differs")
            for entry in c.manifest.chunks:
                sections = read_chunk_bytes(c.read_chunk(entry.file))
                stored = np.frombuffer(fast_decompress(sections.weights_bytes), np.float16)
                if not np.array_equal(stored, weights):
                    problems.append(f"{entry.file}: weights differ")
                if sections.chunk_meta != chunk_meta:
                    problems.append(f"{entry.file}: chunk metadata differs")
                flags = c.peek_chunk_flags(entry.file)
                print(f"  {entry.file}: bounds {entry.bounds}, flags {flags}")
            if c.read_sidecar("metrics.json") != metrics:
                problems.append("metrics.json differs")
    if problems:
        print("round trip FAILED: " + "; ".join(problems))
        return 1
    print("round trip OK: meta, manifest, chunk blob, weights and sidecar read back unchanged")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Child side of the hostile-container test of the reader: what runs here may kill the
interpreter.

``hostile_reader_child.py FOLDER named`` instead applies each named mutation (a fault with a
documented place and kind of failure) to every base that has the field it changes, and reports
per mutant what its load and its queries raised.

``hostile_reader_child.py FOLDER SEED N`` loads the base chunks in FOLDER (``*.klvrc`` with
their ``*.json`` chunk-local metadata, ``*.klvr`` containers), then N seeded mutants of them:
bit flips, cuts and forged lengths, offsets and counts in the mask, residual and weight
sections and in the chunk metadata. Each mutant is loaded and queried; the address space is
capped a fixed margin above what the loaded bases used, so an allocation that the declared
shapes do not need shows as MemoryError. Prints one JSON object as ``hostile_child.py`` does.
"""

from __future__ import annotations

import contextlib
import copy
import io
import json
import random
import resource
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "python"))
sys.path.insert(0, str(HERE.parent))

import numpy as np  # noqa: E402

from hostile_child import Recorder, mutate  # noqa: E402
from klvrkit import _codec  # noqa: E402
from klvrkit.encoder.compression import fast_compress  # noqa: E402
from klvrkit.format import AxisChunking, ChunkEntry, Manifest, Meta, write_container  # noqa: E402
from klvrkit.reader.reader import KLVRReader  # noqa: E402
from klvrkit.utils.compression import fast_decompress  # noqa: E402

MARGIN = 768 << 20
_I32 = [0, 1, -1, 2, 7, 2 ** 31 - 1, -2 ** 31, 2 ** 16, 3]
_U32 = [0, 1, 2, 15, 16, 17, 0x7FFFFFFF, 0xFFFFFFFF, 1 << 20]
_U64 = [0, 1, 16, 2 ** 32, 2 ** 63, 2 ** 64 - 1]
_F32 = [0.0, -1.0, float("nan"), float("inf"), 1e38, 1e-45]
_JUNK = [None, True, -1, 0, 1, 2.5, 1e308, float("inf"), float("nan"), 2 ** 40, 2 ** 64, "", "x",
         "int8", "lzma", "native", "bitmap_v1", [], [0], [1, 2], [[0, 1]], [-5] * 3, [2 ** 33],
         {}]


def sections(blob: bytes) -> list[bytes]:
    """The blob's sections: chunk metadata JSON, weights, mask, and residuals if present."""
    out, off = [], 0
    while off < len(blob):
        (n,) = struct.unpack_from("<I", blob, off)
        out.append(blob[off + 4 : off + 4 + n])
        off += 4 + n
    return out


def frame(parts: list[bytes]) -> bytes:
    return b"".join(struct.pack("<I", len(p)) + p for p in parts)


def forge(rng: random.Random, data: bytes, places: list[tuple[int, str]]) -> bytes:
    """Write an extreme value over one of the structural fields at `places`."""
    if not places:
        return mutate(rng, data)
    off, kind = rng.choice(places)
    b = bytearray(data)
    fmt, values = {"i": ("<i", _I32), "I": ("<I", _U32), "Q": ("<Q", _U64),
                   "f": ("<f", _F32), "B": ("<B", [0, 1, 2, 255])}[kind]
    packed = struct.pack(fmt, rng.choice(values))
    b[off : off + len(packed)] = packed
    return bytes(b[: len(data)])


def mask_fields(mask: bytes) -> list[tuple[int, str]]:
    places = [(0, "B"), (1, "i"), (5, "i"), (9, "i")]
    off = 13
    while off + 4 <= len(mask):
        places.append((off, "I"))
        (n,) = struct.unpack_from("<I", mask, off)
        off += 4 + n
    return places


def residual_fields(res: bytes) -> list[tuple[int, str]]:
    places = [(0, "I"), (4, "B")]
    if len(res) < 25 or res[:5] != b"\0\0\0\0\1":  # only the chunked tail has these fields
        return places
    places += [(5, "i"), (9, "i"), (13, "i"), (17, "i"), (21, "I")]
    (count,) = struct.unpack_from("<I", res, 21)
    table = 25
    count = min(count, (len(res) - table) // 8)
    places += [(table + 8 * k, "Q") for k in range(count)]
    records = table + 8 * count
    offsets = struct.unpack_from(f"<{count}Q", res, table)
    for start in offsets[:-1]:
        rec = records + start
        if rec + 16 > len(res):
            break
        (p_len,) = struct.unpack_from("<I", res, rec + 4)
        places += [(rec, "f"), (rec + 4, "I"), (rec + 8 + p_len, "I"), (rec + 12 + p_len, "I")]
    return places


def junk_meta(rng: random.Random, meta_json: bytes) -> bytes:
    doc = json.loads(meta_json)
    for _ in range(rng.randint(1, 3)):
        target = doc
        key = rng.choice(list(doc))
        while isinstance(target[key], dict) and target[key] and rng.random() < 0.7:
            target = target[key]
            key = rng.choice(list(target))
        if isinstance(target[key], list) and target[key] and rng.random() < 0.5:
            target[key][rng.randrange(len(target[key]))] = copy.deepcopy(rng.choice(_JUNK))
        else:
            target[key] = copy.deepcopy(rng.choice(_JUNK))
    return json.dumps(doc).encode()


def mutant(rng: random.Random, blob: bytes) -> bytes:
    parts = sections(blob)
    which = rng.randrange(len(parts))
    part = parts[which]
    style = rng.random()
    if which == 0:
        parts[0] = junk_meta(rng, part) if style < 0.7 else mutate(rng, part, rounds=1)
    elif style < 0.5 and which == 2 and part:
        parts[2] = forge(rng, part, mask_fields(part))
    elif style < 0.5 and which == 3:
        parts[3] = forge(rng, part, residual_fields(part))
    elif style < 0.6 and which == 1:
        parts[1] = forge(rng, part, [(k, "B") for k in range(min(len(part), 14))])
    else:
        parts[which] = mutate(rng, part)
    out = frame(parts)
    if rng.random() < 0.1:  # forge a section length itself, or cut the blob
        out = mutate(rng, out, rounds=1)
    return out


# ---- named mutations: each a fault with a documented place and kind of failure;
# (name, blob, dataset_meta) or None where the base has no such field

def _mask_records(mask: bytes) -> list[int]:
    """Offsets of the frame records' length fields in a mask section."""
    kind, T = mask[0], struct.unpack_from("<i", mask, 1)[0]
    out, off = [], 13
    for _ in range(1 if kind == 0 else max(T, 0)):
        if off + 4 > len(mask):
            break
        out.append(off)
        off += 4 + struct.unpack_from("<I", mask, off)[0]
    return out


def _mask_cut_record(parts, meta):
    mask = parts[2]
    if not mask or mask[0] != 1:
        return None
    parts[2] = mask[:_mask_records(mask)[-1]]
    return parts, meta


def _mask_length_past(parts, meta):
    mask = bytearray(parts[2])
    if not mask:
        return None
    struct.pack_into("<I", mask, _mask_records(bytes(mask))[0], len(mask))
    parts[2] = bytes(mask)
    return parts, meta


def _residual_position_outside(parts, meta):
    """A frame record of the chunked outliers whose last position lies past the frame."""
    res = parts[3] if len(parts) > 3 else b""
    if len(res) < 25 or res[:5] != b"\0\0\0\0\1":
        return None
    T, H, W, C, offsets, records = _codec.residual_chunked_parse(res[5:])
    offsets = [int(v) for v in offsets]
    for t in range(T):
        rec = records[offsets[t]:offsets[t + 1]]
        (p_len,) = struct.unpack_from("<I", rec, 4)
        deltas = np.frombuffer(fast_decompress(rec[8:8 + p_len]), "<i4").copy()
        if deltas.size == 0:
            continue
        deltas[-1] += H * W * C
        pos = fast_compress(deltas.tobytes())
        new = rec[:4] + struct.pack("<I", len(pos)) + pos + rec[8 + p_len:]
        grow = len(new) - len(rec)
        offsets = offsets[:t + 1] + [o + grow for o in offsets[t + 1:]]
        records = records[:offsets[t]] + new + records[offsets[t] + len(rec):]
        table = res[:25] + np.asarray(offsets, "<u8").tobytes()
        parts[3] = table + records
        return parts, meta
    return None


def _chunk_doc(parts, change):
    doc = json.loads(parts[0])
    if change(doc) is False:
        return None
    parts[0] = json.dumps(doc).encode()
    return parts


def _quant_scale_zero(parts, meta):
    def change(doc):
        q = doc["quantization_info"]
        if q.get("scales"):
            q["scales"][-1] = 0
        elif "scale" in q:
            q["scale"] = 0
        else:
            return False
    parts = _chunk_doc(parts, change)
    return None if parts is None else (parts, meta)


def _norm_mode_text(parts, meta):
    parts = _chunk_doc(parts, lambda doc: doc.__setitem__("norm_mode", "3"))
    return parts, dict(meta, norm_mode="3")


NAMED = {
    "mask_cut_record": _mask_cut_record,
    "mask_length_past": _mask_length_past,
    "residual_position_outside": _residual_position_outside,
    "quant_scale_zero": _quant_scale_zero,
    "norm_mode_text": _norm_mode_text,
}


def named(folder: Path) -> dict:
    """For each named mutation of each base: what loading raised, and what the queries of a
    mutant that loaded raised (kind names, in order, None for a success)."""
    out: dict[str, list] = {name: [] for name in NAMED}
    for blob_path in sorted(folder.glob("*.klvrc")):
        doc = json.loads(blob_path.with_suffix(".json").read_text())
        blob, meta = blob_path.read_bytes(), doc["dataset_meta"]
        T, H, W, _ = meta["shape"]
        for name, make in NAMED.items():
            made = make(sections(blob), copy.deepcopy(meta))
            if made is None:
                continue
            parts, bad_meta = made
            r = KLVRReader("native_cpu")
            try:
                r.load_chunk_bytes(frame(parts), bad_meta)
                load = None
            except Exception as e:  # noqa: BLE001 - reported to the parent
                load = [c.__name__ for c in type(e).__mro__]
            kinds = []
            if load is None:
                for q in queries(T, H, W):
                    try:
                        q(r)
                        kinds.append(None)
                    except Exception as e:  # noqa: BLE001 - reported to the parent
                        kinds.append([c.__name__ for c in type(e).__mro__])
            out[name].append({"base": blob_path.stem, "load": load, "queries": kinds})
    return out


def queries(T: int, H: int, W: int):
    rows, cols = np.array([0, H - 1, H // 2]), np.array([W - 1, 0, W // 2])
    return [
        lambda r: r.reconstruct_single_frame(0),
        lambda r: r.reconstruct_single_frame(T - 1, apply_mask=False),
        lambda r: r.reconstruct_window(None, 1, 1, H - 2, W - 2, t_norm=0.4),
        lambda r: r.reconstruct_pixel_series(H - 1, W - 1),
        lambda r: r.reconstruct_points(rows, cols, t_idx=T // 2),
        lambda r: r.reconstruct_points_times(rows, cols, [T - 1, 0]),
        lambda r: r.reconstruct_point_series(rows, cols),
        lambda r: r.get_mask(T - 1),
        lambda r: r.get_mask_decimated(1, np.arange(0, H, 2), np.arange(W)),
        lambda r: r.get_mask_points(0, rows, cols),
        lambda r: r.get_point_mask_series(rows, cols),
        lambda r: r.get_residual(1),
        lambda r: r.estimated_resident_bytes,
    ]


def write_single(path: Path, meta: Meta, blob: bytes) -> None:
    T, H, W = meta.n_frames, meta.height, meta.width
    entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                       file="chunks/t0000_y0000_x0000.klvrc", size_bytes=len(blob))
    grid = {"time": AxisChunking(n=1, size=T), "y": AxisChunking(n=1, size=H),
            "x": AxisChunking(n=1, size=W)}
    write_container(path, meta, Manifest(chunk_grid=grid, chunks=[entry]), [(entry.file, blob)])


def main(argv: list[str]) -> int:
    if argv[1] == "named":
        with contextlib.redirect_stdout(io.StringIO()):
            report = named(Path(argv[0]))
        print(json.dumps(report))
        return 0
    folder, seed, n = Path(argv[0]), int(argv[1]), int(argv[2])
    bases = []
    for blob_path in sorted(folder.glob("*.klvrc")):
        doc = json.loads(blob_path.with_suffix(".json").read_text())
        bases.append((blob_path.read_bytes(), doc["dataset_meta"], Meta.from_dict(doc["meta"])))
    rec = Recorder()
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        for blob, meta, _ in bases:  # the bases load and answer: the mutants start from there
            r = KLVRReader("native_cpu")
            r.load_chunk_bytes(blob, copy.deepcopy(meta))
            T, H, W, _ = meta["shape"]
            for q in queries(T, H, W):
                q(r)
        used = int(next(line.split()[1] for line in open("/proc/self/status")
                        if line.startswith("VmSize:"))) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + MARGIN, resource.RLIM_INFINITY))
        rng = random.Random(seed)
        for i in range(n):
            blob, meta, outer = rng.choice(bases)
            bad = mutant(rng, blob)
            T, H, W, _ = meta["shape"]
            r = KLVRReader("native_cpu")
            if i % 10 == 0:
                path = folder / "mutant.klvr"
                write_single(path, outer, bad)
                rec(r.load, path)
            else:
                rec(r.load_chunk_bytes, bad, copy.deepcopy(meta))
            for q in queries(T, H, W):
                rec(q, r)
            sink.seek(0)
            sink.truncate()
    print(json.dumps({"ok": rec.n_ok, "kinds": rec.kinds}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Mutated containers never crash, hang or over-allocate the reader: seeded mutants of the
encoder's golden chunks and of chunks written here the encoder's way are loaded and queried in a
child process under a capped address space, and may only raise the kinds the reader
documents."""

import json
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from childenv import child_env
from klvrkit.format import ChunkEntry, Container
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.reader.reader import _build_legacy_dataset_meta

from klvr_fixtures import make_case

CHILD = Path(__file__).with_name("hostile_reader_child.py")
GOLDEN = Path(__file__).parents[1] / "fixtures" / "golden" / "encoder"

BASES = {
    "dynamic-chunked": dict(),
    "static-native-block": dict(quant="int8_per_tensor_f16dec", mask="static",
                                residuals="native", block=(2, 2)),
    "codec-writers": dict(quant="codec16", mask="codec", residuals="codec", shape=(3, 10, 6, 4),
                          vals_codec="zstd"),
    "dense-bitmap": dict(residuals="dense", mask="no", shape=(4, 9, 7, 2)),
}

# ValueError covers the codecs' ZstdError and XzError and NativeCapabilityError; KLVRError the
# residual loading's DecompressionError; RuntimeError "Model not loaded." after a failed load;
# TypeError a model configuration entry of the wrong kind, which the engine's check names. A
# damaged chunk metadata field is a ValueError (a missing one a KeyError as well, one of the
# wrong kind a TypeError); IndexError a frame that a cut mask or residual track lacks, a band
# out of range or a residual position outside its frame; ZeroDivisionError a weight scale of
# 0; NotImplementedError a normalisation mode other than 3 where a window or series is
# decoded. Never a bare KeyError or an OverflowError.
ALLOWED = {"ValueError", "TypeError", "RuntimeError", "KLVRError", "IndexError",
           "ZeroDivisionError", "NotImplementedError"}


def write_bases(folder: Path) -> None:
    """The chunks of the test's own cases and of the encoder's golden containers, each with
    its chunk-local metadata and its container's."""
    bases = []
    for name, kw in BASES.items():
        case = make_case(**kw)
        bases.append((name, case.blob, case.meta, read_chunk_bytes(case.blob), None))
    for path in sorted(GOLDEN.glob("*.klvr")):
        with Container.open(path) as c:
            entry = c.manifest.chunks[0]
            blob = c.read_chunk(entry.file)
            bases.append((path.stem, blob, c.meta, read_chunk_bytes(blob), entry))
    for name, blob, outer, sections, entry in bases:
        entry = entry or ChunkEntry(id=[0, 0, 0], bounds={}, file="chunks/c.klvrc",
                                    size_bytes=len(blob))
        meta = _build_legacy_dataset_meta(outer_meta=outer, chunk_meta=sections.chunk_meta,
                                          chunk_entry=entry)
        (folder / f"{name}.klvrc").write_bytes(blob)
        (folder / f"{name}.json").write_text(json.dumps(
            {"dataset_meta": meta, "meta": outer.to_dict()}))


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc/self/status")
@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_chunks_raise_only_documented_kinds(tmp_path, seed):
    write_bases(tmp_path)
    proc = subprocess.run([sys.executable, str(CHILD), str(tmp_path), str(seed), "800"],
                          capture_output=True, text=True, timeout=180,
                          env=child_env(MALLOC_ARENA_MAX="2"))
    if proc.returncode < 0:
        pytest.fail(f"child killed by {signal.Signals(-proc.returncode).name}: "
                    f"{proc.stderr[-2000:]}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    undocumented = {name: kind["first"] for name, kind in report["kinds"].items()
                    if not set(kind["bases"]) & ALLOWED}
    assert undocumented == {}
    assert report["ok"] > 0 and report["kinds"]


# Where each named mutation fails, and as what: at load, or (the chunk loads) in the queries
# that read what is damaged or missing; "query?" where every query may also succeed.
FAILS_AT = {
    "mask_cut_record": ("query", {"IndexError"}),
    # the first record claims the rest of the section: a later frame has no entry, while a
    # static mask's one frame is whole and reads as stored
    "mask_length_past": ("query?", {"IndexError", "ValueError"}),
    "quant_scale_zero": ("load", {"ZeroDivisionError"}),
    "norm_mode_text": ("query", {"NotImplementedError"}),
    "residual_position_outside": ("query", {"IndexError"}),
}


def test_named_mutations_fail_where_and_as_documented(tmp_path):
    write_bases(tmp_path)
    proc = subprocess.run([sys.executable, str(CHILD), str(tmp_path), "named"],
                          capture_output=True, text=True, timeout=180, env=child_env())
    if proc.returncode < 0:
        pytest.fail(f"child killed by {signal.Signals(-proc.returncode).name}: "
                    f"{proc.stderr[-2000:]}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report.keys() == FAILS_AT.keys()
    for name, mutants in report.items():
        assert mutants, f"no base has the field {name} changes"
        at, kinds = FAILS_AT[name]
        for m in mutants:
            where = (name, m["base"])
            if at == "load":
                assert m["load"] is not None and kinds & set(m["load"]), where
            else:
                assert m["load"] is None, where
                raised = [bases for bases in m["queries"] if bases]
                assert raised or at == "query?", where
                assert all(kinds & set(bases) for bases in raised), (where, raised)

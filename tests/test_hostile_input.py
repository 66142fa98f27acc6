"""Hostile input never kills the interpreter: seeded mutations of valid input, and the inputs
that once did, run in a child process that may only raise the documented exception kinds."""

import json
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from childenv import child_env

CHILD = Path(__file__).with_name("hostile_child.py")


def run_child(*args):
    proc = subprocess.run([sys.executable, str(CHILD), *map(str, args)], capture_output=True,
                          text=True, timeout=120, env=child_env())
    if proc.returncode < 0:
        pytest.fail(f"child killed by {signal.Signals(-proc.returncode).name}: "
                    f"{proc.stderr[-2000:]}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


def undocumented(report, allowed):
    return {name: kind["first"] for name, kind in report["kinds"].items()
            if not set(kind["bases"]) & set(allowed)}


# Target, seed, mutations, the kinds its callers are told to expect.
FUZZ = [
    # KeyError: a mutation renamed the sidecar that is asked for.
    ("container", 1, 500, ("ValueError", "KeyError")),
    # KeyError, TypeError: the chunk-meta records' own; OverflowError: int() of an infinite
    # number, the conversion those records use.
    ("blobcodec", 2, 1500, ("ValueError", "KeyError", "TypeError", "OverflowError")),
    ("zstd", 3, 1500, ("ZstdError",)),
    ("engine_config", 4, 600, ("ValueError",)),
    ("engine_weights", 5, 400, ("ValueError", "TypeError")),
]


@pytest.mark.parametrize("target, seed, n, allowed", FUZZ, ids=[f[0] for f in FUZZ])
def test_mutated_input_raises_only_documented_kinds(target, seed, n, allowed):
    report = run_child("fuzz", target, seed, n)
    assert undocumented(report, allowed) == {}
    # Mutations that every check refuses at once would test nothing.
    assert report["ok"] > 0 and report["kinds"]


# Each input once crashed the interpreter: deep nesting under a key the engine reads (the
# error message rendered it recursively), and positive grid settings whose float32 level
# resolution is 0 (a table of 0 entries, divided by in the first query).
REPRODUCERS = {
    **{f"deep_{key}_{cls}": "deeper than 32 levels"
       for key in ("type", "n_bands", "xy_n_levels", "block_size")
       for cls in ("NativeDecoder", "NativeTrainer")},
    "tiny_base_decoder": "'xy_*' grid setting 'base_resolution' is 1e-300",
    "tiny_scale_decoder": "'t_*' grid setting 'per_level_scale' is 1e-30",
    "tiny_base_trainer": "'t_*' grid setting 'base_resolution' is 1e-300",
    "tiny_scale_trainer": "'xy_*' grid setting 'per_level_scale' is 1e-30",
    "tiny_base_adapter": "'xy_*' grid setting 'base_resolution' is 1e-300",
}


@pytest.mark.parametrize("name, message", REPRODUCERS.items(), ids=REPRODUCERS.keys())
def test_engine_reproducers_raise_value_error(name, message):
    report = run_child("case", name)
    assert list(report["kinds"]) == ["builtins.ValueError"]
    assert message in report["kinds"]["builtins.ValueError"]["first"]


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc/self/status")
def test_lzma_members_cannot_ask_for_a_huge_dictionary():
    # The properties header of a member is outside input; its dictionary size is an allocation.
    report = run_child("case", "lzma_dictionary_bound")
    assert report == {"ok": 1, "kinds": {}}


# Each container once escaped the documented kinds, or made a read allocate what it declared;
# they run with the address space capped 512 MiB above what the child already uses.
CONTAINER_CASES = {
    # the band count read past the end of a shape shorter than its axes
    "meta_shape_short": ("IndexError", "list index out of range"),
    "declared_shape_uncovered": ("ValueError",
                                 "its chunks do not tile the time axis of 1000000000"),
    "inflating_chunk": ("ValueError", f"declares {1 << 30} bytes from"),
}


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc/self/status")
@pytest.mark.parametrize("name, kind, message", [(n, *c) for n, c in CONTAINER_CASES.items()],
                         ids=CONTAINER_CASES.keys())
def test_hostile_containers_raise_their_documented_kind(name, kind, message):
    report = run_child("case", name)
    assert list(report["kinds"]) == [f"builtins.{kind}"], report["kinds"]
    assert message in report["kinds"][f"builtins.{kind}"]["first"]

"""What `make` runs, as its dry run prints it."""

import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_the_python_suite_starts_a_worker_per_core_the_process_may_use():
    core = min(os.sched_getaffinity(0))
    out = subprocess.run(["make", "-n", "-s", "test-python"], cwd=ROOT, text=True, check=True,
                         capture_output=True, preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    assert re.search(r"pytest tests -n 1\b", out.stdout), out.stdout

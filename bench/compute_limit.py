"""This machine's float32 compute-bound limit, measured twice in a child process of its own:

- a large float32 matrix product through PyTorch's BLAS, with OPENBLAS_CORETYPE and
  OPENBLAS_L2_SIZE removed from the child's environment (a BLAS pinned to older kernels
  understates the limit), checked against the same product in float64: an older OpenBLAS can
  compute wrong results on some processors without those variables, and a failed check is
  reported rather than trusted;
- the engine's own peak kernel: chains of fused multiply-adds of its widest kernel set on every
  thread.

The benchmarks print the engine's share of both. Run alone it prints them.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PINNING = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
# Largest elementwise error of the float32 product against float64, relative to the largest
# value: float32 accumulation over 4096 terms stays far below it, a wrong kernel far above.
TOLERANCE = 1e-4


def _child(single: bool) -> None:
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import torch

    from klvrkit import _native

    torch.set_num_threads(1 if single else os.cpu_count())
    n = 4096
    gen = torch.Generator().manual_seed(0)
    a, b = torch.randn(n, n, generator=gen), torch.randn(n, n, generator=gen)
    c = torch.mm(a, b)
    best = float("inf")
    for _ in range(6):
        t0 = time.perf_counter()
        torch.mm(a, b)
        best = min(best, time.perf_counter() - t0)
    ref = torch.mm(a.double(), b.double())
    error = float((c.double() - ref).abs().max() / ref.abs().max())
    peak = _native._peak_fma_flops(1.0)
    print(json.dumps({"matmul": 2.0 * n ** 3 / best, "matmul_error": error,
                      "matmul_ok": error < TOLERANCE, "peak_fma": peak}))


def measure(single: bool = False) -> dict:
    """The limit as a dict: "matmul" (FLOP/s of the unpinned product), "matmul_error",
    "matmul_ok", "peak_fma" (FLOP/s of the engine's peak kernel), "limit" (the product when it
    passed its check, what a tuned BLAS reaches on a real product; else the peak kernel)."""
    env = {k: v for k, v in os.environ.items() if k not in PINNING}
    env["PYTHONPATH"] = os.path.join(ROOT, "python") + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, os.path.abspath(__file__), "--child"] + (["--single"] if single else [])
    preexec = None
    if single:
        # oneTBB and OpenBLAS size their pools from the affinity mask: one CPU, one thread
        preexec = lambda: os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # noqa: E731
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True, preexec_fn=preexec)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["limit"] = result["matmul"] if result["matmul_ok"] else result["peak_fma"]
    return result


def best(a: dict, b: dict) -> dict:
    """The better of two measurements of the limit: other load on the machine only lowers it."""
    result = {"matmul": max(a["matmul"], b["matmul"]), "peak_fma": max(a["peak_fma"], b["peak_fma"]),
              "matmul_error": max(a["matmul_error"], b["matmul_error"]),
              "matmul_ok": a["matmul_ok"] and b["matmul_ok"]}
    result["limit"] = result["matmul"] if result["matmul_ok"] else result["peak_fma"]
    return result


def describe(result: dict) -> str:
    """One line naming both figures and the product's check."""
    check = ("checked against float64" if result["matmul_ok"]
             else f"FAILED its float64 check (relative error {result['matmul_error']:.1e}), not used")
    return (f"true limit {result['limit'] / 1e9:.0f} GFLOP/s: unpinned BLAS float32 product "
            f"{result['matmul'] / 1e9:.0f} GFLOP/s ({check}), engine peak FMA kernel "
            f"{result['peak_fma'] / 1e9:.0f} GFLOP/s")


def shares(flops: float, result: dict) -> str:
    """`flops` as a share of the true limit, of the product and of the peak kernel."""
    return (f"{100 * flops / result['limit']:5.1f}% of limit "
            f"({100 * flops / result['matmul']:5.1f}% BLAS, {100 * flops / result['peak_fma']:5.1f}% FMA)")


if __name__ == "__main__":
    if "--child" in sys.argv:
        _child("--single" in sys.argv)
    else:
        for single in (False, True):
            print(("one thread: " if single else "all threads: ") + describe(measure(single)))

"""This machine's float32 compute-bound limit, measured in a child process of its own:

- a large float32 matrix product through PyTorch's BLAS, with OPENBLAS_CORETYPE and
  OPENBLAS_L2_SIZE removed from the child's environment (a BLAS pinned to older kernels
  understates the limit), checked against the same product in float64: an older OpenBLAS can
  compute wrong results on some processors without those variables, and a failed check is
  reported rather than trusted;
- the engine's own peak kernel: chains of fused multiply-adds of its widest kernel set on every
  thread.

The machine's speed drifts by tens of percent within minutes here (a shared virtual machine), so
the benchmarks read the limit between their own rounds through a `Probe` and pair each round with
the readings on either side of it (`paired_shares`). Run alone it prints a few readings.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PINNING = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
# Largest elementwise error of the float32 product against float64, relative to the largest
# value: float32 accumulation over 4096 terms stays far below it, a wrong kernel far above.
TOLERANCE = 1e-4
# Let the probe's BLAS and TBB threads stop spinning before the caller measures again.
QUIET_S = 0.1


def _serve(single: bool) -> None:
    """Answers each line on stdin with one reading as a line of JSON."""
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import torch

    from klvrkit import _native

    torch.set_num_threads(1 if single else os.cpu_count())
    n = 4096
    gen = torch.Generator().manual_seed(0)
    a, b = torch.randn(n, n, generator=gen), torch.randn(n, n, generator=gen)
    ref = torch.mm(a.double(), b.double())
    scale = float(ref.abs().max())
    del gen
    repeats = 2 if single else 6  # one thread takes about 1.4 s per product
    torch.mm(a, b)
    for _ in sys.stdin:
        best = float("inf")
        for _ in range(repeats):
            t0 = time.perf_counter()
            c = torch.mm(a, b)
            best = min(best, time.perf_counter() - t0)
        error = float((c.double() - ref).abs().max()) / scale
        peak = _native._peak_fma_flops(0.5)
        time.sleep(QUIET_S)
        print(json.dumps({"matmul": 2.0 * n ** 3 / best, "matmul_error": error,
                          "matmul_ok": error < TOLERANCE, "peak_fma": peak}), flush=True)


def _with_limit(result: dict) -> dict:
    result["limit"] = result["matmul"] if result["matmul_ok"] else result["peak_fma"]
    return result


class Probe:
    """A child process with the BLAS unpinned that reads the limit on each `measure()`.

    `single` confines it to one CPU (oneTBB and OpenBLAS size their pools from the affinity
    mask: one CPU, one thread). A caller already confined to one CPU passes it on anyway."""

    def __init__(self, single: bool = False):
        env = {k: v for k, v in os.environ.items() if k not in PINNING}
        env["PYTHONPATH"] = os.path.join(ROOT, "python") + os.pathsep + env.get("PYTHONPATH", "")
        cmd = [sys.executable, os.path.abspath(__file__), "--serve"] + (["--single"] if single else [])
        preexec = None
        if single:
            preexec = lambda: os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # noqa: E731
        self._proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True, preexec_fn=preexec)
        self.readings: list[dict] = []

    def measure(self) -> dict:
        """One reading as a dict: "matmul" (FLOP/s of the unpinned product), "matmul_error",
        "matmul_ok", "peak_fma" (FLOP/s of the engine's peak kernel), "limit" (the product when
        it passed its check, what a tuned BLAS reaches on a real product; else the peak kernel)."""
        self._proc.stdin.write("\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the limit probe exited with status {self._proc.wait()}")
        self.readings.append(_with_limit(json.loads(line)))
        return self.readings[-1]

    def close(self) -> None:
        if self._proc.poll() is None:
            self._proc.stdin.close()
            self._proc.wait()

    def __enter__(self) -> "Probe":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def best(*readings: dict) -> dict:
    """The best of several readings: other load on the machine only lowers the limit."""
    result = {"matmul": max(r["matmul"] for r in readings), "peak_fma": max(r["peak_fma"] for r in readings),
              "matmul_error": max(r["matmul_error"] for r in readings),
              "matmul_ok": all(r["matmul_ok"] for r in readings)}
    return _with_limit(result)


def describe(result: dict) -> str:
    """One line naming both figures and the product's check."""
    check = ("checked against float64" if result["matmul_ok"]
             else f"FAILED its float64 check (relative error {result['matmul_error']:.1e}), not used")
    return (f"true limit {result['limit'] / 1e9:.0f} GFLOP/s: unpinned BLAS float32 product "
            f"{result['matmul'] / 1e9:.0f} GFLOP/s ({check}), engine peak FMA kernel "
            f"{result['peak_fma'] / 1e9:.0f} GFLOP/s")


def describe_readings(readings: list[dict]) -> str:
    """The best of the readings, and how far they spread."""
    lo, hi = min(r["limit"] for r in readings), max(r["limit"] for r in readings)
    return (f"{describe(best(*readings))}; {len(readings)} readings of the limit spread "
            f"{lo / 1e9:.0f}-{hi / 1e9:.0f} GFLOP/s")


def paired_shares(flops: list[float], readings: list[dict]) -> dict:
    """Round i's `flops[i]` against the better of the readings taken just before and just after
    it (`readings[i]`, `readings[i + 1]`): the shares' "median", "min" and "max", each against
    the true limit, plus the median against the peak kernel ("median_fma")."""
    if len(readings) != len(flops) + 1:
        raise ValueError(f"{len(flops)} rounds need {len(flops) + 1} readings of the limit, got {len(readings)}")
    around = [best(readings[i], readings[i + 1]) for i in range(len(flops))]
    share = [f / r["limit"] for f, r in zip(flops, around)]
    fma = [f / r["peak_fma"] for f, r in zip(flops, around)]
    return {"median": statistics.median(share), "min": min(share), "max": max(share),
            "median_fma": statistics.median(fma)}


def describe_paired(p: dict) -> str:
    """The paired shares as a phrase."""
    return (f"{100 * p['median']:5.1f}% of limit, median of paired rounds (range {100 * p['min']:.1f}-"
            f"{100 * p['max']:.1f}%; {100 * p['median_fma']:.1f}% FMA)")


if __name__ == "__main__":
    if "--serve" in sys.argv:
        _serve("--single" in sys.argv)
    else:
        for single in (False, True):
            with Probe(single) as probe:
                for _ in range(3 if not single else 1):
                    print(("one thread: " if single else "all threads: ") + describe(probe.measure()))

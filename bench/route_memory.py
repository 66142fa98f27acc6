"""Peak memory of the point router (`_codec.route_points`) over one million map points, against
the size of the shares it returns: a 4096 x 4096 image cut into 4 x 4, 256 x 256 and 390 x 390
chunks with a 2-pixel halo, each routed in a fresh child process whose peak resident size is
reset just before the call. Prints the peak growth (results included), the results' size, their
ratio and the best time of three routes; it does not assert."""

from __future__ import annotations

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_POINTS = 1_000_000
SIDE = 4096
HALO = 2
GRIDS = (4, 256, 390)

CHILD = """
import sys, time
import numpy as np
from klvrkit import _codec

def peak_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

n, side, halo, cuts = (int(v) for v in sys.argv[1:5])
edges = [side * i // cuts for i in range(cuts + 1)]
spans = np.array([[max(a - halo, 0), min(b + halo, side), a, b]
                  for a, b in zip(edges[:-1], edges[1:])], np.int64)
xy = np.random.default_rng(1).uniform(0, side, (n, 2))
transform = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # the peak so far becomes the present size
before = peak_kib()
out = _codec.route_points(xy, transform, side, side, spans, spans)
grown = peak_kib() - before
results = sum(a.nbytes for a in out)
del out
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    _codec.route_points(xy, transform, side, side, spans, spans)
    best = min(best, time.perf_counter() - t)
print(grown / 1024, results / 2**20, best)
"""


def run(cuts: int) -> tuple[float, float, float] | None:
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    res = subprocess.run([sys.executable, "-c", CHILD, str(N_POINTS), str(SIDE), str(HALO),
                          str(cuts)], env=env, capture_output=True, text=True)
    if res.returncode != 0:
        print(res.stderr.strip().splitlines()[-1] if res.stderr.strip() else res.returncode)
        return None
    grown, results, seconds = (float(v) for v in res.stdout.split())
    return grown, results, seconds


def main():
    print(f"{N_POINTS:,} points over a {SIDE} x {SIDE} image, halo {HALO}; peak RSS growth in "
          f"MiB (results included), results in MiB, best of 3 routes")
    for cuts in GRIDS:
        got = run(cuts)
        if got is None:
            print(f"{cuts * cuts:>8,} boxes: failed")
            continue
        grown, results, seconds = got
        print(f"{cuts * cuts:>8,} boxes: peak +{grown:7.1f} MiB, results {results:6.1f} MiB, "
              f"ratio {grown / results:5.2f}, {seconds * 1e3:6.1f} ms")


if __name__ == "__main__":
    main()

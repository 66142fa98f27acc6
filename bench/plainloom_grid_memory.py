"""Peak memory of Plainloom's hash-grid evaluation over one million points on the CPU: the
sliced pass against one unsliced pass of the same grid, each in a fresh child process. Prints
the peak growth, the time and their ratios; it does not assert."""

from __future__ import annotations

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_POINTS = 1_000_000
GRIDS = {
    "spatial 2-D, 16 levels x 2": (2, 16, 2, 19, 16, 1.5),
    "space-time 3-D, 8 levels x 2": (3, 8, 2, 17, 8, 1.5),
}

CHILD = """
import resource, sys, time, torch
import klvrkit.models.Plainloom as m
if sys.argv[2] == "unsliced":
    m._INTERP_SLICE_BYTES = 1 << 50
g = m._HashGridTorch(*eval(sys.argv[1]))
x = torch.rand({n}, g.dim)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
with torch.no_grad():
    out = g(x)
dt = time.perf_counter() - t
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, dt)
""".format(n=N_POINTS)


def run(settings, mode):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    res = subprocess.run([sys.executable, "-c", CHILD, repr(settings), mode], env=env,
                         capture_output=True, text=True)
    if res.returncode != 0:
        return None
    mib, seconds = res.stdout.split()
    return float(mib), float(seconds)


def main():
    print(f"{N_POINTS} points; peak RSS growth in MiB (result included) and seconds")
    for name, settings in GRIDS.items():
        sliced = run(settings, "sliced")
        whole = run(settings, "unsliced")
        line = f"{name}: sliced {sliced[0]:.0f} MiB {sliced[1]:.2f} s"
        if whole is None:
            line += "; unsliced failed (out of memory)"
        else:
            line += (f"; unsliced {whole[0]:.0f} MiB {whole[1]:.2f} s; memory ratio "
                     f"{whole[0] / sliced[0]:.1f}x, time ratio {sliced[1] / whole[1]:.2f}")
        print(line)


if __name__ == "__main__":
    main()

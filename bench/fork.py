"""How long `os.fork()` takes in a process that reads a klvrkit dataset, against a plain fork of
the same process before klvrkit is imported, in one run.

The dataset: the first 24 months of the Navy winds (`UWND`, 73 x 144) of ../shared/data,
encoded once by `encode_tiled` in 2 x 2 chunks with the residual track, in a child process so
that this one has not imported klvrkit when it times the plain forks. Cases, each the median of
20 forks whose children exit at once: plain fork (no other thread, then a NumPy sort running on
another thread), and with the dataset open: no other thread, the NumPy sort, and 8 threads
reading the dataset (one cached chunk reader, so that chunks load all the time). A last line
says whether every child of a reading process read its pixel series right. Prints
milliseconds and ratios to the plain fork; it does not assert.

    /usr/bin/python3 bench/fork.py [--forks N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

DATA = os.path.join(os.path.dirname(ROOT), "shared", "data")
FRAMES = 24


def build(out_path: str) -> None:
    """The container, encoded from GeoTIFF frames of the real cube (run in a child)."""
    import contextlib

    from klvrkit.tiled.encoder import encode_tiled

    import compare

    cube, dates, grid = compare.load_cube(DATA, "monthly_navy_winds.cdf", "UWND")
    folder = os.path.join(os.path.dirname(out_path), "frames")
    compare.write_frames(cube[:FRAMES], dates[:FRAMES], grid, folder)
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink), \
            contextlib.redirect_stderr(sink):
        encode_tiled(folder, out_path, save_residuals=True, residual_threshold=0.05,
                     xy_tile_size=40, params_override=compare.small_model(10))


def fork_ms(n: int, child=None) -> float:
    """Median milliseconds of `n` forks in the parent; each child runs `child` and exits."""
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                if child is not None:
                    child()
            except BaseException:  # noqa: BLE001 - the exit status tells
                code = 3
            os._exit(code)
        times.append(time.perf_counter() - t0)
        os.waitpid(pid, 0)
    return 1000 * statistics.median(times)


def sorting(stop: threading.Event) -> threading.Thread:
    """A thread sorting 4 M floats again and again (NumPy lets the GIL go while it sorts)."""
    values = np.random.default_rng(0).random(1 << 22)

    def run():
        while not stop.is_set():
            np.sort(values)

    th = threading.Thread(target=run, daemon=True)
    th.start()
    return th


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--build", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.build:
        build(args.build)
        return
    n = args.forks
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "winds.klvr")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--build", path], check=True)
        assert "klvrkit" not in sys.modules
        plain = fork_ms(n)
        stop = threading.Event()
        th = sorting(stop)
        plain_sort = fork_ms(n)
        stop.set()
        th.join()
        rows += [("plain fork", plain, plain), ("plain fork, NumPy sort in a thread", plain_sort,
                                                plain)]

        from klvrkit.dataset.dataset import KLVRDataset

        # the readers' progress lines go nowhere
        sink = open(os.devnull, "w")
        sys.stdout = sink
        ds = KLVRDataset(path, mode="native_cpu", max_cached_readers=1)
        want = ds.series((10, 20))
        rows.append(("dataset open, no other thread", fork_ms(n), plain))
        stop = threading.Event()
        th = sorting(stop)
        rows.append(("dataset open, NumPy sort in a thread", fork_ms(n), plain_sort))
        stop.set()
        th.join()

        stop = threading.Event()

        def read(k):
            r, c = k * 7 % ds.height, k * 13 % ds.width
            while not stop.is_set():
                ds.series((r, c))
                ds.read(k % ds.n_timestamps, window=(r // 2, c // 2, 8, 8))

        readers = [threading.Thread(target=read, args=(k,), daemon=True) for k in range(8)]
        for th in readers:
            th.start()
        time.sleep(0.2)
        bad = []

        def check():
            got = ds.series((10, 20))
            if not np.array_equal(got, want, equal_nan=True):
                raise AssertionError("a child read another series")

        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                import signal

                signal.alarm(30)
                try:
                    check()
                    os._exit(0)
                except BaseException:  # noqa: BLE001
                    os._exit(3)
            times.append(time.perf_counter() - t0)
            _, status = os.waitpid(pid, 0)
            if status:
                bad.append(status)
        rows.append(("dataset read by 8 threads", 1000 * statistics.median(times), plain))
        stop.set()
        for th in readers:
            th.join()
        ds.close()
        sys.stdout = sys.__stdout__
        sink.close()
    print(f"os.fork() in the parent, median of {n} (ms)")
    for name, ms, peer in rows:
        print(f"  {name:<40} {ms:8.2f}   {ms / peer:6.2f}x the plain fork")
    print(f"  children of the reading process that failed or hung: {len(bad)} of {n}")


if __name__ == "__main__":
    main()

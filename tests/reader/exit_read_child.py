"""Child side of the exit test: ``exit_read_child.py CONTAINER`` starts daemon threads that
read whole frames and windows of CONTAINER back to back, and lets the main thread end while
they are inside the native kernels. The parent judges the exit status."""

from __future__ import annotations

import os
import sys
import threading
import time

from klvrkit.dataset.dataset import KLVRDataset


def main(path: str) -> None:
    ds = KLVRDataset(path, mode="native_cpu")
    h, w = ds.height, ds.width
    reads = [lambda t: ds.read(t), lambda t: ds.read(t, window=(1, 2, h - 1, w - 2))]

    def work(k: int) -> None:
        while True:
            reads[k % 2](k % ds.n_timestamps)

    for k in range(8):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    time.sleep(0.5)
    os.write(1, b"exiting 1\n")


if __name__ == "__main__":
    main(sys.argv[1])

"""The package's garbage-collection passes: `collect_garbage`, the one call every pass goes
through, and `collection_deferred`, within which a thread leaves its passes to one run later.
"""

from __future__ import annotations

import contextlib
import gc
import sys
import threading

__all__ = ["collect_garbage", "collection_deferred"]

# Depth of `collection_deferred` contexts on each thread.
_deferral = threading.local()


@contextlib.contextmanager
def collection_deferred():
    """Within, `collect_garbage` on this thread does nothing: a caller that resets reader
    after reader while another thread works (a full pass holds the interpreter lock for tens
    of milliseconds) runs `collect_garbage` once at its end instead. What the call frees at
    once (a reset's decoder) is freed either way."""
    depth = getattr(_deferral, "depth", 0)
    _deferral.depth = depth + 1
    try:
        yield
    finally:
        _deferral.depth = depth


def collect_garbage(*, cuda_cache: bool = False) -> None:
    """A full pass of the interpreter's garbage collector; with `cuda_cache`, then the
    release of PyTorch's cached CUDA memory when a device is there. Nothing inside
    `collection_deferred` on this thread."""
    if getattr(_deferral, "depth", 0):
        return
    gc.collect()
    if cuda_cache:
        # PyTorch holds CUDA memory only once something imported it.
        torch = sys.modules.get("torch")
        if torch is not None and torch.cuda.is_available():
            torch.cuda.empty_cache()

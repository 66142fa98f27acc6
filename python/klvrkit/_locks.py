"""The locks of objects that threads share, what a forked child and the interpreter's exit do
with them.

`locked`: a method run under its object's `_lock`, a `threading.RLock`, so that one thread at a
time is inside the object's queries. The lock is reentrant, so a signal handler that queries an
object on the thread it interrupted inside a query of that object goes in.

`register_query_lock(obj)`: `obj._lock` guards its queries. A child forked later gives it a new
lock, since a thread the child does not have may hold the parent's. At exit, once the threads
that are not daemons have ended, those locks are taken and kept (each waited for a bounded
time), so that no daemon thread is inside the engine when the interpreter ends its threads: one
that came out of it then would be ended inside C++ frames, which ends the process.

`renew_after_fork(obj)`: `obj._renew_locks()` runs in a child forked later, for an object with
more lock state than one `_lock`.

Objects are held weakly.
"""

from __future__ import annotations

import atexit
import functools
import os
import threading
import time
import weakref

__all__ = ["locked", "register_query_lock", "renew_after_fork"]

# how long the exit waits, in all, for queries in progress
_EXIT_WAIT_S = 5.0

_query_objects: weakref.WeakSet = weakref.WeakSet()
_renewed: weakref.WeakSet = weakref.WeakSet()


def locked(method):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)
    return call


def register_query_lock(obj) -> None:
    _query_objects.add(obj)


def renew_after_fork(obj) -> None:
    _renewed.add(obj)


def _renew_in_child() -> None:
    for obj in list(_query_objects):
        obj._lock = threading.RLock()
    for obj in list(_renewed):
        obj._renew_locks()


def _keep_queries_out() -> None:
    deadline = time.monotonic() + _EXIT_WAIT_S
    for obj in list(_query_objects):
        obj._lock.acquire(timeout=max(0.0, deadline - time.monotonic()))


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_in_child)
atexit.register(_keep_queries_out)

"""The locks of objects that threads share, and what a forked child does with them.

`locked`: a method run under its object's `_lock`, a `threading.RLock`, so that one thread at a
time is inside the object's queries. The lock is reentrant, so a signal handler that queries an
object on the thread it interrupted inside a query of that object goes in.

`register_query_lock(obj)`: `obj._lock` guards its queries. A child forked later gives it a new
lock, since a thread the child does not have may hold the parent's.

`renew_after_fork(obj)`: `obj._renew_locks()` runs in a child forked later, for an object with
more lock state than one `_lock`.

Objects are held weakly.
"""

from __future__ import annotations

import functools
import os
import threading
import weakref

__all__ = ["locked", "register_query_lock", "renew_after_fork"]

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


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_in_child)

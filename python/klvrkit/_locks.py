"""The locks of the package, and what a fork does with them.

`new_lock()`: every lock of the package, a `threading.RLock`. In a child forked later, each one
that the forking thread does not hold is made fresh (its holder, a thread of the parent, does
not exist there), so that every holder of the reference (an attribute, a map of locks, a
module global, a closure) sees it free; one that the forking thread holds stays held, and its
own `with` lets go. A fork waits for nothing: what the parent's other threads were doing in an
object is left for that object's fork hook.

`locked`: a method run under its object's `_lock`, so that one thread at a time is inside the
object's queries. The lock is reentrant, so a signal handler that queries an object on the
thread it interrupted inside a query of that object goes in. `lock_of(obj)` is that lock, for
a caller that holds an object across several of its queries.

`after_fork(obj)`: `obj._after_fork()` runs in a child forked later, once its locks are fresh,
for an object with more fork state than its locks.

Locks and objects are held weakly.
"""

from __future__ import annotations

import functools
import os
import threading
import weakref

__all__ = ["after_fork", "lock_of", "locked", "new_lock"]


class _Held:
    """Objects held by weak references without callbacks, which are Python code that a signal
    handler's exception could cut short whenever a lock dies; the dead ones are let go as the
    set grows."""

    def __init__(self) -> None:
        self._refs: set = set()
        self._live = 0

    def add(self, obj) -> None:
        self._refs.add(weakref.ref(obj))
        if len(self._refs) > 2 * self._live + 64:
            for ref in list(self._refs):
                if ref() is None:
                    self._refs.discard(ref)
            self._live = len(self._refs)

    def __iter__(self):
        return (obj for obj in [ref() for ref in list(self._refs)] if obj is not None)


_locks = _Held()
_hooked = _Held()


def new_lock() -> threading.RLock:
    lock = threading.RLock()
    _locks.add(lock)
    return lock


def lock_of(obj) -> threading.RLock:
    return obj._lock


def locked(method):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with lock_of(self):
            return method(self, *args, **kwargs)
    return call


def after_fork(obj) -> None:
    _hooked.add(obj)


def _in_child() -> None:
    for lock in _locks:
        if not lock._is_owned():
            lock._at_fork_reinit()
    for obj in _hooked:
        obj._after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_child)

"""The locks of the package, and what a fork does with them.

`new_lock()`: every lock of the package, a `threading.RLock`. In a child forked later, each one
that another thread held at the fork is made fresh (its holder, a thread of the parent, does
not exist there) and marked: the object behind it may be half-changed. One that the forking
thread holds stays held, and its own `with` lets go. A fork waits for nothing.

`lock_of(obj)`: the lock of `obj` (its `_lock`), for a caller that holds an object across
several of its queries. In a child, an object whose lock another thread held at the fork is
renewed first, under its lock: `obj._renew()`, when it has one, loads its state anew or
refuses with `in_use_at_fork`; a renewal that fails leaves the mark, so every use tries again.
An object without `_renew` has no state that a fork can leave half-changed.

`locked`: a method run under `lock_of(self)`, so that one thread at a time is inside the
object's queries. The lock is reentrant, so a signal handler that queries an object on the
thread it interrupted inside a query of that object goes in.

`replaced(obj)`: said under the lock by a call that puts in place the object's whole state
(a load, a reset): it needs no renewal.

`after_fork(obj)`: `obj._after_fork()` runs in a child forked later, once its locks are fresh,
for an object that mends its state there and then (`held_at_fork` tells it whether another
thread held its lock).

Locks and objects are held weakly.
"""

from __future__ import annotations

import functools
import os
import threading
import weakref

__all__ = ["after_fork", "held_at_fork", "in_use_at_fork", "lock_of", "locked", "new_lock",
           "replaced"]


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
# in a forked child: the locks that another thread held at the fork, until their objects are
# renewed (weak references, which compare as their locks do)
_torn: set = set()


def new_lock() -> threading.RLock:
    lock = threading.RLock()
    _locks.add(lock)
    return lock


def in_use_at_fork(what: str, detail: str = "") -> RuntimeError:
    """The refusal of an object that another thread was using when the process forked and
    that has nothing to load its state from (`detail` says why, after a comma)."""
    return RuntimeError(f"{what} was in use by another thread when the process forked"
                        f"{detail}")


def lock_of(obj) -> threading.RLock:
    lock = obj._lock
    if _torn and weakref.ref(lock) in _torn:
        _renew(obj, lock)
    return lock


def _renew(obj, lock) -> None:
    with lock:
        ref = weakref.ref(lock)
        if ref not in _torn:  # another thread of the child renewed it meanwhile
            return
        _torn.discard(ref)
        renew = getattr(obj, "_renew", None)
        if renew is None:
            return
        try:
            renew()
        except BaseException:
            _torn.add(ref)
            raise


def locked(method):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with lock_of(self):
            return method(self, *args, **kwargs)
    return call


def replaced(obj) -> None:
    if _torn:
        _torn.discard(weakref.ref(obj._lock))


def held_at_fork(obj) -> bool:
    """In the child's fork hook of `obj`: whether another thread held its lock at the fork."""
    return weakref.ref(obj._lock) in _torn


def after_fork(obj) -> None:
    _hooked.add(obj)


def _in_child() -> None:
    for ref in [ref for ref in list(_torn) if ref() is None]:
        _torn.discard(ref)
    for lock in _locks:
        if lock._is_owned():
            continue
        if not lock.acquire(blocking=False):
            _torn.add(weakref.ref(lock))
        lock._at_fork_reinit()
    for obj in _hooked:
        obj._after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_child)

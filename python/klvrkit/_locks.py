"""The locks of objects that threads share, and what a fork does with them.

`locked`: a method run under its object's `_lock`, a `threading.RLock`, so that one thread at a
time is inside the object's queries. The lock is reentrant, so a signal handler that queries an
object on the thread it interrupted inside a query of that object goes in.

`register_query_lock(obj, depth)`: `obj._lock` guards its queries, which run inside the queries
of objects of a smaller `depth` (a dataset's, 0, around its chunk readers', 1). A fork first
takes these locks, outermost first as queries take them, waiting at most `FORK_WAIT_S` in all,
so that no query is inside the engine, and then gives the engine's worker threads
`FORK_SETTLE_S` to settle and waits, at most `FORK_ASLEEP_S`, until every other thread sleeps:
a child forked while they work, or while they leave the work they did (on a loaded machine a
thread may wait for a core longer than the settling time), waits for them for good in its
first parallel loop. The child gives every such object a
new lock, since a thread it does not have may hold the parent's (one that held it past the
wait).

`renew_after_fork(obj)`: `obj._renew_locks()` runs in a child forked later, for an object with
more lock state than one `_lock`.

Objects are held weakly.
"""

from __future__ import annotations

import functools
import os
import threading
import time
import weakref

__all__ = ["FORK_ASLEEP_S", "FORK_SETTLE_S", "FORK_WAIT_S", "locked", "register_query_lock", "renew_after_fork"]

#: How long a fork waits, in all, for the queries in progress.
FORK_WAIT_S = 2.0
#: How long a fork then leaves the engine's worker threads to settle.
FORK_SETTLE_S = 0.02
#: How long a fork then waits at most for every other thread to sleep.
FORK_ASLEEP_S = 0.5

_query_objects: tuple[weakref.WeakSet, ...] = (weakref.WeakSet(), weakref.WeakSet())
_renewed: weakref.WeakSet = weakref.WeakSet()
# the locks the forking thread took, to let go of in the parent
_taken_for_fork: list = []


def locked(method):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)
    return call


def register_query_lock(obj, depth: int) -> None:
    _query_objects[depth].add(obj)


def renew_after_fork(obj) -> None:
    _renewed.add(obj)


def _take_for_fork() -> None:
    deadline = time.monotonic() + FORK_WAIT_S
    for objects in _query_objects:
        for obj in list(objects):
            lock = obj._lock
            if lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
                _taken_for_fork.append(lock)
    if any(_query_objects):
        time.sleep(FORK_SETTLE_S)
        deadline = time.monotonic() + FORK_ASLEEP_S
        while not _others_asleep() and time.monotonic() < deadline:
            time.sleep(0.001)


def _others_asleep() -> bool:
    """Whether every thread of the process but the caller sleeps or is stopped (Linux; True
    where the process's threads cannot be listed). A thread that runs or waits for a core may
    hold a lock of the engine's thread pool, which a child would never see released."""
    me = str(threading.get_native_id())
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return True
    for tid in tids:
        if tid == me:
            continue
        try:
            with open(f"/proc/self/task/{tid}/stat", "rb") as f:
                stat = f.read()
        except OSError:  # the thread ended
            continue
        # the state follows the name, which is in parentheses and may hold any byte
        if stat[stat.rindex(b")") + 2:][:1] not in (b"S", b"T", b"t"):
            return False
    return True


def _let_go_in_parent() -> None:
    while _taken_for_fork:
        _taken_for_fork.pop().release()


def _renew_in_child() -> None:
    _taken_for_fork.clear()
    for objects in _query_objects:
        for obj in list(objects):
            obj._lock = threading.RLock()
    for obj in list(_renewed):
        obj._renew_locks()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_take_for_fork, after_in_parent=_let_go_in_parent,
                        after_in_child=_renew_in_child)

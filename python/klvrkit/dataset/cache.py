"""Decoded chunk models shared by datasets: `ChunkReaderPool`, an LRU of loaded chunk readers
keyed by (source, chunk id) and held to a byte budget; `source_key`, the source of a container
file as opened (its `path_key` and its file identity), and `path_key`, the name of a container
file.

The pool is safe under threads: one lock guards the LRU, threads that miss one key together
wait for a single load, and a reader is leased to one thread at a time, so eviction never
drops a reader mid-query and no reader is used by two threads at once. A thread waiting for a
reader sleeps until that reader is handed back, not whenever any lease ends. A thread that asks
again for a reader it holds or loads further up its stack (a signal handler's read) gets one
loaded for that call alone instead of waiting for itself. An exception raised anywhere in a
lease (a KeyboardInterrupt) leaves no reader leased or loading, as the call unwinds, also when
its traceback is kept. A forked child forgets the loads and leases of the parent's other
threads.
"""

from __future__ import annotations

import numbers
import os
import threading
from collections import OrderedDict
from typing import Any, Callable

from klvrkit._locks import after_fork, new_lock

__all__ = ["ChunkReaderPool", "path_key", "source_key"]


def path_key(path) -> str:
    """The name of a container file: the path made absolute and normalised lexically (no
    symbolic link followed, the file need not exist); on Windows folded to lower case with
    backslash separators."""
    text = os.fsdecode(os.fspath(path))
    return os.path.normcase(os.path.abspath(text))


def source_key(path, identity) -> tuple:
    """The pool's source of a container file as opened: (`path_key`, its file identity
    (device, inode, size, mtime_ns, ctime_ns)), so that readers loaded from a file that a path
    named before, or from this file before it was rewritten, never answer for it now."""
    return path_key(path), tuple(identity)


def _resident_bytes(reader) -> int:
    """The reader's `estimated_resident_bytes` (a property of `KLVRReader`)."""
    value = getattr(reader, "estimated_resident_bytes", 0)
    return max(0, int(value() if callable(value) else value))


class _Entry:
    __slots__ = ("reader", "flavour", "nbytes", "loaded", "holder", "lease")

    def __init__(self, flavour) -> None:
        self.reader = None
        self.flavour = flavour
        self.nbytes = 0
        self.loaded = False
        # the thread inside `lease`, None while it is free
        self.holder = None
        # held by that thread; the threads that wait for the reader queue on it
        self.lease = new_lock()


def _limit(value, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    value = int(value)
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return value


class ChunkReaderPool:
    """An LRU of loaded chunk readers keyed by (source, chunk id), held to
    `cache_limit_bytes` of `estimated_resident_bytes` (None: no byte limit) and, when given, to
    `max_entries` readers. A source is any hashable name of where the readers come from; a
    dataset's is its `source_key`, which `invalidate_source` knows by its path.

    Readers in use are never evicted; the budget may be exceeded while they are, and is
    restored as they are handed back. `close` drops every reader; the pool stays usable.
    """

    def __init__(self, cache_limit_bytes, *, max_entries=None) -> None:
        self.cache_limit_bytes = _limit(cache_limit_bytes, "cache_limit_bytes")
        self.max_entries = _limit(max_entries, "max_entries")
        self._entries: OrderedDict[tuple, _Entry] = OrderedDict()
        # reentrant, for a signal handler that reads on a thread it interrupted in here
        self._lock = new_lock()
        self._hits = 0
        self._misses = 0
        self._loads = 0
        self._waits = 0
        self._evictions = 0
        after_fork(self)

    def _after_fork(self) -> None:
        """In a forked child: the readers that the parent's other threads were loading or
        using forgotten, so the child loads them afresh."""
        me = threading.get_ident()
        for key, entry in list(self._entries.items()):
            if entry.holder not in (None, me):
                del self._entries[key]

    # ---- leases --------------------------------------------------------------------------
    #
    # An exception may come between any two steps of a lease (KeyboardInterrupt from a signal
    # handler, on the main thread), so no step leaves a state that only a later step undoes:
    # the entry's lease lock is taken by a `with` in the frame that runs the work, whose exit
    # lets it go whatever happens in the block (no signal is handled between a C lock's
    # acquisition and the protection of its `with`; a generator or an `__enter__` between the
    # two would leave it held by a frame that a kept traceback keeps), and waiters wake when it
    # goes, not when a later step tells them; `holder` is set first in the block and cleared by
    # its `finally`; a reader counts as loaded by one store after it is in place, so an entry
    # left unloaded is loaded by whoever leases it next.

    def lease(self, source, chunk_id: tuple, loader: Callable[[], Any],
              work: Callable[[Any], Any], flavour=None):
        """What `work(reader)` returns, run with the reader of (`source`, `chunk_id`) for the
        calling thread alone, loaded by `loader()` on a miss; handed back when `work` ends."""
        key = (source, tuple(chunk_id))
        me = threading.get_ident()
        try:
            while True:
                entry, kept = self._entry(key, flavour, me)
                with entry.lease:
                    try:
                        entry.holder = me
                        if self._take(key, entry, kept, loader, flavour):
                            return work(entry.reader)
                    finally:
                        entry.holder = None
        finally:
            with self._lock:
                self._evict()

    def _entry(self, key, flavour, me) -> tuple[_Entry, bool]:
        """The entry of `key` to lease, one put in the pool on a miss, and whether the pool
        keeps it."""
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                self._misses += 1
                entry = self._entries[key] = _Entry(flavour)
            elif entry.holder == me:
                # it holds it further up its stack (a signal handler's read); waiting for
                # itself would never end: a reader of this call's own, which is not kept
                self._misses += 1
                return _Entry(flavour), False
            elif entry.holder is not None or not entry.loaded:
                self._waits += 1
            return entry, True

    def _take(self, key, entry: _Entry, kept: bool, loader, flavour) -> bool:
        """Under `entry`'s lease: whether it holds this lease's reader, loaded here if it has
        none; False when it left the pool meanwhile or was loaded for another decoder mode
        (then dropped), and the lease looks again."""
        if kept:
            with self._lock:
                if self._entries.get(key) is not entry:
                    return False
                if entry.loaded:
                    if entry.flavour != flavour:
                        self._drop(key, entry)  # loaded for another decoder mode: replaced
                        return False
                    self._hits += 1
                    self._entries.move_to_end(key)
                    return True
        entry.flavour = flavour
        try:
            reader = loader()
        except BaseException:
            if kept:
                with self._lock:
                    self._drop(key, entry)
            raise
        entry.reader, entry.nbytes = reader, _resident_bytes(reader)
        entry.loaded = True
        with self._lock:
            self._loads += 1
            self._evict()
        return True

    # The pool's lock is reentrant, so a signal handler's read may change the entries between
    # any two steps here: what is looked at is a copy, and a drop tolerates a key gone.

    def _drop(self, key, entry: _Entry) -> None:
        # a thread that waits for its lease finds it gone and looks the key up again
        if self._entries.get(key) is entry:
            self._entries.pop(key, None)

    def _resident(self) -> int:
        return sum(e.nbytes for e in list(self._entries.values()))

    def _evict(self) -> int:
        """Drop least recently used free readers while over a limit; the count dropped."""
        limit, most = self.cache_limit_bytes, self.max_entries
        if limit is None and (most is None or len(self._entries) <= most):
            return 0
        entries = list(self._entries.items())
        resident = 0 if limit is None else sum(e.nbytes for _, e in entries)
        # an entry not loaded (one whose load an exception cut short) holds no reader
        count = sum(e.loaded for _, e in entries)
        dropped = 0
        for key, entry in entries:
            if not ((limit is not None and resident > limit)
                    or (most is not None and count > most)):
                break
            if entry.loaded and entry.holder is None:
                self._drop(key, entry)
                resident -= entry.nbytes
                count -= 1
                self._evictions += 1
                dropped += 1
        return dropped

    def _loaded(self, source=None) -> list[tuple]:
        """(key, entry) of the loaded readers (of one `source`), least recently used first."""
        return [(k, e) for k, e in list(self._entries.items())
                if e.loaded and (source is None or k[0] == source)]

    # ---- what datasets ask of it ---------------------------------------------------------

    def pop(self, source, chunk_id: tuple):
        """Take the reader of (`source`, `chunk_id`) out of the pool for good; None if absent,
        and None for a reader in use, which its holder keeps until it hands it back."""
        key = (source, tuple(chunk_id))
        with self._lock:
            entry = self._entries.get(key)
            if entry is None or not entry.loaded:
                return None
            self._drop(key, entry)
            return entry.reader if entry.holder is None else None

    def holds(self, source, chunk_id: tuple) -> bool:
        with self._lock:
            entry = self._entries.get((source, tuple(chunk_id)))
            return entry is not None and entry.loaded

    def source_keys(self, source) -> list[tuple]:
        """Chunk ids of `source` with a loaded reader, least recently used first."""
        with self._lock:
            return [k[1] for k, _ in self._loaded(source)]

    def source_info(self, source) -> tuple[int, int]:
        """(readers loaded, their estimated resident bytes) of one source."""
        with self._lock:
            loaded = self._loaded(source)
            return len(loaded), sum(e.nbytes for _, e in loaded)

    def set_max_entries(self, n) -> int:
        """Apply a new reader count limit; the number of readers it released."""
        n = _limit(n, "max_entries")
        with self._lock:
            self.max_entries = n
            return self._evict()

    def info(self) -> dict:
        """Occupancy and lifetime counters."""
        with self._lock:
            return {
                "entries": len(self._loaded()),
                "resident_bytes": self._resident(),
                "cache_limit_bytes": self.cache_limit_bytes,
                "max_entries": self.max_entries,
                "hits": self._hits,
                "misses": self._misses,
                "loads": self._loads,
                "waits": self._waits,
                "evictions": self._evictions,
            }

    def invalidate_source(self, path) -> int:
        """Drop every reader loaded from the container file at `path` (a path, or its
        `path_key`), whichever file the path named when it was loaded; readers in use stay
        with their holders until handed back. The number of readers dropped."""
        name = path_key(path)
        with self._lock:
            count = 0
            for k, entry in list(self._entries.items()):
                source = k[0]
                if not (isinstance(source, tuple) and source[:1] == (name,)):
                    continue
                count += 1
                self._drop(k, entry)
            return count

    def close(self) -> None:
        """Drop every reader; readers in use stay with their holders until handed back."""
        with self._lock:
            self._entries.clear()

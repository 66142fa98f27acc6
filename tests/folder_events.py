"""New names in a folder as Linux's inotify reports them, seen on a thread of their own: what
anyone watching a folder can react to the moment a writer creates its file."""

from __future__ import annotations

import contextlib
import ctypes
import os
import select
import struct
import sys
import threading

IN_MOVED_TO = 0x080
IN_CREATE = 0x100
_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; the name follows, padded with NULs
# Only a broken test waits this long for the watching thread to end.
_JOIN_TIMEOUT = 60


def _libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.inotify_init1.argtypes = [ctypes.c_int]
    libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
    return libc


def _checked(result):
    if result < 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))
    return result


def _names(data):
    at = 0
    while at < len(data):
        _, _, _, length = _EVENT.unpack_from(data, at)
        at += _EVENT.size
        yield os.fsdecode(data[at:at + length].rstrip(b"\0"))
        at += length


@contextlib.contextmanager
def new_names(folder, on_name):
    """Calls `on_name(name)` on a thread of its own with each name created in `folder`, or
    moved into it, from the moment the context is entered until it ends; what `on_name` raised
    first is raised as the context ends (unless its body raised). Linux only."""
    if not sys.platform.startswith("linux"):
        raise OSError("inotify is Linux's")
    libc = _libc()
    # non-blocking: the thread waits in poll, where the end of the context can wake it
    fd = _checked(libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC))
    stop_r = stop_w = None
    watcher = None
    failed = []
    try:
        _checked(libc.inotify_add_watch(fd, os.fsencode(os.fspath(folder)),
                                        IN_CREATE | IN_MOVED_TO))
        stop_r, stop_w = os.pipe()

        def watch():
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            poller.register(stop_r, select.POLLIN)
            while True:
                ready = {ready_fd for ready_fd, _ in poller.poll()}
                if stop_r in ready:
                    return
                try:
                    data = os.read(fd, 1 << 16)
                except BlockingIOError:
                    continue
                for name in _names(data):
                    try:
                        on_name(name)
                    except BaseException as exc:
                        failed.append(exc)
                        return
        watcher = threading.Thread(target=watch, name=f"new names in {folder}", daemon=True)
        watcher.start()
        yield
    finally:
        if watcher is not None:
            os.write(stop_w, b"!")
            watcher.join(_JOIN_TIMEOUT)
        for end in (stop_r, stop_w):
            if end is not None:
                os.close(end)
        os.close(fd)
        if watcher is not None and watcher.is_alive():
            raise AssertionError(f"the watcher of {folder} did not end")
    if failed:
        raise failed[0]

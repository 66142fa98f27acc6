"""What anyone who may write to a folder can put under the name of a rewrite's temporary file:
a FIFO, which blocks whoever opens it for reading, and a link to a file elsewhere; and what
else than a regular file a path may name."""

import contextlib
import os
import socket
import stat
import threading


def squat(folder, name, elsewhere):
    """A FIFO and a link to the file "kept" in the folder `elsewhere`, under two temporary
    names of the file `name` in `folder`: (fifo, link, kept)."""
    fifo = folder / f".{name}.0123456789ab.tmp"
    link = folder / f".{name}.fedcba987654.tmp"
    os.mkfifo(fifo)
    kept = elsewhere / "kept"
    kept.write_bytes(b"not ours")
    link.symlink_to(kept)
    return fifo, link, kept


def run_past(fifo, fn, *args, timeout=60):
    """[what it raised] of `fn(*args)` on a thread of its own, once it ended within `timeout`
    seconds; an `AssertionError` when it was still at work (blocked on `fifo`, which is then
    opened at both ends to let it go)."""
    failed = []

    def run():
        try:
            fn(*args)
        except BaseException as exc:
            failed.append(exc)
    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    hung = worker.is_alive()
    if hung:
        # a reader waits for a writer to open it, a writer for a reader
        for side in (os.O_WRONLY, os.O_RDONLY):
            with contextlib.suppress(OSError):
                os.close(os.open(fifo, side | os.O_NONBLOCK))
        worker.join(timeout)
    assert not hung, "blocked on the FIFO"
    return failed


def left_alone(fifo, link, kept):
    return (stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.path.islink(link)
            and kept.read_bytes() == b"not ours")


# Files that are not regular ones: a FIFO blocks whoever opens it for reading, a UNIX socket
# cannot be opened at all, and opening a device may act on it.
SPECIAL_KINDS = ("FIFO", "folder", "socket", "device")


def special_file(kind, folder):
    """The path (text) of a file of `kind` (one of `SPECIAL_KINDS`): "cube.klvr" in `folder`,
    or for a device the null device itself."""
    if kind == "device":
        return os.devnull
    path = str(folder / "cube.klvr")
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    else:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(path)  # the node stays when the socket is closed
    return path


def null_device(path):
    """A character device node with the null device's numbers at `path`, away from /dev; the
    test is skipped where none may be made (it needs root)."""
    import pytest

    if not hasattr(os, "mknod") or os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no device nodes may be made here")


def opened_paths(monkeypatch):
    """The paths `os.open` is given from now on, in a list."""
    opened, real_open = [], os.open

    def spying_open(path, *args, **kwargs):
        opened.append(os.fspath(path))
        return real_open(path, *args, **kwargs)
    monkeypatch.setattr(os, "open", spying_open)
    return opened


# What a writer may find at a name it writes.
IN_THE_WAY = ("FIFO", "folder", "file", "link")


def put_in_the_way(kind, path, kept):
    """A thing of `kind` (one of `IN_THE_WAY`) at `path`: a FIFO, a folder, a regular file that
    holds no array, or a link to the file `kept`, which then holds "not ours"."""
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "file":
        path.write_text("left over")
    else:
        kept.write_text("not ours")
        path.symlink_to(kept)

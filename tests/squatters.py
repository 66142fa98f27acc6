"""What anyone who may write to a folder can put under the name of a rewrite's temporary file:
a FIFO, which blocks whoever opens it for reading, and a link to a file elsewhere."""

import contextlib
import os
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
    opened for writing to let it go)."""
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
        with contextlib.suppress(OSError):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        worker.join(timeout)
    assert not hung, "blocked on the FIFO"
    return failed


def left_alone(fifo, link, kept):
    return (stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.path.islink(link)
            and kept.read_bytes() == b"not ours")

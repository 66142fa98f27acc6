"""Temporary files beside a file that is being rewritten, named ".<name>.<hex>.tmp" so that no
reader takes one for a container. A writer killed before its rename leaves its file behind; the
next rewrite of the same file removes it, and leaves alone the ones whose writer still runs.

A target reached through a symbolic link is the file the link names: the temporary file goes
beside that file and replaces it, and the link stays.
"""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import stat

from klvrkit.exceptions import ContainerChangedError

try:
    import fcntl
except ImportError:  # no advisory locks: a stale file is one no rewrite has renamed yet
    fcntl = None

__all__ = ["TempBeside", "remove_stale_temps"]

_TOKEN_BYTES = 6
# Anyone who may write to the folder can put anything under a temporary file's name: a FIFO
# opened for reading blocks until a writer comes, a link leads elsewhere.
_OPEN_STALE = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_BINARY", 0))


def _resolved(target) -> str:
    """The absolute path of the file `target` names, through any symbolic links."""
    target = os.path.abspath(os.fspath(target))
    try:
        return os.path.realpath(target, strict=True)
    except FileNotFoundError:  # a new file, or a link to one
        return os.path.realpath(target)


def _temp_pattern(name: str) -> re.Pattern:
    return re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{%d}\.tmp" % (2 * _TOKEN_BYTES))


def _remove_if_stale(path: str) -> bool:
    """Remove the regular file at `path` unless its writer still holds it; True if removed."""
    if not stat.S_ISREG(os.lstat(path).st_mode):
        return False
    fd = os.open(path, _OPEN_STALE)
    try:
        opened = os.fstat(fd)
        if not stat.S_ISREG(opened.st_mode):
            return False
        if fcntl is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False  # its writer is still at work
        # the name may have been given to another file since it was opened
        if not os.path.samestat(opened, os.lstat(path)):
            return False
        os.remove(path)
        return True
    finally:
        os.close(fd)


def remove_stale_temps(target) -> list[str]:
    """Remove the temporary files of `target` that no running writer holds; their paths."""
    target = _resolved(target)
    folder, name = os.path.split(target)
    pattern = _temp_pattern(name)
    removed = []
    try:
        entries = os.listdir(folder)
    except OSError:
        return removed
    for entry in entries:
        if not pattern.fullmatch(entry):
            continue
        path = os.path.join(folder, entry)
        # Clearing is a courtesy to the folder: a file that cannot be opened or removed is
        # left for a later rewrite, and this one goes on.
        with contextlib.suppress(OSError):
            if _remove_if_stale(path):
                removed.append(path)
    return removed


def _take_attributes(fd: int, path: str, like: os.stat_result) -> None:
    """Give the file open as `fd` the owner, group and mode bits of `like`, the owner and
    group as far as the process may set them."""
    if hasattr(os, "fchown"):
        for uid, gid in ((like.st_uid, like.st_gid), (-1, like.st_gid)):
            try:
                os.fchown(fd, uid, gid)
                break
            except PermissionError:
                continue
    # after the owner: a change of owner clears the set-id bits
    if hasattr(os, "fchmod"):
        os.fchmod(fd, stat.S_IMODE(like.st_mode))
    else:
        os.chmod(path, stat.S_IMODE(like.st_mode))


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return ((a.st_dev, a.st_ino, a.st_size, a.st_mtime_ns)
            == (b.st_dev, b.st_ino, b.st_size, b.st_mtime_ns))


class TempBeside:
    """A new temporary file beside `target`, open for reading and writing as `file` (a binary
    file object) at `path`. Entering resolves `target` to the file it names (`target` then
    holds that path), removes its stale temporary files and creates this one; `commit` moves it
    over `target`; leaving without a commit removes it. While it is open it holds an advisory
    lock, so a concurrent rewrite does not take it for stale."""

    def __init__(self, target, mode: int = 0o666) -> None:
        self.target = os.fspath(target)
        self.path: str | None = None
        self.file = None
        self._mode = mode
        self._committed = False

    def __enter__(self) -> "TempBeside":
        self.target = _resolved(self.target)
        remove_stale_temps(self.target)
        folder, name = os.path.split(self.target)
        while True:
            path = os.path.join(folder, f".{name}.{secrets.token_hex(_TOKEN_BYTES)}.tmp")
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                         self._mode)
            if fcntl is None:
                break
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                # Another rewrite may have cleared the file between its creation and the lock.
                if os.path.samestat(os.fstat(fd), os.lstat(path)):
                    break
            except FileNotFoundError:
                pass
            except BaseException:
                os.close(fd)
                with contextlib.suppress(OSError):
                    os.remove(path)
                raise
            os.close(fd)
        self.path = path
        self.file = os.fdopen(fd, "w+b")
        return self

    def commit(self, replacing: os.stat_result | None = None) -> None:
        """Flush the file to disk and move it over the target in one step. `replacing` is the
        status of the file the new content was made from (as it was opened): the new file
        takes its owner and mode, and when the target no longer names that file, unchanged,
        `ContainerChangedError` is raised and the target is left as it is."""
        if replacing is not None:
            _take_attributes(self.file.fileno(), self.path, replacing)
        self.file.flush()
        os.fsync(self.file.fileno())
        if replacing is not None:
            try:
                now = os.lstat(self.target)
            except FileNotFoundError:
                now = None
            if now is None or not _same_file(now, replacing):
                raise ContainerChangedError(
                    f"{self.target!r} was replaced or changed by another writer while it was "
                    f"being rewritten; it is left as that writer made it")
        if fcntl is None:
            # Where a file open for writing cannot be renamed, close it first.
            self.file.close()
        os.replace(self.path, self.target)
        self._committed = True

    def __exit__(self, exc_type, exc, tb) -> None:
        self.file.close()
        if not self._committed:
            with contextlib.suppress(OSError):
                os.remove(self.path)

"""Temporary files beside the file they are to replace, named ".<name>.<hex>.tmp" so that no
reader takes one for a container. A writer killed before its rename leaves its file behind; the
next write of the same name removes it, and leaves alone the ones whose writer still runs.

A new file is written only where its name is free or held by a regular file or a symbolic
link, and replaces the link itself. A rewrite of an existing file follows a link to the file it
names: the temporary file goes beside that file and replaces it, and the link stays. A rewrite
holds an exclusive advisory lock on the file it rewrites from its read to its rename, so that a
second rewrite waits for it and then finds the file replaced.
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
except ImportError:  # no advisory locks: a stale file is one no writer has renamed yet
    fcntl = None

__all__ = ["TempBeside", "remove_stale_temps", "hold_for_rewrite", "file_identity"]

_TOKEN_BYTES = 6
# Anyone who may write to the folder can put anything under a temporary file's name: a FIFO
# opened for reading blocks until a writer comes, a link leads elsewhere.
_OPEN_STALE = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
               | getattr(os, "O_BINARY", 0))
# What a name may hold besides a regular file or a link, none of which a new file replaces.
_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket"))


def _check_replaceable(target: str) -> None:
    """Refuse, with `ValueError` naming `target`, a name held by anything but a regular file
    or a symbolic link."""
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        return
    if stat.S_ISREG(mode) or stat.S_ISLNK(mode):
        return
    kind = next((name for test, name in _KINDS if test(mode)), "not a regular file")
    raise ValueError(f"{target!r} is {kind}: a file is written only where the name is free, "
                     f"a regular file or a symbolic link")


def _changed(target: str) -> ContainerChangedError:
    return ContainerChangedError(
        f"{target!r} was replaced or changed by another writer while it was being rewritten; "
        f"it is left as that writer made it")


def hold_for_rewrite(fd: int, path: str) -> None:
    """Wait for the exclusive advisory lock on the file open as `fd`, read from `path` to be
    rewritten; closing `fd` lets it go. Once it is held, `path` must still name that file:
    else another rewrite replaced it meanwhile, and `ContainerChangedError` is raised."""
    if fcntl is None:
        return
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        now = os.stat(path)
    except FileNotFoundError:
        raise _changed(path) from None
    if not os.path.samestat(now, os.fstat(fd)):
        raise _changed(path)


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
    """Remove the temporary files beside `target` (the name they were to replace) that no
    running writer holds; their paths."""
    folder, name = os.path.split(os.path.abspath(target))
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


def file_identity(st: os.stat_result) -> tuple[int, int, int, int, int]:
    """(device, inode, size, mtime_ns, ctime_ns): a file's content as far as its status tells.
    A writer may set the mtime back, but not the ctime, which every change moves on."""
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


class TempBeside:
    """A new temporary file beside `target`, open for reading and writing as `file` (a binary
    file object) at `path`, created with `mode` (less the umask). Entering refuses a target
    that is neither free, a regular file nor a symbolic link (`ValueError`), removes the
    target's stale temporary files and creates this one; `commit` moves it over `target`;
    leaving without a commit removes it. While it is open it holds an advisory lock, so a
    concurrent writer does not take it for stale.

    `replacing` makes it a rewrite of an existing file: the status of that file as it was opened
    (which `hold_for_rewrite` keeps from being replaced by another rewrite). `target` is then
    resolved through symbolic links to the file they name (and holds that path), the new file
    takes its owner and mode, and the commit raises `ContainerChangedError`, leaving the target
    as it is, when the target no longer names that file unchanged."""

    def __init__(self, target, mode: int = 0o666, *,
                 replacing: os.stat_result | None = None) -> None:
        self.target = os.path.abspath(os.fspath(target))
        self.path: str | None = None
        self.file = None
        self._mode = mode
        self._replacing = replacing
        self._committed = False

    def __enter__(self) -> "TempBeside":
        if self._replacing is not None:
            self.target = os.path.realpath(self.target)
        _check_replaceable(self.target)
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
                # Another writer may have cleared the file between its creation and the lock.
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

    def commit(self) -> None:
        """Flush the file to disk and move it over the target in one step."""
        replacing = self._replacing
        if replacing is not None:
            _take_attributes(self.file.fileno(), self.path, replacing)
        self.file.flush()
        os.fsync(self.file.fileno())
        if replacing is None:
            _check_replaceable(self.target)
        else:
            try:
                now = os.lstat(self.target)
            except FileNotFoundError:
                now = None
            if now is None or file_identity(now) != file_identity(replacing):
                raise _changed(self.target)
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

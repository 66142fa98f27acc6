"""Temporary files beside the file they are to replace, named ".<name>.<hex>.tmp" so that no
reader takes one for a container, or under a fixed name a format gives. A writer killed before
its rename leaves its file behind; the next write of the same name removes it, and leaves alone
the ones whose writer still runs. A commit under a fixed name moves only the file its own
writer wrote: when the name leads to another file by then, the commit fails and the target
stays as it was.

A new file replaces whatever its rename finds at the name (a symbolic link itself, not the
file it names) but a device node, which is refused with `ValueError` and left as it is (as root,
a rename over "/dev/null" would replace the system's); a folder there gives the system's
`IsADirectoryError`. A rewrite of an existing file follows a link to the file it names: the
temporary file goes beside that file and replaces it, and the link stays. A rewrite holds an
exclusive advisory lock on the file it rewrites from its read to its rename, so that a second
rewrite waits for it and then finds the file replaced.

`flock` belongs to the open file description, which a forked child shares: every lock is taken
through a descriptor of its own that nothing reads or writes, and a forked child closes those
at once, so that a child does not keep a file locked for its life. On a file system that
refuses locks, files are written without them, and a warning says so.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import stat
import warnings

from klvrkit._locks import new_lock
from klvrkit.exceptions import ContainerChangedError

try:
    import fcntl
except ImportError:  # no advisory locks: a stale file is one no writer has renamed yet
    fcntl = None

__all__ = ["TempBeside", "remove_stale_temps", "hold_for_rewrite", "lock_folder",
           "file_identity"]

_TOKEN_BYTES = 6
# Anyone who may write to the folder can put anything under a temporary file's name: a FIFO
# opened for reading blocks until a writer comes, a link leads elsewhere. A lock follows a
# link, since a rewrite locks the file a link names; it is then checked to be the file read.
_OPEN_LOCK = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
_OPEN_STALE = _OPEN_LOCK | getattr(os, "O_NOFOLLOW", 0)
# What `flock` raises where the file system keeps no locks.
_NO_LOCKS = frozenset({errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS})

_DEVICES = ((stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def _refuse_device(path: str) -> None:
    """`ValueError` naming `path` when it holds a device node, which no writer removes or
    replaces."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    for test, kind in _DEVICES:
        if test(mode):
            raise ValueError(f"{path!r} is {kind}: no file is written over a device node, "
                             f"which is left as it is")


def _changed(target: str) -> ContainerChangedError:
    return ContainerChangedError(
        f"{target!r} was replaced or changed by another writer while it was being rewritten; "
        f"it is left as that writer made it")


class _LockFile:
    """A descriptor of a file opened only to hold an advisory lock on it (`fd`, -1 once
    closed). Every one of them is closed in a forked child as the fork returns; opening and
    closing one waits for a fork in progress, so that no child gets one unlisted."""

    _open: set = set()
    _guard = new_lock()

    def __init__(self, path: str, flags: int = _OPEN_LOCK) -> None:
        with _LockFile._guard:
            self.fd = os.open(path, flags)
            _LockFile._open.add(self)

    def close(self) -> None:
        with _LockFile._guard:
            if self.fd >= 0:
                _LockFile._open.discard(self)
                os.close(self.fd)
                self.fd = -1

    @staticmethod
    def _close_in_child() -> None:
        for lock in _LockFile._open:
            with contextlib.suppress(OSError):
                os.close(lock.fd)
            lock.fd = -1
        _LockFile._open.clear()
        _LockFile._guard.release()  # taken for the fork


if fcntl is not None and hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_LockFile._guard.acquire, after_in_parent=_LockFile._guard.release,
                        after_in_child=_LockFile._close_in_child)


def _taken(lock: _LockFile, take) -> _LockFile | None:
    """`lock` once `take(lock.fd)` has locked it; closed, and None where the file system
    refuses locks; closed on any other failure, which is raised."""
    try:
        take(lock.fd)
    except BaseException as e:
        lock.close()
        if isinstance(e, OSError) and e.errno in _NO_LOCKS:
            return None
        raise
    return lock


def _lock(path: str, like: int) -> _LockFile | None:
    """An exclusive advisory lock on the file open as `like`, through a `_LockFile` of `path`,
    once no other holds one; None where the file system refuses locks. `FileNotFoundError`
    when `path` names another file by the time it is opened."""
    def take(fd):
        if not os.path.samestat(os.fstat(fd), os.fstat(like)):
            raise FileNotFoundError(errno.ENOENT, "replaced meanwhile", path)
        fcntl.flock(fd, fcntl.LOCK_EX)
    return _taken(_LockFile(path), take)


def hold_for_rewrite(fd: int, path: str) -> _LockFile | None:
    """Wait for the exclusive advisory lock on the file open as `fd`, read from `path` to be
    rewritten; closing what it returns lets it go (None where the file system refuses locks:
    the rewrite's temporary file warns of it). Once it is held, `path` must still name that
    file: else another rewrite replaced it meanwhile, and `ContainerChangedError` is raised."""
    if fcntl is None:
        return None
    try:
        lock = _lock(path, fd)
    except FileNotFoundError:
        raise _changed(path) from None
    try:
        try:
            now = os.stat(path)
        except FileNotFoundError:
            raise _changed(path) from None
        if not os.path.samestat(now, os.fstat(fd)):
            raise _changed(path)
    except BaseException:
        if lock is not None:
            lock.close()
        raise
    return lock


def lock_folder(path) -> _LockFile | None:
    """The exclusive advisory lock on the folder at `path`, taken without waiting; closing
    what it returns lets it go (None where the file system refuses locks). `BlockingIOError`
    when another holds it; `FileNotFoundError` when `path` names no folder, or no longer the
    one locked (its holder removed it meanwhile and another made a new one)."""
    if fcntl is None:
        return None
    def take(fd):
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if not os.path.samestat(os.fstat(fd), os.stat(path)):
            raise FileNotFoundError(errno.ENOENT, "replaced meanwhile", os.fspath(path))
    return _taken(_LockFile(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0)), take)


def _temp_pattern(name: str) -> re.Pattern:
    return re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{%d}\.tmp" % (2 * _TOKEN_BYTES))


def _remove_if_stale(path: str) -> bool:
    """Remove the regular file at `path` unless its writer still holds it; True if removed."""
    if not stat.S_ISREG(os.lstat(path).st_mode):
        return False
    lock = _LockFile(path, _OPEN_STALE)
    try:
        opened = os.fstat(lock.fd)
        if not stat.S_ISREG(opened.st_mode):
            return False
        if fcntl is not None:
            try:
                fcntl.flock(lock.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return False  # its writer is still at work
        # the name may have been given to another file since it was opened
        if not os.path.samestat(opened, os.lstat(path)):
            return False
        os.remove(path)
        return True
    finally:
        lock.close()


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


def _clear_fixed(path: str) -> bool:
    """Make way for a temporary file at the fixed name `path`: a regular file there that no
    writer holds is removed, one whose writer still runs is waited for; a device node there is
    refused (`ValueError`) and anything else removed without being opened (a folder raises
    the system's `IsADirectoryError`). False when the file system refused the lock that
    tells them apart, so that no writer can be waited for."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            _refuse_device(path)
            os.remove(path)  # unopened: a FIFO blocks its opener
            return True
        try:
            if _remove_if_stale(path):
                return True
        except OSError as e:
            if e.errno not in _NO_LOCKS:
                raise
            # A writer at work cannot be told from a killed one, whose file must not block
            # every later write: the name is taken over, and a writer still at work finds
            # at its commit that the name is no longer its file.
            os.remove(path)
            return False
        lock = _LockFile(path, _OPEN_STALE)
        try:
            if stat.S_ISREG(os.fstat(lock.fd).st_mode):
                fcntl.flock(lock.fd, fcntl.LOCK_EX)  # until its writer renames or removes it
        finally:
            lock.close()
    except FileNotFoundError:
        pass  # its writer is done with it
    return True


def _create(path: str, mode: int) -> tuple[int, _LockFile | None] | None:
    """(descriptor, lock) of a new file at `path`, created with `mode` and locked (no lock
    where the file system refuses them); None when the name was taken first or the file was
    cleared by another writer before its lock."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                     mode)
    except FileExistsError:
        return None
    lock = None
    try:
        if fcntl is not None:
            lock = _lock(path, fd)
        if os.path.samestat(os.fstat(fd), os.lstat(path)):
            return fd, lock
    except FileNotFoundError:
        pass
    except BaseException:
        if lock is not None:
            lock.close()
        os.close(fd)
        with contextlib.suppress(OSError):
            os.remove(path)
        raise
    if lock is not None:
        lock.close()
    os.close(fd)
    return None


class TempBeside:
    """A new temporary file beside `target`, open for reading and writing as `file` (a binary
    file object) at `path`, created with `mode` (less the umask). Entering refuses a target
    that is a device node (`ValueError`), removes the target's stale temporary files and
    creates this one; `commit` moves it over `target`, whatever is there but a device node
    (`ValueError`) or a folder (`IsADirectoryError`); leaving without a commit removes it.
    While it is open it holds an advisory lock, so a concurrent writer does not take it for
    stale; where the file system refuses locks it warns once and goes on without.

    `name` gives the temporary file a fixed name in the target's folder, as some formats
    name it: a regular file left there by a killed writer is replaced, a writer still at
    work there is waited for, a device node there is refused (`ValueError`) and anything else
    there is removed unopened (a folder raises `IsADirectoryError`). Where the file system
    refuses locks, a file there is taken for a killed writer's, and a writer that finds the
    name taken again before it creates its file raises `FileExistsError` at once.

    A commit raises `ContainerChangedError`, leaving the target as it is, when `path` no
    longer names this writer's file (another writer or a hand replaced it); leaving then
    removes nothing.

    `replacing` makes it a rewrite of an existing file: the status of that file as it was opened
    (which `hold_for_rewrite` keeps from being replaced by another rewrite). `target` is then
    resolved through symbolic links to the file they name (and holds that path), the new file
    takes its owner and mode, and the commit raises `ContainerChangedError`, leaving the target
    as it is, when the target no longer names that file unchanged."""

    def __init__(self, target, mode: int = 0o666, *, name: str | None = None,
                 replacing: os.stat_result | None = None) -> None:
        self.target = os.path.abspath(os.fspath(target))
        self.path: str | None = None
        self.file = None
        self._mode = mode
        self._name = name
        self._replacing = replacing
        self._lock: _LockFile | None = None
        self._own: os.stat_result | None = None
        self._committed = False

    def __enter__(self) -> "TempBeside":
        if self._replacing is not None:
            self.target = os.path.realpath(self.target)
        _refuse_device(self.target)
        remove_stale_temps(self.target)
        folder, name = os.path.split(self.target)
        created = None
        while created is None:
            waits = True
            if self._name is None:
                path = os.path.join(folder, f".{name}.{secrets.token_hex(_TOKEN_BYTES)}.tmp")
            else:
                path = os.path.join(folder, self._name)
                waits = _clear_fixed(path)
            created = _create(path, self._mode)
            if created is None and not waits:
                raise FileExistsError(
                    errno.EEXIST, "another writer took this temporary name meanwhile, and its "
                    "file system refuses the lock to wait for it", path)
        fd, self._lock = created
        self._own = os.fstat(fd)
        if fcntl is not None and self._lock is None:
            warnings.warn(f"{self.target!r} is written without a lock, which its file system "
                          f"refuses: concurrent writers of it are not kept apart", stacklevel=2)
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
        if replacing is not None:
            try:
                now = os.lstat(self.target)
            except FileNotFoundError:
                now = None
            if now is None or file_identity(now) != file_identity(replacing):
                raise _changed(self.target)
        # neither check is atomic with the rename: a change in the moment between goes unseen
        _refuse_device(self.target)
        if not self._holds_name():
            raise ContainerChangedError(
                f"{self.path!r} no longer names the file this writer wrote: another writer "
                f"took the name over; {self.target!r} is left as it was")
        if fcntl is None:
            # Where a file open for writing cannot be renamed, close it first.
            self.file.close()
        os.replace(self.path, self.target)
        self._committed = True

    def _holds_name(self) -> bool:
        """Whether `path` still names this writer's file itself (not a link to it). A name of
        its own token is no other writer's to take, and its caller may have written it by a
        rename: it is taken as it is."""
        if self._name is None:
            return True
        try:
            return os.path.samestat(os.lstat(self.path), self._own)
        except OSError:
            return False

    def __exit__(self, exc_type, exc, tb) -> None:
        # asked while the file is open, so that no other file can have its inode yet
        own = not self._committed and self._holds_name()
        self.file.close()
        if own:
            with contextlib.suppress(OSError):
                os.remove(self.path)
        if self._lock is not None:
            self._lock.close()

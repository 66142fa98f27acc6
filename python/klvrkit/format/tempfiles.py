"""Temporary files beside the file they are to replace, named ".<name>.<hex>.tmp" so that no
reader takes one for a container, or under a fixed name a format gives. A writer killed before
its rename leaves its file behind; the next write of the same name removes it, and leaves alone
the ones whose writer still runs. A writer writes only into the file it created (a library
handed a path gets one that opens that very file) and its commit moves only that file: when the
temporary name leads to anything else by then, the commit fails and the target stays as it was.

A new file replaces whatever its rename finds at the name (a symbolic link itself, not the
file it names) but a device node, which is refused with `ValueError` and left as it is (as root,
a rename over "/dev/null" would replace the system's); a folder there gives the system's
`IsADirectoryError`. A rewrite of an existing file follows a link to the file it names: the
temporary file goes beside that file and replaces it, and the link stays. A rewrite holds an
exclusive advisory lock on the file it rewrites from its read to its rename, so that a second
rewrite waits for it and then finds the file replaced.

Every lock is taken through a descriptor of its own that nothing reads or writes, a
`LockDescriptor`: `flock` belongs to the open file description, which a forked child shares, and
the fork closes those in the child, so that a child does not keep a file locked for its life;
it owns its descriptor from the moment it exists and closing it is one compiled call, so that an
interrupt cannot leave a lock held. It is opened for writing where the process may write the
file, since an NFS client locks a file exclusively only through such a descriptor (a folder,
which cannot be opened so, is held through a lock file beside it). On a file system that refuses
locks, or where only a descriptor open for reading can be had and the file system needs one for
writing, files are written without them, and a warning says so.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import stat
import warnings

from klvrkit._codec import LockDescriptor
from klvrkit.exceptions import ContainerChangedError

try:
    import fcntl
except ImportError:  # no advisory locks: a stale file is one no writer has renamed yet
    fcntl = None

__all__ = ["TempBeside", "remove_stale_temps", "hold_for_rewrite", "lock_file_at",
           "file_identity"]

_TOKEN_BYTES = 6
# Anyone who may write to the folder can put anything under a temporary file's name: a FIFO
# opened for reading blocks until a writer comes, a link leads elsewhere, a device acts on its
# opener. A file is opened by its name only to be looked at, never followed through a link;
# a lock descriptor reopens the very file already open, through the descriptor's own link.
_OPEN_LOCK = getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_BINARY", 0)
_OPEN_STALE = _OPEN_LOCK | getattr(os, "O_NOFOLLOW", 0)
_PROC_FD = "/proc/self/fd"
_BY_DESCRIPTOR = os.path.isdir(_PROC_FD)
# What `flock` raises where the file system keeps no locks.
_NO_LOCKS = frozenset({errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS})
# What opening a file for writing raises where the process may only read it.
_READ_ONLY = frozenset({errno.EACCES, errno.EPERM, errno.EROFS, errno.ETXTBSY})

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


def _descriptor_path(fd: int, path: str) -> str:
    """A path that opens the file open as `fd` itself (Linux's link of the descriptor), whatever
    `path`, its name, leads to by now; `path` where descriptors have no such links."""
    return f"{_PROC_FD}/{fd}" if _BY_DESCRIPTOR else path


def _writable(lock: LockDescriptor) -> bool:
    return fcntl.fcntl(lock.fileno(), fcntl.F_GETFL) & os.O_ACCMODE != os.O_RDONLY


def _lock_descriptor(fd: int, path: str) -> LockDescriptor:
    """A descriptor of its own of the file open as `fd` (named `path`), open for writing where
    the process may write that file, else for reading. `FileNotFoundError` when it opens
    another file (where descriptors have no links, `path` names another by then)."""
    name = os.fsencode(_descriptor_path(fd, path))
    try:
        lock = LockDescriptor(name, os.O_RDWR | _OPEN_LOCK)
    except OSError as e:
        if e.errno not in _READ_ONLY:
            raise
        lock = LockDescriptor(name, os.O_RDONLY | _OPEN_LOCK)
    try:
        if not os.path.samestat(os.fstat(lock.fileno()), os.fstat(fd)):
            raise FileNotFoundError(errno.ENOENT, "replaced meanwhile", path)
    except BaseException:
        lock.close()
        raise
    return lock


def _try_lock(lock: LockDescriptor, operation: int) -> bool | None:
    """Whether the exclusive `operation` (`LOCK_EX`, with `LOCK_NB` or not) took the lock on the
    file of `lock`: False when another holds it (without waiting), None where the file cannot
    be locked: its file system keeps no locks, or locks a file only through a descriptor open
    for writing (an NFS client) and `lock` could be opened only for reading."""
    writable = _writable(lock)
    try:
        fcntl.flock(lock.fileno(), operation)
    except BlockingIOError:
        return False
    except OSError as e:
        if e.errno in _NO_LOCKS or (e.errno == errno.EBADF and not writable):
            return None
        raise
    return True


def _taken(lock: LockDescriptor, operation: int = 0, check=None,
           made: bool = False) -> LockDescriptor | None:
    """`lock` once its exclusive lock is taken (`operation` adds `LOCK_NB`) and `check()`, when
    given, has passed; closed, and None, where the file cannot be locked (and the file removed
    when it was `made` for the lock); closed on any failure, which is raised (`BlockingIOError`
    when another holds it). Closing is the first step of every way out, a compiled call, so
    that an interrupt anywhere leaves no lock held."""
    try:
        taken = _try_lock(lock, fcntl.LOCK_EX | operation)
        if taken is False:
            raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        if taken and check is not None:
            check()
    except BaseException:
        lock.close()
        raise
    if taken is None:
        if made:
            lock.remove_and_close()
        else:
            lock.close()
        return None
    return lock


def _lock(path: str, like: int) -> LockDescriptor | None:
    """An exclusive advisory lock on the file open as `like` (named `path`), once no other holds
    one; None where the file cannot be locked."""
    return _taken(_lock_descriptor(like, path))


def hold_for_rewrite(fd: int, path: str) -> LockDescriptor | None:
    """Wait for the exclusive advisory lock on the file open as `fd`, read from `path` to be
    rewritten; closing what it returns lets it go. None where the file system refuses locks
    (the rewrite's temporary file warns of it), or locks a file only through a descriptor open
    for writing and the process may only read this one (a warning says so). Once it is held,
    `path` must still name that file: else another rewrite replaced it meanwhile, and
    `ContainerChangedError` is raised."""
    if fcntl is None:
        return None
    try:
        lock = _lock_descriptor(fd, path)
    except FileNotFoundError:
        raise _changed(path) from None
    try:
        read_only = not _writable(lock)
    except BaseException:
        lock.close()
        raise

    def still_named():
        try:
            now = os.stat(path)
        except FileNotFoundError:
            raise _changed(path) from None
        if not os.path.samestat(now, os.fstat(fd)):
            raise _changed(path)
    lock = _taken(lock, check=still_named)
    if lock is None:
        still_named()
        if read_only:
                warnings.warn(f"{path!r} is rewritten without a lock, which its file system gives "
                          f"only to a process that may write the file: concurrent rewrites of it "
                          f"are not kept apart", stacklevel=2)
    return lock


def lock_file_at(path) -> LockDescriptor | None:
    """The exclusive advisory lock on the regular file at `path`, which is made when missing,
    taken without waiting; closing what it returns lets it go, and its `remove_and_close`
    removes the file first. None where the file cannot be locked (a file made by this call for
    the lock is then removed).
    `BlockingIOError` when another holds it; `FileNotFoundError` when its folder is missing,
    or `path` no longer names the file locked (its holder removed it meanwhile); `ValueError`
    when `path` names anything but a regular file."""
    if fcntl is None:
        return None
    path = os.fspath(path)
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        raise _not_regular(path)
    name = os.fsencode(path)
    try:
        lock = LockDescriptor(name, os.O_RDWR | os.O_CREAT | _OPEN_STALE, 0o666)
    except OSError as e:
        # one that cannot be made here is the caller's error, not one removed meanwhile
        if e.errno not in _READ_ONLY or mode is None:
            raise
        lock = LockDescriptor(name, os.O_RDONLY | _OPEN_STALE)

    def still_named():
        opened = os.fstat(lock.fileno())
        if not stat.S_ISREG(opened.st_mode):
            raise _not_regular(path)
        if not os.path.samestat(opened, os.stat(path)):
            raise FileNotFoundError(errno.ENOENT, "replaced meanwhile", path)
    return _taken(lock, fcntl.LOCK_NB, still_named, made=mode is None)


def _not_regular(path: str) -> ValueError:
    return ValueError(f"{path!r} is not a regular file, which a lock is taken on")


def _temp_pattern(name: str) -> re.Pattern:
    return re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{%d}\.tmp" % (2 * _TOKEN_BYTES))


class _Unlockable(OSError):
    """No lock can be taken on a file here, so its writer cannot be told from a killed one."""


def _stale_lock(path: str) -> LockDescriptor | None:
    """A lock descriptor of the regular file at `path`, which is opened without following a
    link or waiting on a FIFO; None when `path` names anything else."""
    if not stat.S_ISREG(os.lstat(path).st_mode):
        return None
    probe = LockDescriptor(os.fsencode(path), os.O_RDONLY | _OPEN_STALE)
    try:
        if not stat.S_ISREG(os.fstat(probe.fileno()).st_mode):
            return None
        return _lock_descriptor(probe.fileno(), path)
    finally:
        probe.close()


def _remove_if_stale(path: str) -> bool:
    """Remove the regular file at `path` unless its writer still holds it; True if removed.
    `_Unlockable` where no lock can be taken on it."""
    lock = _stale_lock(path)
    if lock is None:
        return False
    try:
        opened = os.fstat(lock.fileno())
        if fcntl is not None:
            taken = _try_lock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if taken is False:
                return False  # its writer is still at work
            if taken is None:
                raise _Unlockable(errno.ENOLCK, "no lock can be taken on it here", path)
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
    the system's `IsADirectoryError`). False when no lock can be taken on the file there,
    so that no writer can be waited for."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            _refuse_device(path)
            os.remove(path)  # unopened: a FIFO blocks its opener
            return True
        try:
            if _remove_if_stale(path):
                return True
        except _Unlockable:
            # A writer at work cannot be told from a killed one, whose file must not block
            # every later write: the name is taken over, and a writer still at work finds
            # at its commit that the name is no longer its file.
            os.remove(path)
            return False
        lock = _stale_lock(path)
        if lock is not None:
            try:
                _try_lock(lock, fcntl.LOCK_EX)  # until its writer renames or removes it
            finally:
                lock.close()
    except FileNotFoundError:
        pass  # its writer is done with it
    return True


def _taken_over(path: str, target: str, step: str) -> ContainerChangedError:
    return ContainerChangedError(
        f"{path!r} no longer names the file this writer {step}: another writer took the name "
        f"over; {target!r} is left as it was")


def _create(path: str, mode: int, target: str, fixed: bool) -> tuple | None:
    """(descriptor, lock) of a new file at `path`, created with `mode` and locked (no lock
    where none can be taken); None when the name was taken first or the file was cleared by
    another writer before its lock, or, under a `fixed` name, when the name leads to another
    file by then. A name of its own token that leads to another file is another's doing:
    `ContainerChangedError` naming it, which is left as it is."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                     mode)
    except FileExistsError:
        return None
    lock = None
    ours = True
    try:
        if fcntl is not None:
            lock = _lock(path, fd)
        ours = os.path.samestat(os.fstat(fd), os.lstat(path))
        if ours:
            return fd, lock
        if not fixed:
            raise _taken_over(path, target, "created")
    except FileNotFoundError:
        ours = False
    except BaseException:
        if lock is not None:
            lock.close()
        if ours:
            with contextlib.suppress(OSError):
                if os.path.samestat(os.fstat(fd), os.lstat(path)):
                    os.remove(path)
        os.close(fd)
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

    `own_path` opens this writer's file itself, whatever is put at `path` meanwhile (`path`
    where the system has no such names): the path to hand a library that writes by name. A
    commit raises `ContainerChangedError`, leaving the target as it is, when `path` no longer
    names this writer's file (another writer or a hand replaced it); leaving then removes
    nothing, and neither does entering when the name is taken over as the file is created.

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
        self.own_path: str | None = None
        self._lock: LockDescriptor | None = None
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
            created = _create(path, self._mode, self.target, self._name is not None)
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
        self.own_path = _descriptor_path(fd, path)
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
            raise _taken_over(self.path, self.target, "wrote")
        if fcntl is None:
            # Where a file open for writing cannot be renamed, close it first.
            self.file.close()
        os.replace(self.path, self.target)
        self._committed = True

    def _holds_name(self) -> bool:
        """Whether `path` still names this writer's file itself (not a link to it)."""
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

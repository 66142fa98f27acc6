"""Temporary files beside a file that is being rewritten, named ".<name>.<hex>.tmp" so that no
reader takes one for a container. A writer killed before its rename leaves its file behind; the
next rewrite of the same file removes it, and leaves alone the ones whose writer still runs.
"""

from __future__ import annotations

import contextlib
import os
import re
import secrets

try:
    import fcntl
except ImportError:  # no advisory locks: a stale file is one no rewrite has renamed yet
    fcntl = None

__all__ = ["TempBeside", "remove_stale_temps"]

_TOKEN_BYTES = 6


def _folder_and_name(target: str) -> tuple[str, str]:
    target = os.path.abspath(os.fspath(target))
    return os.path.dirname(target), os.path.basename(target)


def _temp_pattern(name: str) -> re.Pattern:
    return re.compile(r"\." + re.escape(name) + r"\.[0-9a-f]{%d}\.tmp" % (2 * _TOKEN_BYTES))


def remove_stale_temps(target) -> list[str]:
    """Remove the temporary files of `target` that no running writer holds; their paths."""
    folder, name = _folder_and_name(target)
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
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
            try:
                if fcntl is not None:
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        continue  # its writer is still at work
                os.remove(path)
                removed.append(path)
            finally:
                os.close(fd)
    return removed


class TempBeside:
    """A new temporary file in `target`'s folder, open for reading and writing as `file` (a
    binary file object) at `path`. Entering removes the stale temporary files of `target` and
    creates this one; `commit` moves it over `target`; leaving without a commit removes it.
    While it is open it holds an advisory lock, so a concurrent rewrite does not take it for
    stale."""

    def __init__(self, target, mode: int = 0o666) -> None:
        self.target = os.fspath(target)
        self.path: str | None = None
        self.file = None
        self._mode = mode
        self._committed = False

    def __enter__(self) -> "TempBeside":
        remove_stale_temps(self.target)
        folder, name = _folder_and_name(self.target)
        while True:
            path = os.path.join(folder, f".{name}.{secrets.token_hex(_TOKEN_BYTES)}.tmp")
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                         self._mode)
            if fcntl is None:
                break
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                # Another rewrite may have cleared the file between its creation and the lock.
                if os.path.samestat(os.fstat(fd), os.stat(path)):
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
        self.file.flush()
        os.fsync(self.file.fileno())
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

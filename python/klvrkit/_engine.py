"""The import of the optional compiled engine, `klvrkit._native`, shared by the modules that use
it: `import_engine`."""

from __future__ import annotations

import _imp
import _thread
import importlib
from types import ModuleType


def import_engine() -> ModuleType | None:
    """`klvrkit._native`, or None when its import raises `ImportError`; any other exception
    of the import propagates.

    An `ImportError` that only carries an interrupt (the engine's initialisation reports a
    KeyboardInterrupt raised inside it as "initialization failed") does not mean the engine is
    absent: the interrupt itself is raised. The import runs on a thread of its own, where no
    signal handler raises: an initialisation cut short leaves the engine's types registered,
    so that no later import in the process could succeed. An interrupt of the caller's wait
    reaches the caller while the import goes on to its end. While the interpreter's import
    lock is held the import runs on the calling thread.
    """
    outcome: list = []
    # a bare thread and lock: the threading module's start and join run Python code of their
    # own, which an interrupt can leave half done (a join cut short at the wrong step raises
    # "release unlocked lock" instead)
    done = _thread.allocate_lock()
    done.acquire()

    def load() -> None:
        try:
            outcome.append(importlib.import_module("klvrkit._native"))
        except BaseException as error:  # noqa: BLE001 - raised on the caller's thread
            outcome.append(error)
        finally:
            done.release()

    if _imp.lock_held():
        # perhaps for good, by this thread (an interrupt in importlib's own cleanup leaves it
        # held): an import on another thread would wait for it for ever
        load()
    else:
        _thread.start_new_thread(load, ())
        done.acquire()
    found = outcome[0]
    if not isinstance(found, BaseException):
        return found
    if not isinstance(found, ImportError):
        raise found
    cause = found
    while isinstance(cause, ImportError):
        cause = cause.__cause__ or cause.__context__
    if cause is not None and not isinstance(cause, Exception):
        raise cause
    return None

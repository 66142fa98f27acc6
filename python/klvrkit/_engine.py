"""The import of the optional compiled engine, `klvrkit._native`, shared by the modules that use
it: `import_engine`."""

from __future__ import annotations

import importlib
from types import ModuleType


def import_engine() -> ModuleType | None:
    """`klvrkit._native`, or None when its import raises `ImportError`; any other exception
    of the import propagates.

    An `ImportError` raised from an interrupt (the engine's initialisation reports a
    KeyboardInterrupt raised inside it as "initialization failed", the interrupt its cause)
    does not mean the engine is absent: the interrupt itself is raised. Only the explicit
    cause counts: an import that fails while the caller handles an interrupt carries that
    interrupt as its context, and means no engine.
    """
    try:
        return importlib.import_module("klvrkit._native")
    except ImportError as error:
        cause = error
        while isinstance(cause, ImportError):
            cause = cause.__cause__
        if cause is not None and not isinstance(cause, Exception):
            raise cause from None
        return None

"""A child process killed with SIGKILL in the middle of a ZIP write, as a crash would leave it."""

import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

from childenv import child_env

# The child stops for good in its second call of the member write `owner`.`attr` (a class or
# module reached by its dotted path), after touching the marker (argv[1]); `operation` follows,
# reading its own arguments from argv[2:].
_STALL = textwrap.dedent("""
    import importlib, sys, time, pathlib
    _attr = {attr!r}
    try:
        _owner = importlib.import_module({owner!r})
    except ImportError:
        _module, _name = {owner!r}.rsplit(".", 1)
        _owner = getattr(importlib.import_module(_module), _name)
    real, calls = getattr(_owner, _attr), []
    def stalling(*a, **kw):
        result = real(*a, **kw)
        calls.append(1)
        if len(calls) == 2:
            pathlib.Path(sys.argv[1]).touch()
            time.sleep(600)
        return result
    setattr(_owner, _attr, stalling)
""")


def kill_in_second_write(operation: str, args, marker: Path, timeout: float = 120,
                         write: str = "zipfile.ZipFile.writestr") -> None:
    """Run `operation` (Python source) in a child with `args`, and kill it once it is inside
    its second ZIP member write, a call of `write` ("module.Class.method" or "module.function")."""
    owner, attr = write.rsplit(".", 1)
    code = _STALL.format(owner=owner, attr=attr) + textwrap.dedent(operation)
    child = subprocess.Popen([sys.executable, "-c", code, str(marker), *map(str, args)],
                             env=child_env())
    try:
        deadline = time.monotonic() + timeout
        while not marker.exists():
            assert child.poll() is None and time.monotonic() < deadline, "the write ended"
            time.sleep(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(30)

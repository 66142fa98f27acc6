"""A child process killed with SIGKILL in the middle of a ZIP write, as a crash would leave it."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

# The child stops for good in its second member write, after touching the marker (argv[1]);
# `operation` follows, reading its own arguments from argv[2:].
_STALL = textwrap.dedent("""
    import sys, time, zipfile, pathlib
    real, calls = zipfile.ZipFile.writestr, []
    def writestr(self, *a, **kw):
        real(self, *a, **kw)
        calls.append(1)
        if len(calls) == 2:
            pathlib.Path(sys.argv[1]).touch()
            time.sleep(600)
    zipfile.ZipFile.writestr = writestr
""")


def kill_in_second_write(operation: str, args, marker: Path, timeout: float = 120) -> None:
    """Run `operation` (Python source) in a child with `args`, and kill it once it is inside
    its second ZIP member write."""
    root = Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root / "python"))
    code = _STALL + textwrap.dedent(operation)
    child = subprocess.Popen([sys.executable, "-c", code, str(marker), *map(str, args)],
                             env=env)
    try:
        deadline = time.monotonic() + timeout
        while not marker.exists():
            assert child.poll() is None and time.monotonic() < deadline, "the write ended"
            time.sleep(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(30)

"""A display for the viewer's Tk tests: the one in DISPLAY, or a private Xvfb started here."""

import contextlib
import os
import select
import signal
import subprocess


class PrivateXvfb:
    """Xvfb on a free display number (chosen by the server itself through -displayfd)."""

    def __init__(self, geometry="1920x1080x24", timeout=20.0):
        read_fd, write_fd = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", geometry, "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_fd)
        try:
            number = self._read_number(read_fd, timeout)
        finally:
            os.close(read_fd)
        self.display = f":{number}"

    def _read_number(self, fd, timeout):
        text = b""
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], timeout)
            chunk = os.read(fd, 64) if ready else b""
            if not chunk:
                self.stop()
                raise RuntimeError(f"Xvfb gave no display number within {timeout} s")
            text += chunk
        return int(text.strip())

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


@contextlib.contextmanager
def display():
    """The X display to draw on: DISPLAY when set, else a private Xvfb for the block's
    duration (DISPLAY set meanwhile)."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    server = PrivateXvfb()
    os.environ["DISPLAY"] = server.display
    try:
        yield server.display
    finally:
        os.environ.pop("DISPLAY", None)
        server.stop()

"""Starting the viewer: `start_viewer` with its loop ended by a timer (and a screenshot of the
window), the module and file entry points as programs ended by their pid, and the console
script that `pip install .` installs, with its usage and its one line without a display."""

import importlib.util
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from klvrkit.viewer import interactive

ROOT = Path(__file__).resolve().parents[2]
CANVAS_GREY = (0x20, 0x20, 0x20)


def test_start_viewer_runs_until_the_window_closes(xdisplay, monkeypatch, tmp_path):
    from PIL import ImageGrab

    seen = {}
    real_configure = interactive.configure_root

    def configure_and_schedule(root):
        real_configure(root)

        def shoot_and_close():
            root.update()
            seen["geometry"] = root.geometry()
            seen["title"] = root.title()
            shot = ImageGrab.grab(xdisplay=xdisplay)
            shot.save(tmp_path / "viewer.png")
            seen["shot"] = shot
            root.destroy()

        root.after(400, shoot_and_close)

    monkeypatch.setattr(interactive, "configure_root", configure_and_schedule)
    assert interactive.start_viewer() is None
    assert seen["title"] == "Kelvara Neural Earth Viewer"
    assert (tmp_path / "viewer.png").stat().st_size > 0
    shot = seen["shot"]
    # the frame canvas shows in the middle of the window
    size, _, offsets = seen["geometry"].partition("+")
    w, h = map(int, size.split("x"))
    x, y = map(int, offsets.split("+"))
    assert shot.getpixel((x + w // 2, y + h // 2)) == CANVAS_GREY
    if shot.size == (1920, 1080):
        assert (w, h) == (1689, 885)


def test_run_returns_when_the_loop_ends(viewer):
    viewer.root.after(100, viewer.root.quit)
    assert viewer.run() is None


def new_interpreters(probe_root, before, timeout=30.0):
    """Tk interpreters that appeared on the display since `before`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        now = set(probe_root.winfo_interps()) - before
        if now:
            return now
        time.sleep(0.2)
    return set()


@pytest.mark.parametrize("how", ["module", "interactive", "file"])
def test_viewer_runs_as_a_program(tk_root, xdisplay, tmp_path, how):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["DISPLAY"] = xdisplay
    if how == "module":
        command, env["PYTHONPATH"] = ["-m", "klvrkit.viewer"], str(ROOT / "python")
    elif how == "interactive":
        command = ["-m", "klvrkit.viewer.interactive"]
        env["PYTHONPATH"] = str(ROOT / "python")
    else:
        # no PYTHONPATH: the module's own search-path step must find the package
        command = [str(ROOT / "python" / "klvrkit" / "viewer" / "interactive.py")]
    before = set(tk_root.winfo_interps())
    proc = subprocess.Popen([sys.executable, *command], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        appeared = new_interpreters(tk_root, before)
        alive = proc.poll() is None
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert appeared and alive, err


@pytest.fixture(scope="module")
def backend():
    spec = importlib.util.spec_from_file_location("klvr_build_backend_for_viewer",
                                                  ROOT / "scripts" / "klvr_build_backend.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_console_script_is_declared_in_the_metadata(backend, tmp_path):
    from importlib.metadata import EntryPoint

    dist_info = backend.prepare_metadata_for_build_wheel(str(tmp_path))
    text = (tmp_path / dist_info / "entry_points.txt").read_text()
    from klvrkit.viewer import __main__ as program

    assert text.splitlines() == ["[console_scripts]", "klvr-viewer = klvrkit.viewer.__main__:main"]
    point = EntryPoint("klvr-viewer", "klvrkit.viewer.__main__:main", "console_scripts")
    assert point.load() is program.main


@pytest.fixture(scope="module")
def console_script(backend, tmp_path_factory):
    """The `klvr-viewer` program as the installer writes it, from the built metadata."""
    from importlib.metadata import EntryPoint

    folder = tmp_path_factory.mktemp("console_script")
    dist_info = backend.prepare_metadata_for_build_wheel(str(folder))
    text = (folder / dist_info / "entry_points.txt").read_text()
    value = text.splitlines()[1].partition(" = ")[2]
    point = EntryPoint("klvr-viewer", value, "console_scripts")
    script = folder / "klvr-viewer"
    script.write_text(f"import sys\nfrom {point.module} import {point.attr}\n"
                      f"sys.argv[0] = 'klvr-viewer'\nsys.exit({point.attr}())\n")
    return [sys.executable, str(script)]


NO_DISPLAY = "klvr-viewer: no display to open the viewer on (DISPLAY is not set)"
UNREACHABLE = 'klvr-viewer: cannot open the viewer: couldn\'t connect to display ":4095"'


@pytest.mark.parametrize("how", ["console script", "module"])
@pytest.mark.parametrize("args, display, status, out, err", [
    pytest.param(["--help"], None, 0, "usage: klvr-viewer [-h]", "", id="help-no-display"),
    pytest.param(["-h"], "test", 0, "usage: klvr-viewer [-h]", "", id="help-on-a-display"),
    pytest.param([], None, 1, "", NO_DISPLAY, id="no-display"),
    pytest.param([], ":4095", 1, "", UNREACHABLE, id="unreachable-display"),
    pytest.param(["--open"], None, 2, "", "usage: klvr-viewer [-h]", id="unknown-option"),
])
def test_program_help_and_missing_display(xdisplay, console_script, tmp_path, how, args,
                                          display, status, out, err):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(ROOT / "python")
    if display:
        env["DISPLAY"] = xdisplay if display == "test" else display
    command = console_script if how == "console script" else [sys.executable, "-m",
                                                              "klvrkit.viewer"]
    done = subprocess.run([*command, *args], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert done.stdout.startswith(out) and (out or done.stdout == "")
    assert done.stderr.startswith(err) and "Traceback" not in done.stderr
    if status == 1:
        assert done.stderr.splitlines() == [err]

"""`klvr-viewer` and `python3 -m klvrkit.viewer` start the desktop viewer."""

import argparse
import os
import sys

PROG = "klvr-viewer"
# the opening of Tk's own error when the X server named by DISPLAY cannot be reached
_UNREACHABLE = "couldn't connect to display"


def _parser() -> argparse.ArgumentParser:
    return argparse.ArgumentParser(
        prog=PROG,
        description="Open the desktop viewer of .klvr containers; a container is opened from "
                    "its File menu. The viewer needs a graphical display.")


def main(argv=None) -> int:
    """Run the viewer until its window closes; 0 then, 1 without a display to show it on."""
    _parser().parse_args(argv)
    # Windows and macOS draw without X; elsewhere Tk needs the display DISPLAY names
    if sys.platform not in ("win32", "darwin") and not os.environ.get("DISPLAY"):
        print(f"{PROG}: no display to open the viewer on (DISPLAY is not set)", file=sys.stderr)
        return 1
    import tkinter

    from klvrkit.viewer.interactive import start_viewer

    try:
        start_viewer()
    except tkinter.TclError as exc:
        if not str(exc).startswith(_UNREACHABLE):
            raise
        print(f"{PROG}: cannot open the viewer: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

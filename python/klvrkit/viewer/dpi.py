"""Platform-specific high-DPI setup for the desktop viewer."""

import math
import os

__all__ = ["enable_high_dpi", "configure_root"]

# per-monitor awareness, version 2 (a pseudo-handle, not a pointer to anything)
_PER_MONITOR_AWARE_V2 = -4
_PROCESS_PER_MONITOR_DPI_AWARE = 2


def _system_libraries():
    """The Windows system libraries, bound on first use (a stand-in replaces this in tests)."""
    import ctypes

    return ctypes.windll


def enable_high_dpi():
    """Enable the best available Windows DPI-awareness mode for this process."""
    if os.name != "nt":
        return
    try:
        import ctypes

        windll = _system_libraries()
        user32 = windll.user32
        set_context = getattr(user32, "SetProcessDpiAwarenessContext", None)
        if set_context is not None:
            # a failure here usually means the awareness is already set: nothing to improve
            set_context(ctypes.c_void_p(_PER_MONITOR_AWARE_V2))
            return
        if windll.shcore.SetProcessDpiAwareness(_PROCESS_PER_MONITOR_DPI_AWARE) == 0:
            return
        user32.SetProcessDPIAware()
    except Exception:  # noqa: BLE001 - awareness is a nicety; the viewer runs without it
        return


def configure_root(root):
    """Apply consistent Tk scaling and an initial screen-aware window size."""
    try:
        pixels_per_inch = float(root.winfo_fpixels("1i"))
        root.tk.call("tk", "scaling", pixels_per_inch / 72.0)
    except Exception:  # noqa: BLE001 - Tk's own scaling stays in force
        pass
    screen_width = int(root.winfo_screenwidth())
    screen_height = int(root.winfo_screenheight())
    width = min(max(int(screen_width * 0.88), 960), 1800)
    height = min(max(int(screen_height * 0.82), 640), 1200)
    width = min(width, screen_width)
    height = min(height, screen_height)
    left = max(math.floor((screen_width - width) / 2), 0)
    top = max(math.floor((screen_height - height) / 2), 0)
    root.geometry(f"{width}x{height}+{left}+{top}")
    root.minsize(min(960, screen_width), min(640, screen_height))

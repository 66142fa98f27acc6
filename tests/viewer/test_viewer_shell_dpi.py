"""Window scaling and the initial geometry from stand-in roots, and the Windows DPI calls through
a stand-in for the system libraries."""

from types import SimpleNamespace

import pytest

from klvrkit.viewer import dpi


class StandInRoot:
    """Answers the screen queries `configure_root` makes and records what it sets."""

    def __init__(self, screen, ppi=96.0, fpixels_error=None):
        self.screen, self.ppi, self.fpixels_error = screen, ppi, fpixels_error
        self.calls = []
        self.tk = SimpleNamespace(call=lambda *args: self.calls.append(("tk", args)))

    def winfo_fpixels(self, distance):
        assert distance == "1i"
        if self.fpixels_error:
            raise self.fpixels_error
        return self.ppi

    def winfo_screenwidth(self):
        return self.screen[0]

    def winfo_screenheight(self):
        return self.screen[1]

    def geometry(self, text):
        self.calls.append(("geometry", text))

    def minsize(self, w, h):
        self.calls.append(("minsize", (w, h)))


@pytest.mark.parametrize("screen, geometry, minsize", [
    ((1920, 1080), "1689x885+115+97", (960, 640)),
    ((2560, 1440), "1800x1180+380+130", (960, 640)),
    ((3840, 2160), "1800x1200+1020+480", (960, 640)),
    ((1024, 768), "960x640+32+64", (960, 640)),
    ((800, 600), "800x600+0+0", (800, 600)),
    ((961, 641), "960x640+0+0", (960, 640)),
])
def test_geometry_fits_and_centres_on_the_screen(screen, geometry, minsize):
    root = StandInRoot(screen)
    dpi.configure_root(root)
    assert ("geometry", geometry) in root.calls
    assert ("minsize", minsize) in root.calls


@pytest.mark.parametrize("ppi, scaling", [(96.0, 96.0 / 72.0), (144.0, 2.0), (72.0, 1.0)])
def test_scaling_is_pixels_per_point(ppi, scaling):
    root = StandInRoot((1920, 1080), ppi=ppi)
    dpi.configure_root(root=root)
    (name, args), = [c for c in root.calls if c[0] == "tk"]
    assert args[:2] == ("tk", "scaling") and args[2] == pytest.approx(scaling)


def test_failing_density_query_keeps_scaling_and_still_sizes():
    root = StandInRoot((1920, 1080), fpixels_error=RuntimeError("no screen"))
    dpi.configure_root(root)
    assert [c[0] for c in root.calls] == ["geometry", "minsize"]


def test_failing_screen_query_reaches_the_caller():
    root = StandInRoot((1920, 1080))
    root.winfo_screenwidth = lambda: (_ for _ in ()).throw(RuntimeError("display gone"))
    with pytest.raises(RuntimeError, match="display gone"):
        dpi.configure_root(root)


def test_configure_root_on_a_real_root(tk_root):
    dpi.configure_root(tk_root)
    tk_root.update_idletasks()
    # the harness screen is 1920 x 1080 unless the session brought its own display
    w, h = tk_root.winfo_screenwidth(), tk_root.winfo_screenheight()
    if (w, h) == (1920, 1080):
        assert tk_root.geometry().startswith("1689x885")
        assert tk_root.minsize() == (960, 640)
    assert float(tk_root.tk.call("tk", "scaling")) == pytest.approx(
        tk_root.winfo_fpixels("1i") / 72.0)


class StandInFunction:
    def __init__(self, log, name, result=1, error=None):
        self.log, self.name, self.result, self.error = log, name, result, error

    def __call__(self, *args):
        self.log.append((self.name, args))
        if self.error:
            raise self.error
        return self.result


class StandInLibrary:
    """A system library with some exports; a missing one raises AttributeError, as ctypes."""

    def __init__(self, log, **exports):
        for name, kw in exports.items():
            setattr(self, name, StandInFunction(log, name, **kw))


class StandInWindll:
    def __init__(self, log, user32=None, shcore=None):
        self._libs = {"user32": user32, "shcore": shcore}
        self._log = log

    def __getattr__(self, name):
        lib = self._libs.get(name)
        if lib is None:
            raise OSError(f"[WinError 126] {name} could not be found")
        return lib


def _calls_on_windows(monkeypatch, user32, shcore):
    log = []
    u = StandInLibrary(log, **user32) if user32 is not None else None
    s = StandInLibrary(log, **shcore) if shcore is not None else None
    monkeypatch.setattr(dpi, "os", SimpleNamespace(name="nt"))
    monkeypatch.setattr(dpi, "_system_libraries", lambda: StandInWindll(log, u, s))
    assert dpi.enable_high_dpi() is None
    return [name for name, _ in log], log


FULL_USER32 = {"SetProcessDpiAwarenessContext": {}, "SetProcessDPIAware": {}}
OLD_USER32 = {"SetProcessDPIAware": {}}


@pytest.mark.parametrize("user32, shcore, called", [
    # the context call alone, whatever it answers
    (FULL_USER32, {"SetProcessDpiAwareness": {"result": 0}}, ["SetProcessDpiAwarenessContext"]),
    ({"SetProcessDpiAwarenessContext": {"result": 0}, "SetProcessDPIAware": {}}, None,
     ["SetProcessDpiAwarenessContext"]),
    (OLD_USER32, {"SetProcessDpiAwareness": {"result": 0}}, ["SetProcessDpiAwareness"]),
    (OLD_USER32, {"SetProcessDpiAwareness": {"result": -2147024891}},
     ["SetProcessDpiAwareness", "SetProcessDPIAware"]),
    # no shcore: the function ends without the system-wide fall-back
    (OLD_USER32, None, []),
    (None, {"SetProcessDpiAwareness": {"result": 0}}, []),
    # a failing call ends it silently
    (OLD_USER32, {"SetProcessDpiAwareness": {"error": OSError("denied")}},
     ["SetProcessDpiAwareness"]),
    ({"SetProcessDpiAwarenessContext": {"error": OSError("denied")},
      "SetProcessDPIAware": {}}, None, ["SetProcessDpiAwarenessContext"]),
])
def test_windows_awareness_calls(monkeypatch, user32, shcore, called):
    names, _ = _calls_on_windows(monkeypatch, user32, shcore)
    assert names == called


def test_windows_call_arguments(monkeypatch):
    _, log = _calls_on_windows(monkeypatch, FULL_USER32, None)
    (_, (handle,)), = log
    assert handle.value == -4 or handle.value == 2 ** 64 - 4
    _, log = _calls_on_windows(monkeypatch, OLD_USER32, {"SetProcessDpiAwareness": {"result": 1}})
    assert log == [("SetProcessDpiAwareness", (2,)), ("SetProcessDPIAware", ())]


def test_elsewhere_no_system_call(monkeypatch):
    monkeypatch.setattr(dpi, "_system_libraries",
                        lambda: pytest.fail("system libraries bound off Windows"))
    assert dpi.enable_high_dpi() is None

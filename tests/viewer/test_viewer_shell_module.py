"""Loading the viewer module: the date parser, the two small functions, and the load-time
steps (search path, GDAL_DATA, optional PyTorch and SciPy) in fresh interpreters."""

import json
import os
import subprocess
import sys
import textwrap
from datetime import datetime

import pytest

from klvrkit.viewer import interactive
from klvrkit.viewer.interactive import _display_device, _naive_iso, _viewer_default_mode

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
MODULE_FILE = os.path.join(PYTHON_DIR, "klvrkit", "viewer", "interactive.py")


@pytest.mark.parametrize("text, expected", [
    ("2024-03-01", datetime(2024, 3, 1)),
    ("2024-03-01 10:30:00", datetime(2024, 3, 1, 10, 30)),
    ("2024-03-01T10:30:00Z", datetime(2024, 3, 1, 10, 30)),
    ("2024-03-01T10:30:00+02:00", datetime(2024, 3, 1, 10, 30)),
    ("2024-03-01T10:30:00-05:00", datetime(2024, 3, 1, 10, 30)),
    ("2024-03-01 10:30:00Z", datetime(2024, 3, 1, 10, 30)),
    ("2024-03-01T10:30:00.250+05:30", datetime(2024, 3, 1, 10, 30, 0, 250000)),
    ("2024-03-01T10:30", datetime(2024, 3, 1, 10, 30)),
    ("2024-03-01T10:30:00.123456", datetime(2024, 3, 1, 10, 30, 0, 123456)),
])
def test_naive_iso_cuts_the_zone_off(text, expected):
    got = _naive_iso(text)
    assert got == expected and got.tzinfo is None


@pytest.mark.parametrize("value", [20240301, datetime(2024, 3, 1), None, b"2024-03-01"])
def test_naive_iso_refuses_other_types(value):
    with pytest.raises(TypeError, match="s must be"):
        _naive_iso(value)


@pytest.mark.parametrize("text", ["", "March 1st", "2024-13-01", "2024-03-01T25:00"])
def test_naive_iso_refuses_other_texts(text):
    with pytest.raises(ValueError):
        _naive_iso(text)


@pytest.mark.parametrize("device, expected", [("cuda", "cuda"), ("gpu", "gpu"), ("cpu", "cpu"),
                                              (0, "0"), (None, "None")])
def test_display_device_keeps_the_name(device, expected):
    assert _display_device(device) == expected
    assert _display_device(reader_device=device) == expected


def test_constants_and_default_mode():
    assert _viewer_default_mode() == "native_wgpu"
    assert interactive.DEFAULT_MAX_CACHED_CHUNK_READERS == 9
    assert interactive.DEFAULT_MAX_WGPU_DECODER_SLOTS == 9
    assert interactive.__doc__.splitlines()[0] == "Interactive Viewer module for KLVR."


def run_python(code, *, env=None, cwd=None, with_package_path=True):
    """Run `code` in a fresh interpreter with the display unset; its last stdout line is JSON."""
    full = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "DISPLAY",
                                                             "GDAL_DATA")}
    if with_package_path:
        full["PYTHONPATH"] = PYTHON_DIR
    full.update(env or {})
    full = {k: v for k, v in full.items() if v is not None}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


GDAL_PROBE = """
    import json, os, sys
    sys.prefix = {prefix!r}
    import klvrkit.viewer.interactive
    print(json.dumps(os.environ.get("GDAL_DATA")))
"""


def make_prefix(root, folders_with_xsd=(), folders_without=()):
    for rel in folders_with_xsd:
        (root / rel).mkdir(parents=True)
        (root / rel / "gdalvrt.xsd").write_text("<xs:schema/>")
    for rel in folders_without:
        (root / rel).mkdir(parents=True)
    return root


LIB = os.path.join("Library", "share", "gdal")
SHARE = os.path.join("share", "gdal")


@pytest.mark.parametrize("env_value, with_xsd, without, expected", [
    (None, [SHARE], [], SHARE),
    ("", [SHARE], [], SHARE),
    (None, [LIB, SHARE], [], LIB),
    (None, [SHARE], [LIB], SHARE),
    (None, [], [LIB, SHARE], None),
    ("", [], [], ""),
    ("/no/such/folder", [LIB, SHARE], [], "/no/such/folder"),
])
def test_gdal_data_is_filled_only_when_empty(tmp_path, env_value, with_xsd, without, expected):
    prefix = make_prefix(tmp_path / "prefix", with_xsd, without)
    got = run_python(GDAL_PROBE.format(prefix=str(prefix)), env={"GDAL_DATA": env_value})
    if expected in (LIB, SHARE):
        expected = str(prefix / expected)
    assert got == expected


def test_imported_in_its_package_the_search_path_stays():
    got = run_python("""
        import json, sys
        before = list(sys.path)
        import klvrkit.viewer.interactive as m
        print(json.dumps([sys.path == before, hasattr(m, "_source_root")]))
    """)
    assert got == [True, False]


def test_loaded_on_its_own_the_source_root_goes_first(tmp_path):
    # no PYTHONPATH and another working folder: only the module's own step can find klvrkit
    got = run_python(f"""
        import importlib.util, json, sys
        root = {PYTHON_DIR!r}
        sys.path[4:4] = [root]
        sys.path.append(root)
        spec = importlib.util.spec_from_file_location("interactive", {MODULE_FILE!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(json.dumps([module._source_root, sys.path[0], sys.path[4] == root,
                          sys.path.count(root), sys.path[-1] == root,
                          module.KLVRInteractiveViewer.__module__]))
    """, cwd=str(tmp_path), with_package_path=False)
    assert got == [PYTHON_DIR, PYTHON_DIR, False, 2, True, "interactive"]


def test_loaded_on_its_own_through_a_link(tmp_path):
    link = tmp_path / "interactive.py"
    link.symlink_to(MODULE_FILE)
    got = run_python(f"""
        import importlib.util, json, sys
        spec = importlib.util.spec_from_file_location("interactive", {str(link)!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(json.dumps([module._source_root, sys.path[0]]))
    """, cwd=str(tmp_path), with_package_path=False)
    assert got == [PYTHON_DIR, PYTHON_DIR]


HIDE = """
    import importlib.abc, json, sys
    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in {hidden!r}:
                raise ImportError(f"No module named {{name!r}} (hidden)")
    sys.meta_path.insert(0, Hide())
    import klvrkit.viewer.interactive as m
    print(json.dumps([m.torch is None, m.savgol_filter is None]))
"""


@pytest.mark.parametrize("hidden, expected", [
    (["torch"], [True, False]),
    (["scipy"], [False, True]),
    (["torch", "scipy"], [True, True]),
    ([], [False, False]),
])
def test_optional_libraries(hidden, expected):
    assert run_python(HIDE.format(hidden=hidden)) == expected


def test_a_broken_scipy_is_absorbed_a_broken_torch_is_not():
    broken = """
        import importlib.abc, json, sys
        class Broken(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == {name!r}:
                    raise RuntimeError("broken install")
        sys.meta_path.insert(0, Broken())
        try:
            import klvrkit.viewer.interactive as m
            print(json.dumps(["loaded", m.savgol_filter is None]))
        except RuntimeError as e:
            print(json.dumps(["refused", str(e)]))
    """
    assert run_python(broken.format(name="scipy")) == ["loaded", True]
    assert run_python(broken.format(name="torch")) == ["refused", "broken install"]

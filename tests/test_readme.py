"""What a new user meets first: the README's Python lines, run as printed on a tiny folder of
dated GeoTIFFs; the package's help texts; `make demo`'s one line before a build and what the
demo shows while it encodes."""

import importlib.util
import pkgutil
import pydoc
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

from childenv import child_env
import klvrkit
from klvrkit.dataset.dataset import KLVRDataset

ROOT = Path(__file__).resolve().parents[1]
NODATA = -9999.0

# what the README's block holds once it ran: the reads agree with each other and with the
# input, within the residual threshold it set
CHECKS = """
import glob
import numpy as np
import rasterio

files = sorted(glob.glob("scenes/*.tif"))
truth = np.stack([rasterio.open(f).read(1) for f in files]).astype(np.float32)
valid = truth != {nodata}
assert frame.shape == (24, 24, 1) and window.shape == (8, 10, 1)
np.testing.assert_array_equal(window, frame[4:12, 2:12])
np.testing.assert_allclose(series[1], frame[5, 7], rtol=1e-6)
np.testing.assert_allclose(points[0], frame[5, 7], rtol=1e-6)
assert np.isnan(frame[..., 0][~valid[1]]).all()
err = np.abs(frame[..., 0][valid[1]] - truth[1][valid[1]]).max()
assert err <= cfg.residual_threshold * 1.001, err
assert err <= quality["bands"][0]["max"] <= cfg.residual_threshold, (err, quality)
assert quality["bands"][0]["n_valid"] == valid.sum(), quality
for name in ("scenes.klvr", "scenes_bounded.klvr", "scenes_tiled.klvr"):
    assert klvrkit.open(name).shape == (4, 24, 24, 1), name
assert middle.shape == (1, 1) and np.isfinite(middle).all()
with klvrkit.open("scenes.klvr") as member:
    np.testing.assert_array_equal(values, member.query(points=[(x, y)], time=1))
with rasterio.open("frame1.tif") as src:
    np.testing.assert_array_equal(src.read(1), frame[..., 0])
assert len(glob.glob("frames/*.tif")) == 4
assert cube["B1"].dims == ("time", "y", "x") and cube["B1"].shape == (4, 24, 24)
print("checked")
""".format(nodata=NODATA)


def _readme_python() -> str:
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks, "the README has no Python block"
    return "\n".join(blocks)


def _write_scenes(folder: Path) -> None:
    """Four monthly 24 x 24 frames of one band, named as the README names them, with a NoData
    corner."""
    folder.mkdir()
    yy, xx = np.mgrid[0:24, 0:24]
    for i in range(4):
        frame = (0.5 + 0.3 * np.sin(xx / 5 + i) * np.cos(yy / 7)).astype(np.float32)
        frame[:3, :3] = NODATA
        with rasterio.open(folder / f"ndvi_2024-{i + 1:02d}-15.tif", "w", driver="GTiff",
                           height=24, width=24, count=1, dtype="float32", crs="EPSG:32633",
                           transform=from_origin(500000, 4200000, 30, 30),
                           nodata=NODATA) as dst:
            dst.write(frame[None])


def test_readme_python_runs_as_printed(tmp_path):
    _write_scenes(tmp_path / "scenes")
    run = subprocess.run([sys.executable, "-c", _readme_python() + CHECKS], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600,
                         env=child_env())
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.rstrip().endswith("checked")


def test_top_level_docstring_names_every_public_subpackage():
    public = [m.name for m in pkgutil.iter_modules(klvrkit.__path__)
              if not m.name.startswith("_")]
    missing = [name for name in public if f"`klvrkit.{name}`" not in klvrkit.__doc__]
    assert "tiled" in public and missing == []


@pytest.mark.parametrize("attribute", ["shape", "crs", "timestamps", "band_names", "transform"])
def test_dataset_attributes_show_in_help(attribute):
    text = pydoc.render_doc(KLVRDataset, renderer=pydoc.plaintext)
    # an entry of its own: "name: what it holds"
    assert re.search(rf"^[\s|]*{attribute}: \S", text, re.M), attribute


def _cmake_project(folder: Path) -> Path:
    """A configured and built one-file Ninja project: its build folder has nothing to do."""
    folder.mkdir()
    (folder / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.16)\n"
                                           "project(t CXX)\nadd_executable(a a.cpp)\n")
    (folder / "a.cpp").write_text("int main() { return 0; }\n")
    build = folder / "build"
    subprocess.run(["cmake", "-S", str(folder), "-B", str(build), "-G", "Ninja"], check=True,
                   capture_output=True)
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    return build


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None,
                    reason="needs cmake and ninja")
def test_make_demo_announces_a_build_only_when_there_is_one(tmp_path):
    built = _cmake_project(tmp_path / "project")

    def demo(build_dir) -> str:
        # the build and the demo stood in for: only the announcement is looked at
        run = subprocess.run(["make", "-s", "-o", "deps", "demo", f"BUILD_DIR={build_dir}",
                              "MAKE=true", "PYTHON=true"], cwd=ROOT, capture_output=True,
                             text=True, check=True)
        return run.stdout

    line = "building the C++ core, about 2 minutes\n"
    assert demo(tmp_path / "none") == line
    assert demo(built) == ""
    (built.parent / "a.cpp").write_text("int main() { return 1; }\n")
    assert demo(built) == line


def _load_demo():
    spec = importlib.util.spec_from_file_location("demo", ROOT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def short_fits(monkeypatch):
    """The demo with short fits: what it prints is looked at, not how well it fits."""
    from klvrkit.encoder import _fitloop

    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", 40)
    return _load_demo()


def test_demo_shows_the_progress_of_both_encodings(short_fits, capsys):
    short_fits.main()
    out = capsys.readouterr().out
    tiled, one_call = out.split("\noneshot: ")
    for step, chunks in ((tiled, 4), (one_call, 1)):
        lines = step.splitlines()
        assert sum(line.startswith("[encode_tiled] chunk [") for line in lines) == chunks, step
        assert any(line.startswith("[encode_tiled] done.") for line in lines), step
    # the plan's one-line summary, without the training detail
    assert one_call.splitlines()[1].startswith("Decoder: "), one_call
    assert "Training Start" not in out and "Total Steps" not in out
    assert one_call.rstrip().splitlines()[-1].startswith("read back "), one_call


def test_demo_fails_when_the_one_call_read_back_does(short_fits, capsys):
    short_fits.ONESHOT_RMSE = 0.0
    assert short_fits.main() == 1
    assert capsys.readouterr().out.rstrip().splitlines()[-1].startswith("read back FAILED")

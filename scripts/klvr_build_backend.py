"""In-tree build backend (PEP 517, with PEP 660 editable installs): runs the project's CMake
build and packs `python/klvrkit` and the extension modules into a wheel, or the source tree
into an sdist.

It needs nothing from a package index (only CMake, a compiler and the -dev packages of
scripts/debian-packages.txt), so `pip install .` works offline. The project's name, summary,
Python requirement and dependencies come from pyproject.toml; its version from
`klvrkit.__version__`, the one place it is written.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NAME = "klvrkit"
PACKAGE = ROOT / "python" / NAME

# What an sdist holds: the files a build and the test suite need, nothing built.
_SDIST_ENTRIES = ("CMakeLists.txt", "Makefile", "README.md", "pyproject.toml", ".clang-format",
                  ".editorconfig", ".ci", "bench", "cpp", "examples", "python", "scripts", "tests")
_SDIST_SKIPPED_PARTS = {"__pycache__", ".pytest_cache", "build"}
_SDIST_SKIPPED_SUFFIXES = (".so", ".pyc", ".pyo", ".part")
_PACKAGE_SUFFIXES = (".py", ".pyi", ".json")


def _version() -> str:
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE)
    if found is None:
        raise RuntimeError(f"{PACKAGE / '__init__.py'} does not set __version__ = \"...\"")
    return found.group(1)


def _project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as fh:
        return tomllib.load(fh)["project"]


def _metadata() -> bytes:
    """The core metadata (version 2.1) of the distribution."""
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Requires-Dist: {dependency}" for dependency in project.get("dependencies", [])]
    for extra, dependencies in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {dependency}; extra == "{extra}"' for dependency in dependencies]
    return ("\n".join(lines) + "\n").encode()


def _entry_points() -> bytes | None:
    """entry_points.txt of the console scripts in [project.scripts]; None when there are none."""
    scripts = _project().get("scripts", {})
    if not scripts:
        return None
    lines = ["[console_scripts]"] + [f"{name} = {target}" for name, target in scripts.items()]
    return ("\n".join(lines) + "\n").encode()


def _dist_info_files(tag: str) -> list[tuple[str, bytes]]:
    """(name, content) of the dist-info files other than RECORD."""
    files = [("METADATA", _metadata()), ("WHEEL", _wheel_file(tag))]
    entry_points = _entry_points()
    if entry_points is not None:
        files.append(("entry_points.txt", entry_points))
    return files


def _dist_info() -> str:
    return f"{NAME}-{_version()}.dist-info"


def _tag() -> str:
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{plat}"


def _wheel_file(tag: str) -> bytes:
    return ("Wheel-Version: 1.0\nGenerator: klvr_build_backend\n"
            f"Root-Is-Purelib: false\nTag: {tag}\n").encode()


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _build_extensions(out_dir: Path) -> None:
    """The CMake build of the extension modules, written into `out_dir`."""
    with tempfile.TemporaryDirectory(prefix="klvr-build-") as build:
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
             "-DKLVR_BUILD_TESTS=OFF", f"-DKLVR_PYTHON_OUTPUT_DIR={out_dir}",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True,
        )
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)], check=True)


def _write_wheel(wheel_directory: str, files: list[tuple[str, bytes]]) -> str:
    """A wheel of `files` plus its dist-info, written under a temporary name and moved over."""
    tag = _tag()
    dist_info = _dist_info()
    wheel_name = f"{NAME}-{_version()}-{tag}.whl"
    files = files + [(f"{dist_info}/{name}", data) for name, data in _dist_info_files(tag)]
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    target = Path(wheel_directory) / wheel_name
    tmp = target.with_name(target.name + ".part")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files:
            zf.writestr(name, data)
    os.replace(tmp, target)
    return wheel_name


def _prepare_metadata(metadata_directory: str) -> str:
    dist_info = Path(metadata_directory) / _dist_info()
    dist_info.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files(_tag()):
        (dist_info / name).write_bytes(data)
    return dist_info.name


# -- the hooks ---------------------------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="klvr-ext-") as ext_dir:
        _build_extensions(Path(ext_dir))
        files: list[tuple[str, bytes]] = []
        for path in sorted(PACKAGE.rglob("*")):
            if path.is_file() and path.suffix in _PACKAGE_SUFFIXES and "__pycache__" not in path.parts:
                files.append((f"{NAME}/{path.relative_to(PACKAGE).as_posix()}", path.read_bytes()))
        for path in sorted(Path(ext_dir).rglob("*.so")):
            files.append((f"{NAME}/{path.relative_to(ext_dir).as_posix()}", path.read_bytes()))
        return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that puts the source tree's python/ folder on the path; the extension modules
    are built into the tree, as `make build` does, so edits of the Python files take effect
    at once and a rebuild of the C++ needs only `make build`."""
    _build_extensions(PACKAGE)
    pth = (str(ROOT / "python") + "\n").encode()
    return _write_wheel(wheel_directory, [(f"_{NAME}_editable.pth", pth)])


def _sdist_files() -> list[Path]:
    files = []
    for entry in _SDIST_ENTRIES:
        top = ROOT / entry
        candidates = [top] if top.is_file() else sorted(top.rglob("*")) if top.is_dir() else []
        for path in candidates:
            relative = path.relative_to(ROOT)
            if (path.is_file() and not path.is_symlink()
                    and not _SDIST_SKIPPED_PARTS.intersection(relative.parts)
                    and not path.name.endswith(_SDIST_SKIPPED_SUFFIXES)):
                files.append(path)
    return files


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    target = Path(sdist_directory) / f"{base}.tar.gz"
    tmp = target.with_name(target.name + ".part")

    def add(tar: tarfile.TarFile, arcname: str, data: bytes, mode: int) -> None:
        info = tarfile.TarInfo(f"{base}/{arcname}")
        info.size = len(data)
        info.mode = mode
        info.mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(tmp, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in _sdist_files():
            executable = os.access(path, os.X_OK)
            add(tar, path.relative_to(ROOT).as_posix(), path.read_bytes(), 0o755 if executable else 0o644)
        add(tar, "PKG-INFO", _metadata(), 0o644)
    os.replace(tmp, target)
    return target.name

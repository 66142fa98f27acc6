"""In-tree build backend: runs the CMake build and packs `python/klvrkit` into a wheel.

It needs nothing from a package index (only CMake, a compiler and the -dev packages of
scripts/debian-packages.txt), so `pip install .` works offline.
"""

from __future__ import annotations

import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NAME = "klvrkit"
VERSION = "0.9.0"


def _tag() -> str:
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{plat}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _build_extensions(out_dir: Path) -> None:
    with tempfile.TemporaryDirectory(prefix="klvr-build-") as build:
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
             "-DKLVR_BUILD_TESTS=OFF", f"-DKLVR_PYTHON_OUTPUT_DIR={out_dir}",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True,
        )
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)], check=True)


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag = _tag()
    wheel_name = f"{NAME}-{VERSION}-{tag}.whl"
    dist_info = f"{NAME}-{VERSION}.dist-info"
    with tempfile.TemporaryDirectory(prefix="klvr-ext-") as ext_dir:
        _build_extensions(Path(ext_dir))
        files: list[tuple[str, bytes]] = []
        pkg = ROOT / "python" / NAME
        for path in sorted(pkg.rglob("*")):
            if path.is_file() and path.suffix in (".py", ".pyi", ".json") and "__pycache__" not in path.parts:
                files.append((f"{NAME}/{path.relative_to(pkg).as_posix()}", path.read_bytes()))
        for path in sorted(Path(ext_dir).glob("*.so")):
            files.append((f"{NAME}/{path.name}", path.read_bytes()))
        metadata = (
            f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
            "Summary: Neural-field compression of geospatial raster time series\n"
        ).encode()
        wheel = (
            "Wheel-Version: 1.0\nGenerator: klvr_build_backend\n"
            f"Root-Is-Purelib: false\nTag: {tag}\n"
        ).encode()
        files.append((f"{dist_info}/METADATA", metadata))
        files.append((f"{dist_info}/WHEEL", wheel))
        record = [_record_line(name, data) for name, data in files]
        record.append(f"{dist_info}/RECORD,,")
        files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
        target = Path(wheel_directory) / wheel_name
        tmp = target.with_suffix(".part")
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zf:
            for name, data in files:
                zf.writestr(name, data)
        os.replace(tmp, target)
    return wheel_name

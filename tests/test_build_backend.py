"""The in-tree build backend: its hooks, the metadata it writes from pyproject.toml and the one
version, the sdist's contents, and the dependencies the library imports. (Wheels run the whole
CMake build, so `pip install .` in a fresh venv is checked outside the suite.)"""

import ast
import importlib.util
import json
import subprocess
import sys
import tarfile
import tomllib
from pathlib import Path

import pytest

import klvrkit

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "klvrkit"
# imported by the library only where present (guarded by ImportError, or scipy by any error)
OPTIONAL_IMPORTS = {"tinycudann", "scipy"}
# distributions whose import name differs from their name
DISTRIBUTION_OF = {"yaml": "pyyaml", "PIL": "pillow"}


@pytest.fixture(scope="module")
def backend():
    spec = importlib.util.spec_from_file_location("klvr_build_backend", ROOT / "scripts" / "klvr_build_backend.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def project():
    with open(ROOT / "pyproject.toml", "rb") as fh:
        return tomllib.load(fh)


def test_every_mandatory_and_editable_hook(backend, project):
    assert project["build-system"]["build-backend"] == "klvr_build_backend"
    for hook in ("build_wheel", "build_sdist", "build_editable", "get_requires_for_build_wheel",
                 "get_requires_for_build_sdist", "get_requires_for_build_editable",
                 "prepare_metadata_for_build_wheel", "prepare_metadata_for_build_editable"):
        assert callable(getattr(backend, hook)), hook
    assert backend.get_requires_for_build_editable() == []


def _metadata_fields(text):
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        fields.setdefault(key, []).append(value)
    return fields


def test_metadata_has_the_one_version_and_the_declared_dependencies(backend, project, tmp_path):
    assert "version" not in project["project"] and project["project"]["dynamic"] == ["version"]
    dist_info = backend.prepare_metadata_for_build_wheel(str(tmp_path))
    assert dist_info == f"klvrkit-{klvrkit.__version__}.dist-info"
    fields = _metadata_fields((tmp_path / dist_info / "METADATA").read_text())
    assert fields["Version"] == [klvrkit.__version__]
    extras = project["project"]["optional-dependencies"]
    assert fields["Requires-Dist"] == project["project"]["dependencies"] + [
        f'{dep}; extra == "{extra}"' for extra, deps in extras.items() for dep in deps]
    assert fields["Provides-Extra"] == list(extras)
    assert fields["Requires-Python"] == [project["project"]["requires-python"]]


def test_sdist_holds_the_sources_and_nothing_built(backend, tmp_path):
    name = backend.build_sdist(str(tmp_path))
    assert [p.name for p in tmp_path.iterdir()] == [name]  # no temporary left behind
    base = f"klvrkit-{klvrkit.__version__}"
    with tarfile.open(tmp_path / name) as tar:
        names = {m.name.removeprefix(base + "/") for m in tar.getmembers()}
        pkg_info = tar.extractfile(f"{base}/PKG-INFO").read().decode()
    for needed in ("pyproject.toml", "CMakeLists.txt", "cpp/CMakeLists.txt", "cpp/src/engine/model_layout.cpp",
                   "cpp/python/native_module.cpp", "python/klvrkit/__init__.py", "python/klvrkit/_native.pyi",
                   "scripts/klvr_build_backend.py", "scripts/debian-packages.txt"):
        assert needed in names, needed
    assert not [n for n in names if n.endswith((".so", ".pyc")) or "__pycache__" in n or n.startswith("build/")]
    assert _metadata_fields(pkg_info)["Version"] == [klvrkit.__version__]


def _imported_roots(tree):
    """Top-level modules a module imports, leaving out imports guarded by `except ImportError`."""
    guarded = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Try) and any(
                isinstance(h.type, ast.Name) and h.type.id == "ImportError" for h in node.handlers):
            guarded.update(id(n) for stmt in node.body for n in ast.walk(stmt))
    roots = set()
    for node in ast.walk(tree):
        if id(node) in guarded:
            continue
        if isinstance(node, ast.Import):
            roots.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            roots.add(node.module.split(".")[0])
    return roots


def test_the_declared_dependencies_cover_every_import(project):
    imported = set()
    for path in PACKAGE.rglob("*.py"):
        imported |= _imported_roots(ast.parse(path.read_text(encoding="utf-8")))
    third_party = {DISTRIBUTION_OF.get(name, name) for name in
                   imported - set(sys.stdlib_module_names) - {"klvrkit"} - OPTIONAL_IMPORTS}
    extras = {dep for deps in project["project"]["optional-dependencies"].values() for dep in deps}
    assert third_party <= set(project["project"]["dependencies"]) | extras, third_party


# Imports every module the package lists, in a process of its own: what no import can load (a
# library beside the modules) must not be listed. A module may fail only for want of an optional
# dependency.
LIST_AND_IMPORT = """
import importlib, json, pkgutil, klvrkit
failed = {}
for info in pkgutil.walk_packages(klvrkit.__path__, "klvrkit.", onerror=lambda name: None):
    try:
        importlib.import_module(info.name)
    except Exception as e:
        failed[info.name] = [repr(e), e.name if isinstance(e, ModuleNotFoundError) else None]
print(json.dumps(failed))
"""


def test_every_module_the_package_lists_imports(project):
    from childenv import child_env

    run = subprocess.run([sys.executable, "-c", LIST_AND_IMPORT], env=child_env(),
                         capture_output=True, text=True, timeout=300, check=True)
    optional = OPTIONAL_IMPORTS | {dep for deps in project["project"]["optional-dependencies"].values()
                                   for dep in deps}
    failed = {module: error for module, (error, missing) in json.loads(run.stdout).items()
              if (missing or "").split(".")[0] not in optional}
    assert failed == {}

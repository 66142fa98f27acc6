"""The binding sources compile against the headers of every CPython the package accepts that
this machine has, not only the one the build uses: a C API name one version drops shows here."""

import glob
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BINDINGS = ROOT / "cpp" / "python"
OLDEST = (3, 11)  # requires-python in pyproject.toml


def other_python_includes():
    own = Path(sysconfig.get_paths()["include"]).resolve()
    found = []
    for folder in sorted(glob.glob("/root/.pyenv/versions/*/include/python3.*")
                         + glob.glob("/usr/include/python3.*")):
        version = re.fullmatch(r"python3\.(\d+)[a-z]*", Path(folder).name)
        if (version and (3, int(version[1])) >= OLDEST and Path(folder, "Python.h").is_file()
                and Path(folder).resolve() != own):
            found.append(folder)
    return found


@pytest.mark.parametrize("source", sorted(BINDINGS.glob("*.cpp")), ids=lambda p: p.name)
def test_binding_source_parses_against_every_accepted_python(source):
    compiler, includes = shutil.which("c++"), other_python_includes()
    if compiler is None or not includes:
        pytest.skip("needs c++ and the headers of a CPython >= 3.11 besides the build's own")
    runs = {folder: subprocess.Popen(
        [compiler, "-fsyntax-only", "-std=c++20", "-fvisibility=hidden", f"-I{ROOT / 'cpp' / 'include'}",
         "-isystem", folder, str(source)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for folder in includes}
    errors = {folder: run.communicate()[1] for folder, run in runs.items()}
    assert {folder: err for folder, err in errors.items() if runs[folder].returncode} == {}

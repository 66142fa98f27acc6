#!/usr/bin/env bash
# The README's install recipe, as a newcomer runs it: a fresh clone of what is committed, a venv
# made with Debian's interpreter and --system-site-packages, `pip install .` offline, and the demo
# run from outside the source tree with the installed package. Quiet unless a step fails.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-/usr/bin/python3}"
# A newcomer's shell has no PYTHONPATH; make exports one pointing into the source tree.
unset PYTHONPATH
work="$(mktemp -d "${TMPDIR:-/tmp}/klvr-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$work/log"

step() {
  local what="$1"; shift
  if ! "$@" >>"$log" 2>&1; then
    echo "check-install: $what failed:" >&2
    cat "$log" >&2
    exit 1
  fi
}

step "git clone" git clone --quiet "$repo" "$work/src"
step "venv" "$python" -m venv --system-site-packages "$work/venv"
# --no-index: there is no package index here, and the build needs none.
step "pip install ." "$work/venv/bin/python" -m pip install --quiet --no-index "$work/src"
mkdir "$work/run"
cp "$work/src/examples/demo.py" "$work/run/"
cd "$work/run"
step "import from the venv" "$work/venv/bin/python" -c '
import os, sys, klvrkit, klvrkit._native, klvrkit._codec
assert klvrkit.__file__.startswith(sys.prefix), klvrkit.__file__
lib = os.path.join(os.path.dirname(klvrkit.__file__), ".libs", "_klvr_parallel.so")
assert lib in open("/proc/self/maps").read(), lib  # the modules load the installed fork marker
'
step "klvr-viewer installed" test -x "$work/venv/bin/klvr-viewer"
step "klvr-viewer entry point" "$work/venv/bin/python" -c '
import sys
from importlib.metadata import entry_points
(point,) = entry_points(group="console_scripts", name="klvr-viewer")
start = point.load()
assert start.__module__ == "klvrkit.viewer.__main__" and start.__name__ == "main"
assert start.__globals__["__file__"].startswith(sys.prefix)
'
step "demo" "$work/venv/bin/python" demo.py
echo "check-install: fresh clone, venv, pip install . and demo OK"

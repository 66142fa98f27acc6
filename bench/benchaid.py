"""What the benchmarks share: loading another benchmark script as a module."""

import importlib.util
import os

BENCH = os.path.dirname(os.path.abspath(__file__))


def bench_module(name):
    """bench/`name`.py, loaded under the module name bench_`name` (its `main` is not run)."""
    spec = importlib.util.spec_from_file_location(f"bench_{name}", os.path.join(BENCH, f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

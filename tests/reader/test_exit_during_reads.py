"""The process ends normally while daemon threads are inside the native kernels of reads."""

import os
import subprocess
import sys

import pytest

from childenv import child_env
from klvr_fixtures import make_case

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_read_child.py")


@pytest.fixture(scope="module")
def large_container(tmp_path_factory):
    # a frame of 256 x 256 pixels is long work: its kernels run without the GIL
    case = make_case(shape=(2, 256, 256, 3), mask="codec", residuals="codec")
    return case.write(tmp_path_factory.mktemp("exit") / "large.klvr")


def test_daemon_threads_inside_frame_and_window_reads_let_the_process_exit(large_container):
    # each run aborted in std::terminate now and then, so there are several
    env = child_env(*sys.path)
    for _ in range(8):
        proc = subprocess.run([sys.executable, CHILD, large_container], env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and "terminate" not in proc.stderr, (
            proc.returncode, proc.stderr[-2000:])
        assert "exiting 1" in proc.stdout.splitlines(), proc.stdout[-2000:]

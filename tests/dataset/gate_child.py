"""Child side of the call gate's process tests: what runs here exits, forks, takes signals or
may be killed. ``gate_child.py NAME [CONTAINER]`` runs one scenario and prints what it saw, one
``key value`` pair a line; the parent test judges it, and a kill shows as the exit status."""

from __future__ import annotations

import ctypes
import os
import signal
import sys
import threading
import time
import traceback
import types

import numpy as np

from klvrkit import _codec

HOLD = 10.0  # how long a holder keeps the gate, far past any wait the parent allows


def say(key, value) -> None:
    os.write(1, f"{key} {value}\n".encode())


def holding(gate, *, seconds=HOLD, release=None):
    """A daemon thread inside `gate` until `release` is set or `seconds` pass; returns the
    thread once it is inside."""
    inside = threading.Event()
    release = release or threading.Event()

    def hold():
        with gate:
            inside.set()
            release.wait(seconds)

    th = threading.Thread(target=hold, daemon=True)
    th.start()
    inside.wait(10)
    return th


def hammering(ds, n=8):
    """n daemon threads reading `ds` back to back, each at its own pixel."""
    tr = ds._meta.transform

    def work(k):
        r, c = k % ds.height, k % ds.width
        point = np.array([[tr.c + tr.a * (c + 0.5), tr.f + tr.e * (r + 0.5)]])
        while True:
            ds.series((r, c))
            ds.query(points=point, time=k % ds.n_timestamps)

    for k in range(n):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    time.sleep(0.3)


# ---- exit ------------------------------------------------------------------------------

def exit_gate(_):
    """Waiters at a gate that opens only once the interpreter has begun to end: a module left
    in sys.modules is cleared after that, and its object lets the gate go then."""
    gate = _codec.CallGate()
    gate.__enter__()
    for _ in range(4):
        threading.Thread(target=lambda: gate.__enter__(), daemon=True).start()
    time.sleep(0.1)

    class LetGo:
        def __init__(self):
            self.leave, self.pause, self.write = gate.__exit__, time.sleep, os.write

        def __del__(self):
            self.leave(None, None, None)
            self.pause(0.2)  # the waiters take the GIL back meanwhile
            self.write(1, b"let_go 1\n")

    holder = types.ModuleType("gate_child_letgo")
    holder.let_go = LetGo()
    sys.modules[holder.__name__] = holder


def exit_dataset(path):
    """Daemon threads reading a dataset when the main thread ends."""
    from klvrkit.dataset.dataset import KLVRDataset

    hammering(KLVRDataset(path, mode="native_cpu"))
    say("exiting", 1)


# ---- fork ------------------------------------------------------------------------------

def forked(child, timeout=10.0) -> str:
    """Runs `child()` in a forked child; its exit: "ok", "hang" or "status N"."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(int(timeout))  # a hung child ends itself
        try:
            child()
            os._exit(0)
        except BaseException:  # noqa: BLE001 - the exit status tells the parent
            traceback.print_exc()
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
        return "hang"
    return "ok" if os.waitstatus_to_exitcode(status) == 0 else f"status {status}"


def fork_gate(_):
    """A fork while one thread is inside a gate for good and another waits at it: the fork
    waits for the holder a bounded time, and the child goes in."""
    gate = _codec.CallGate()
    holding(gate)
    threading.Thread(target=lambda: gate.__enter__(), daemon=True).start()
    time.sleep(0.05)

    def child():
        with gate:
            pass

    t0 = time.monotonic()
    say("child", forked(child))
    say("fork_s", f"{time.monotonic() - t0:.2f}")


def fork_waits(_):
    """A fork while a thread is halfway through a call: the child sees the call finished, and
    a thread that calls while the fork waits goes in after it."""
    gate, state, late = _codec.CallGate(), [], []
    inside = threading.Event()

    def call():
        with gate:
            state.append("half")
            inside.set()
            time.sleep(0.3)
            state.append("done")

    def late_call():
        time.sleep(0.1)  # the fork waits by now
        with gate:
            late.append(time.monotonic())

    threading.Thread(target=call, daemon=True).start()
    inside.wait(10)
    threading.Thread(target=late_call, daemon=True).start()

    def child():
        with gate:
            assert state == ["half", "done"], state

    t0 = time.monotonic()
    say("child", forked(child))
    say("fork_s", f"{time.monotonic() - t0:.2f}")
    deadline = time.monotonic() + 5
    while not late and time.monotonic() < deadline:
        time.sleep(0.01)
    say("late_in", int(bool(late)))


def fork_dataset(path):
    """Forks while threads read a dataset; each child reads every pixel's series once."""
    from klvrkit.dataset.dataset import KLVRDataset

    ds = KLVRDataset(path, mode="native_cpu")
    want = np.stack([ds.series((r, c)) for r in range(ds.height) for c in range(ds.width)])
    hammering(ds)

    def child():
        got = np.stack([ds.series((r, c)) for r in range(ds.height) for c in range(ds.width)])
        np.testing.assert_array_equal(got, want)

    say("children", " ".join(forked(child) for _ in range(5)))


# ---- signals ---------------------------------------------------------------------------

def signal_raises(_):
    """The main thread waits at a held gate with a thread queued behind it; SIGINT arrives."""
    gate, release, behind = _codec.CallGate(), threading.Event(), threading.Event()
    holding(gate, release=release)

    def queue_behind():
        time.sleep(0.1)  # after the main thread
        with gate:
            behind.set()

    threading.Thread(target=queue_behind, daemon=True).start()
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started ignoring it
    sent = []
    threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                  os.kill(os.getpid(), signal.SIGINT))).start()
    try:
        with gate:
            say("entered", 1)
    except KeyboardInterrupt:
        say("interrupt_s", f"{time.monotonic() - sent[0]:.2f}")
    release.set()
    say("behind_in", int(behind.wait(5)))
    with gate:
        say("again", 1)


def signal_handled(_):
    """A handler that does not raise runs while the main thread waits, and the wait goes on."""
    gate, release, ran = _codec.CallGate(), threading.Event(), []
    holding(gate, release=release)
    signal.signal(signal.SIGUSR1, lambda *a: ran.append(time.monotonic()))
    sent = []
    threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                  os.kill(os.getpid(), signal.SIGUSR1))).start()

    def let_go():
        while not ran and time.monotonic() - t0 < HOLD:
            time.sleep(0.01)
        say("handler_s", f"{ran[0] - sent[0]:.2f}" if ran else "never")
        release.set()

    t0 = time.monotonic()
    threading.Thread(target=let_go, daemon=True).start()
    with gate:
        say("entered", 1)


# ---- affinity --------------------------------------------------------------------------

def _forbid_affinity_changes() -> None:
    """From now on this thread is killed, with its process, if it changes any thread's CPU
    affinity (a seccomp filter on sched_setaffinity)."""
    libc = ctypes.CDLL(None, use_errno=True)

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Filter))]

    ld_nr, jeq, ret = 0x20, 0x15, 0x06
    sched_setaffinity, kill_process, allow = 203, 0x80000000, 0x7FFF0000
    code = (Filter * 4)(Filter(ld_nr, 0, 0, 0), Filter(jeq, 0, 1, sched_setaffinity),
                        Filter(ret, 0, 0, kill_process), Filter(ret, 0, 0, allow))
    program = Program(len(code), code)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0
            or libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(program), 0, 0)):
        raise OSError(ctypes.get_errno(), "seccomp filter refused")


def affinity(_):
    """Hand-overs between a holder on one core and waiters that run on another core: one
    allowed everywhere, one with a set of its own. Each forbids itself affinity changes once
    its set is made, and checks the set after every pass."""
    cores = sorted(os.sched_getaffinity(0))
    home, elsewhere = cores[0], cores[-1]
    gate, rounds = _codec.CallGate(), 20
    turn = [threading.Semaphore(0) for _ in range(3)]
    kept, errors = [], []

    def run(k, own, start_on):
        try:
            os.sched_setaffinity(0, {start_on})
            os.sched_setaffinity(0, own)  # it stays where it runs until something moves it
            _forbid_affinity_changes()
            for _ in range(rounds):
                turn[k].acquire()
                with gate:
                    turn[(k + 1) % 3].release()  # the next one queues behind this call
                    time.sleep(0.005)
                kept.append(os.sched_getaffinity(0) == own)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=args) for args in [
        (0, {home}, home), (1, set(cores), elsewhere), (2, {home, elsewhere}, elsewhere)]]
    for th in threads:
        th.start()
    turn[0].release()
    for th in threads:
        th.join(30)
    say("errors", errors or "none")
    say("kept", f"{sum(kept)}/{3 * rounds}")


if __name__ == "__main__":
    globals()[sys.argv[1]](sys.argv[2] if len(sys.argv) > 2 else None)

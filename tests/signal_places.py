"""KeyboardInterrupt raised, one place at a time, wherever CPython runs a signal's handler in
code of chosen source files: as a function starts or a generator resumes, as a call made
from bytecode returns (its result dropped, the exception raised at the call), and at a
loop's jump back."""

from __future__ import annotations

import dis
import sys
import threading

_CALLS = {dis.opmap[name] for name in ("CALL", "CALL_FUNCTION_EX")}
_BACK = {dis.opmap["JUMP_BACKWARD"]}
_RETURN = dis.opmap["RETURN_VALUE"]
_RESUME = dis.opmap["RESUME"]
_CACHE = dis.opmap["CACHE"]
# A generator expression that `any` leaves is closed as it is dropped, and a finalizer runs
# wherever the collector does: an exception there is only reported.
_SKIPPED = {"<genexpr>", "__del__"}


def _op_at(frame) -> int:
    """The instruction at the frame's last offset; one inside a call's inline cache (where a
    caller of a Python function stands while it runs) is the call."""
    code, at = frame.f_code.co_code, frame.f_lasti
    while code[at] == _CACHE:
        at -= 2
    return code[at]


class InterruptAt:
    """Profile and trace functions that raise KeyboardInterrupt at the `n`-th place (`n` = 0:
    never) in code of `files`; `places` counts the places passed, `where` names the one
    raised at."""

    def __init__(self, n: int, files) -> None:
        self.n, self.files, self.places, self.where = n, set(files), 0, None

    def _ours(self, frame) -> bool:
        return (frame is not None and frame.f_code.co_filename in self.files
                and frame.f_code.co_name not in _SKIPPED)

    def _place(self, frame, what: str) -> None:
        self.places += 1
        if self.places == self.n:
            code = frame.f_code
            self.where = f"{what} in {code.co_name} ({code.co_filename}:{frame.f_lineno})"
            raise KeyboardInterrupt

    def profile(self, frame, event, arg):
        if event == "call":
            # at its RESUME: a generator that a close or throw enters handles no signal there
            if self._ours(frame) and _op_at(frame) == _RESUME:
                self._place(frame, "start")
        elif event == "c_return":
            if self._ours(frame):
                self._place(frame, f"return of {getattr(arg, '__qualname__', arg)}")
        elif event == "return":
            # a Python function's return (not a generator's yield) into a call of ours
            caller = frame.f_back
            if (_op_at(frame) == _RETURN and frame.f_code.co_name not in _SKIPPED
                    and self._ours(caller)
                    and _op_at(caller) in _CALLS):
                self._place(caller, f"return of {frame.f_code.co_name}")

    def trace(self, frame, event, arg):
        if not self._ours(frame):
            return None
        frame.f_trace_opcodes, frame.f_trace_lines = True, False
        return self._opcode

    def _opcode(self, frame, event, arg):
        if event == "opcode" and _op_at(frame) in _BACK:
            self._place(frame, "jump back")
        return self._opcode

    def __enter__(self):
        sys.setprofile(self.profile)
        sys.settrace(self.trace)
        return self

    def arm(self):
        """Enter from the middle of a call, as a second Ctrl-C finds it: the frames of `files`
        already running count their loops' jumps back as well."""
        self.__enter__()
        frame = sys._getframe(1)
        while frame is not None:
            if self._ours(frame):
                frame.f_trace, frame.f_trace_opcodes = self._opcode, True
                frame.f_trace_lines = False
            frame = frame.f_back
        return self

    def __exit__(self, *exc):
        sys.settrace(None)
        sys.setprofile(None)


def sweep(call, files, check, prepare=None) -> int:
    """`call()` once untouched, to count the places in code of `files`, then once interrupted
    at each place in turn, `check(where)` after each (`where` None when that run passed fewer
    places); every interrupt must reach the caller as KeyboardInterrupt, its traceback, with
    the frames it unwound, kept alive. `prepare()`, when given, runs before each call, outside
    the interrupts, so that each run starts from a fresh state. (interrupted runs, places
    counted)."""
    if prepare is not None:
        prepare()
    with InterruptAt(0, files) as count:
        call()
    kept = []
    for n in range(1, count.places + 1):
        if prepare is not None:
            prepare()
        raised = None
        with InterruptAt(n, files) as at:
            try:
                call()
            except KeyboardInterrupt as e:
                raised = e
        if at.where is not None:
            assert raised is not None, f"the interrupt {at.where} did not reach the caller"
            kept.append(raised)
        check(at.where)
    return len(kept), count.places


def read_beside(read):
    """`read()` on another thread; the join's bound only keeps a blocked read from hanging the
    test."""
    got = []
    th = threading.Thread(target=lambda: got.append(read()), daemon=True)
    th.start()
    th.join(60)
    assert not th.is_alive(), "a read on another thread blocked"
    return got[0]

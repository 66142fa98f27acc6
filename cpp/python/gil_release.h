#pragma once
// The one way a binding lets the GIL go.
//
// When: alone, a release is cheap; with threads queued for the GIL, every release wakes one of
// them and the releaser then waits its turn to take it back, tens of microseconds, far longer
// than short work takes. Short work keeps the GIL, so a thread's small queries do not hand the
// interpreter around; long work lets the others run.
//
// How: the GIL is taken back by a plain call, never by a destructor, and a thread that the
// exiting interpreter refuses it to stops there for good (take_gil_back).

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace klvr::python {

/// Cells, values or bytes a kernel touches before the release pays.
inline constexpr size_t kReleaseElements = size_t{1} << 16;
/// Decoder points before the release pays (a point costs about as much as 100 cells): above
/// this a query spans several tiles and is shared out over the engine's threads.
inline constexpr size_t kReleasePoints = 1024;

inline bool worth_release(size_t elements) { return elements >= kReleaseElements; }

/// Takes the GIL back. A daemon thread that asks for it once the interpreter has begun to exit
/// is ended there by pthread_exit, a forced unwind, which would run the destructors of every
/// frame above, the binding's and pybind11's: objects they alone hold would be freed with no
/// thread state, a segmentation fault or a fatal error. Such a thread stops here instead,
/// holding nothing (the GIL and its mutex are let go before the exit), as CPython 3.14 stops
/// such threads itself; the process ends without it.
inline void take_gil_back(PyThreadState* state) {
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
#if PY_VERSION_HEX >= 0x030D0000  // 3.13 made it public and dropped the underscored name
        if (!Py_IsFinalizing()) throw;  // a cancellation ends the thread as asked
#else
        if (!_Py_IsFinalizing()) throw;
#endif
        for (;;) pause();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

/// f() without the GIL when `release`, with it otherwise; called and returning with the GIL.
/// f must not touch Python objects.
template <typename F>
auto without_gil(bool release, F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (!release) return f();
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<R>) {
        try {
            f();
        } catch (...) {
            take_gil_back(state);
            throw;
        }
        take_gil_back(state);
    } else {
        std::optional<R> result;
        try {
            result.emplace(f());
        } catch (...) {
            take_gil_back(state);
            throw;
        }
        take_gil_back(state);
        return std::move(*result);
    }
}

}  // namespace klvr::python

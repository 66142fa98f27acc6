#pragma once
// The one way a binding lets the GIL go.
//
// When: alone, a release is cheap; with threads queued for the GIL, every release wakes one of
// them and the releaser then waits its turn to take it back, tens of microseconds, far longer
// than short work takes. Short work keeps the GIL, so a thread's small queries do not hand the
// interpreter around; long work lets the others run.
//
// How: the GIL is taken back by a plain call, never by a destructor. A daemon thread that
// takes it back while the interpreter exits is ended by a forced unwind (pthread_exit), and an
// unwind out of a destructor ends the whole process in std::terminate; out of a plain call it
// unwinds the thread's frames and the process exits normally.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace klvr::python {

/// Cells, values or bytes a kernel touches before the release pays.
inline constexpr size_t kReleaseElements = size_t{1} << 16;
/// Decoder points before the release pays (a point costs about as much as 100 cells): above
/// this a query spans several tiles and is shared out over the engine's threads.
inline constexpr size_t kReleasePoints = 1024;

inline bool worth_release(size_t elements) { return elements >= kReleaseElements; }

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
            // a handler, not a destructor; the rethrow passes a forced unwind on
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } else {
        std::optional<R> result;
        try {
            result.emplace(f());
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return std::move(*result);
    }
}

}  // namespace klvr::python

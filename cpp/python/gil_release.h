#pragma once
// When a binding lets the GIL go. Alone, a release is cheap; with threads queued for the GIL,
// every release wakes one of them and the releaser then waits its turn to take it back,
// tens of microseconds, far longer than short work takes. Short work keeps the GIL, so a
// thread's small queries do not hand the interpreter around; long work lets the others run.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace klvr::python {

/// Cells, values or bytes a kernel touches before the release pays.
inline constexpr size_t kReleaseElements = size_t{1} << 16;
/// Decoder points before the release pays (a point costs about as much as 100 cells): above
/// this a query spans several tiles and is shared out over the engine's threads.
inline constexpr size_t kReleasePoints = 1024;

inline bool worth_release(size_t elements) { return elements >= kReleaseElements; }

/// The GIL released for the scope when `release`, kept otherwise.
class GilRelease {
public:
    explicit GilRelease(bool release) {
        if (release) m_release.emplace();
    }

private:
    std::optional<pybind11::gil_scoped_release> m_release;
};

}  // namespace klvr::python

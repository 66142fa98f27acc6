#pragma once
// The one locking policy of the engine bindings. Engine objects (klvr/engine) are not
// synchronised; each Python object that owns one owns an EngineLock, so that Python threads,
// which call with the GIL released, never run into each other on one engine object. Calls
// that only read the model (a decoder's queries) share it; every call that changes the
// object (weight uploads, every trainer call) holds it alone. The GIL is released before the
// lock is waited for, and taken back only after the lock is let go, so no thread ever waits
// for the GIL while holding the lock. A short shared call keeps the GIL when the lock is
// free at once; it never waits for the lock with the GIL held. The GIL goes and comes back
// through without_gil (gil_release.h). In a child forked while another thread was in the
// object, every call refuses (klvr/util/engine_mutex.h).

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "gil_release.h"
#include "klvr/util/engine_mutex.h"

namespace klvr::python {

class EngineLock {
public:
    /// `what` names the object in the refusal.
    explicit EngineLock(std::string what) : m_mutex(std::move(what)) {}

    /// f() without the GIL, alone on the object.
    template <typename F>
    auto exclusive(F&& f) {
        return without_gil(true, [&] {
            std::unique_lock lock(m_mutex);
            return f();
        });
    }

    /// f() without the GIL, beside other shared calls.
    template <typename F>
    auto shared(F&& f) {
        return without_gil(true, [&] {
            std::shared_lock lock(m_mutex);
            return f();
        });
    }

    /// f() beside other shared calls; with the GIL unless `release` or the lock is taken.
    template <typename F>
    auto shared(bool release, F&& f) {
        if (!release) {
            std::shared_lock lock(m_mutex, std::try_to_lock);
            if (lock.owns_lock()) return f();
        }
        return shared(std::forward<F>(f));
    }

private:
    klvr::util::EngineMutex m_mutex;
};

}  // namespace klvr::python

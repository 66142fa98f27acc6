#pragma once
// The lock of an engine object, which a forked child can trust. The child inherits it as the
// parent's other threads left it, and they do not exist there: one that held it would never let
// it go, and what it guarded may be half-changed. So every lock call counts itself in before it
// touches the mutex and out after it let go, and the count carries the fork generation it was
// made in. A call that finds a count of an older generation is in a child: a count of zero means
// no thread was in the mutex at the fork, so it is as new and the count moves to this
// generation; any other means the object refuses, here and in the child's own children. The
// fork itself only bumps the generation (install_fork_handler).

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "klvr/util/parallel.h"

namespace klvr::util {

/// A shared mutex (std::unique_lock and std::shared_lock take it) that throws
/// std::runtime_error, naming `what`, in a child forked while another thread held or awaited it.
class EngineMutex {
public:
    explicit EngineMutex(std::string what) : m_what(std::move(what)) {}
    EngineMutex(const EngineMutex&) = delete;
    EngineMutex& operator=(const EngineMutex&) = delete;

    void lock() { counted([&] { m_mutex.lock(); }); }
    void unlock() {
        m_mutex.unlock();
        leave();
    }
    void lock_shared() { counted([&] { m_mutex.lock_shared(); }); }
    bool try_lock_shared() {
        bool taken = false;
        counted([&] { taken = m_mutex.try_lock_shared(); });
        if (!taken) leave();
        return taken;
    }
    void unlock_shared() {
        m_mutex.unlock_shared();
        leave();
    }

private:
    static constexpr uint64_t kCalls = 0xffffffff;  // the low half; the generation is the high

    template <typename F>
    void counted(F&& take) {
        const uint64_t generation = uint64_t{fork_generation()} << 32;
        uint64_t state = m_state.load(std::memory_order_relaxed), next = 0;
        do {
            if ((state & ~kCalls) == generation) {
                next = state + 1;
            } else if ((state & kCalls) == 0) {
                next = generation + 1;
            } else {
                throw std::runtime_error(m_what + " was in use by another thread when the process "
                                                  "forked; its weights may be half-updated");
            }
        } while (!m_state.compare_exchange_weak(state, next, std::memory_order_acquire,
                                                std::memory_order_relaxed));
        try {
            take();
        } catch (...) {
            leave();
            throw;
        }
    }

    void leave() noexcept { m_state.fetch_sub(1, std::memory_order_release); }

    std::string m_what;
    std::atomic<uint64_t> m_state{0};  // generation << 32 | calls in the mutex or waiting for it
    std::shared_mutex m_mutex;
};

}  // namespace klvr::util

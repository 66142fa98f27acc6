#pragma once
// klvrkit._codec.CallGate: lets one thread at a time through the queries of one dataset or
// reader. Those queries are mostly interpreter work, and NumPy lets the GIL go around nearly
// every array copy: with several threads inside, each of those releases wakes another thread
// and the caller waits to get the GIL back, so sixteen threads ran ten times slower than one.
// Behind the gate the waiting threads sleep here, without the GIL, and the thread inside keeps
// it across its calls for a slice of time (50 ms) before the oldest waiter takes over; a gate
// left idle passes on at once. Re-entrant on one thread.

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace klvr::python {

class CallGate {
public:
    void enter() {
        const auto me = std::this_thread::get_id();
        {
            std::lock_guard lock(m_mutex);
            if (m_owner == me) {
                ++m_depth;
                return;
            }
            if (m_owner == std::thread::id{} && !m_passed) {
                const auto now = Clock::now();
                if (m_queue.empty() || now - m_since < kSlice) {
                    // an empty queue opens a slice; a running slice goes on with this caller
                    if (m_queue.empty()) m_since = now;
                    m_owner = me;
                    m_depth = 1;
                    return;
                }
                pass_on();  // the slice is over: the oldest waiter goes first
            }
        }
        pybind11::gil_scoped_release release;
        std::unique_lock lock(m_mutex);
        Waiter self;
        m_queue.push_back(&self);
        for (;;) {
            const bool first = m_queue.front() == &self;
            if (first && m_owner == std::thread::id{} &&
                (m_passed || Clock::now() - m_released >= kIdle)) {
                break;
            }
            // the oldest waiter watches for an idle gate; the others sleep until they are first
            if (first) {
                self.wake.wait_for(lock, kIdle);
            } else {
                self.wake.wait(lock);
            }
        }
        m_queue.pop_front();
        if (!m_queue.empty()) m_queue.front()->wake.notify_one();
        m_passed = false;
        m_owner = me;
        m_depth = 1;
        m_since = Clock::now();
    }

    void exit() {
        std::lock_guard lock(m_mutex);
        if (m_owner != std::this_thread::get_id()) {
            throw std::runtime_error("CallGate: left by a thread that is not inside");
        }
        if (--m_depth > 0) return;
        m_owner = std::thread::id{};
        m_released = Clock::now();
        if (!m_queue.empty() && m_released - m_since >= kSlice) pass_on();
    }

private:
    using Clock = std::chrono::steady_clock;
    // the first calls on a thread that takes over cost about a millisecond more (its core's
    // caches are cold), so a slice is long enough to make that small; a saturated gate serves
    // the same calls whatever the slice, only the order changes
    static constexpr auto kSlice = std::chrono::milliseconds(50);
    // a gate left this long is idle (a caller between two calls comes back far sooner)
    static constexpr auto kIdle = std::chrono::microseconds(1000);

    struct Waiter {
        std::condition_variable wake;
    };

    void pass_on() {
        m_passed = true;
        m_queue.front()->wake.notify_one();
    }

    std::mutex m_mutex;
    std::deque<Waiter*> m_queue;  // oldest first
    std::thread::id m_owner{};
    int m_depth = 0;
    bool m_passed = false;
    Clock::time_point m_since{};
    Clock::time_point m_released{};
};

inline void bind_call_gate(pybind11::module_& m) {
    namespace py = pybind11;
    py::class_<CallGate>(m, "CallGate",
                         "One thread at a time through a block (`with gate:`), re-entrant; "
                         "waiting threads sleep without the GIL, and the thread inside keeps "
                         "the gate for up to 50 ms of calls before the oldest waiter "
                         "goes in.")
        .def(py::init<>())
        .def("__enter__", [](CallGate& g) { g.enter(); })
        .def("__exit__", [](CallGate& g, const py::args&) {
            g.exit();
            return false;
        });
}

}  // namespace klvr::python

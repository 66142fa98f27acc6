#pragma once
// klvrkit._codec.CallGate: lets one thread at a time through the queries of one dataset or
// reader. Those queries are mostly interpreter work, and NumPy lets the GIL go around nearly
// every array copy: with several threads inside, each of those releases wakes another thread
// and the caller waits to get the GIL back, so sixteen threads ran ten times slower than one.
// Behind the gate the waiting threads sleep here, without the GIL, and the thread inside keeps
// it across its calls for a slice of time before the oldest waiter takes over; a gate left
// idle passes on at once. Re-entrant on one thread.

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
                if (!waiting() || now - m_since < kSlice) {
                    // an empty queue opens a slice; a running slice goes on with this caller
                    if (!waiting()) m_since = now;
                    m_owner = me;
                    m_depth = 1;
                    return;
                }
                m_passed = true;  // the slice is over: the oldest waiter goes first
                m_turn.notify_all();
            }
        }
        pybind11::gil_scoped_release release;
        std::unique_lock lock(m_mutex);
        const uint64_t ticket = m_next++;
        for (;;) {
            if (ticket == m_head && m_owner == std::thread::id{} &&
                (m_passed || Clock::now() - m_released >= kIdle)) {
                break;
            }
            // the oldest waiter watches for an idle gate; the others wait for their turn
            if (ticket == m_head) {
                m_turn.wait_for(lock, kIdle);
            } else {
                m_turn.wait(lock);
            }
        }
        ++m_head;
        m_passed = false;
        m_owner = me;
        m_depth = 1;
        m_since = Clock::now();
        m_turn.notify_all();
    }

    void exit() {
        std::lock_guard lock(m_mutex);
        if (m_owner != std::this_thread::get_id()) {
            throw std::runtime_error("CallGate: left by a thread that is not inside");
        }
        if (--m_depth > 0) return;
        m_owner = std::thread::id{};
        m_released = Clock::now();
        if (waiting() && m_released - m_since >= kSlice) {
            m_passed = true;
            m_turn.notify_all();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    // as long as the interpreter's own switch interval
    static constexpr auto kSlice = std::chrono::milliseconds(5);
    // a gate left this long is idle (a caller between two calls comes back far sooner)
    static constexpr auto kIdle = std::chrono::microseconds(200);

    bool waiting() const { return m_next != m_head; }

    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::thread::id m_owner{};
    int m_depth = 0;
    uint64_t m_next = 0;  // waiters hold tickets m_head .. m_next - 1, oldest first
    uint64_t m_head = 0;
    bool m_passed = false;
    Clock::time_point m_since{};
    Clock::time_point m_released{};
};

inline void bind_call_gate(pybind11::module_& m) {
    namespace py = pybind11;
    py::class_<CallGate>(m, "CallGate",
                         "One thread at a time through a block (`with gate:`), re-entrant; "
                         "waiting threads sleep without the GIL, and the thread inside keeps "
                         "the gate for a few milliseconds of calls before the oldest waiter "
                         "goes in.")
        .def(py::init<>())
        .def("__enter__", [](CallGate& g) { g.enter(); })
        .def("__exit__", [](CallGate& g, const py::args&) {
            g.exit();
            return false;
        });
}

}  // namespace klvr::python

#pragma once
// klvrkit._codec.CallGate: lets one thread at a time through the queries of one dataset or
// reader. Those queries are mostly interpreter work, and NumPy lets the GIL go around nearly
// every array copy: with several threads inside, each of those releases wakes another thread
// and the caller waits to get the GIL back, so sixteen threads ran ten times slower than one.
// Behind the gate the waiting threads sleep here, without the GIL, and the thread inside keeps
// it across its calls for a slice of time (50 ms) before it hands the gate to the oldest
// waiter at the end of a call. A gate its thread has stopped calling passes on as soon as the
// pause runs well past that thread's usual pause between two calls. Re-entrant on one thread.
// A thread that takes the gate over moves to the core its last holder ran on: the queries'
// interpreter state sits in that core's caches, and fetching it from another core's cost
// more than a millisecond per hand-over, a fifth of the time of sixteen threads.

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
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
                if (m_last == me) learn_pause(now - m_released);
                if (m_queue.empty() || now - m_since < kSlice) {
                    // an empty queue opens a slice; a running slice goes on with this caller
                    if (m_queue.empty()) m_since = now;
                    take(me);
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
            if (m_queue.front() != &self) {
                self.wake.wait(lock);  // only the oldest waiter watches the gate
                continue;
            }
            if (m_owner != std::thread::id{}) {
                // the holder's calls end without a word to the waiters, so the oldest looks
                self.wake.wait_for(lock, kWatch);
                continue;
            }
            if (m_passed) break;
            const auto idle_at = m_released + idle();
            if (Clock::now() >= idle_at) break;
            self.wake.wait_until(lock, idle_at);
        }
        m_queue.pop_front();
        if (!m_queue.empty()) m_queue.front()->wake.notify_one();
        m_passed = false;
        m_pause = kIdleMin;  // a new holder, a new rhythm
        take(me);
        m_since = Clock::now();
        const int cpu = m_cpu;
        const bool warm = m_since - m_released < kWarm;
        lock.unlock();
        if (warm) move_to(cpu);
    }

    void exit() {
        std::lock_guard lock(m_mutex);
        if (m_owner != std::this_thread::get_id()) {
            throw std::runtime_error("CallGate: left by a thread that is not inside");
        }
        if (--m_depth > 0) return;
        m_owner = std::thread::id{};
        m_released = Clock::now();
        m_cpu = sched_getcpu();
        if (!m_queue.empty() && m_released - m_since >= kSlice) pass_on();
    }

private:
    using Clock = std::chrono::steady_clock;
    // the first calls on a thread that takes over cost about a millisecond more (its core's
    // caches are cold), so a slice is long enough to make that small; a saturated gate serves
    // the same calls whatever the slice, only the order changes, and a waiter waits at most
    // one slice per thread ahead of it
    static constexpr auto kSlice = std::chrono::milliseconds(50);
    // how often the oldest waiter looks at a held gate
    static constexpr auto kWatch = std::chrono::microseconds(500);
    // a gate is idle after a pause of four times the holder's usual one, within these bounds
    static constexpr auto kIdleMin = std::chrono::microseconds(50);
    static constexpr auto kIdleMax = std::chrono::microseconds(1000);
    // a gate released longer ago than this has let its last core's caches go cold
    static constexpr auto kWarm = std::chrono::milliseconds(5);

    struct Waiter {
        std::condition_variable wake;
    };

    // Runs this thread on `cpu` from now on, then gives it back its own set of cores (the
    // scheduler leaves a thread where it runs), so nothing of the caller's affinity changes.
    static void move_to(int cpu) {
        if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getcpu() == cpu) return;
        cpu_set_t own;
        if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) return;
        if (!CPU_ISSET(cpu, &own)) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) {
            pthread_setaffinity_np(pthread_self(), sizeof own, &own);
        }
    }

    void take(std::thread::id me) {
        m_owner = me;
        m_last = me;
        m_depth = 1;
    }

    void learn_pause(Clock::duration pause) {
        m_pause += (std::min<Clock::duration>(pause, kIdleMax) - m_pause) / 8;
    }

    Clock::duration idle() const {
        return std::clamp<Clock::duration>(4 * m_pause, kIdleMin, kIdleMax);
    }

    void pass_on() {
        m_passed = true;
        m_queue.front()->wake.notify_one();
    }

    std::mutex m_mutex;
    std::deque<Waiter*> m_queue;  // oldest first
    std::thread::id m_owner{};
    std::thread::id m_last{};  // the thread inside last
    int m_depth = 0;
    bool m_passed = false;
    Clock::duration m_pause = kIdleMin;  // the holder's pause between two calls, averaged
    Clock::time_point m_since{};
    Clock::time_point m_released{};
    int m_cpu = -1;  // the core the last holder left the gate on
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

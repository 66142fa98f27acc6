#pragma once
// klvrkit._codec.CallGate: lets one thread at a time through the queries of one dataset or
// reader. Those queries are mostly interpreter work, and NumPy lets the GIL go around nearly
// every array copy: with several threads inside, each of those releases wakes another thread
// and the caller waits to get the GIL back, so sixteen threads ran ten times slower than one.
// Behind the gate the waiting threads sleep here, without the GIL, and the thread inside keeps
// it across its calls for a slice of time (50 ms) before it hands the gate to the oldest
// waiter at the end of a call. A gate its thread has stopped calling passes on as soon as the
// pause runs well past that thread's usual pause between two calls. Re-entrant on one thread.
//
// The gate leaves its callers' threads as they are (their cores, their signal mask); what its
// waits owe the process around them:
// - The GIL is taken back by a plain call, never by a destructor. A daemon thread that takes
//   it back while the interpreter exits is ended by a forced unwind, and an unwind out of a
//   destructor ends the whole process in std::terminate.
// - Only the main thread runs Python's signal handlers, so its waits run them every 50 ms and
//   leave the queue when one raises (Ctrl-C).
// - A forked child has none of the other threads, so whatever they left halfway behind a gate
//   (a reader's lease, its locks) would stay so in the child. A fork waits, up to 2 s, until
//   no other thread is inside a gate; a thread inside none waits meanwhile before it goes in.
//   The child then starts with every gate open.

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace klvr::python {

class CallGate {
public:
    CallGate() {
        std::lock_guard lock(registry().mutex);
        registry().gates.push_back(this);
    }

    ~CallGate() {
        std::lock_guard lock(registry().mutex);
        auto& gates = registry().gates;
        gates.erase(std::find(gates.begin(), gates.end(), this));
    }

    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    /// Called with the GIL; returns with it, inside the gate, or throws `error_already_set`
    /// when a signal handler raised during the wait.
    void enter() {
        const auto me = std::this_thread::get_id();
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_owner == me) {
                    ++m_depth;
                    return;
                }
                // a thread already inside a gate goes on: the fork is waiting for it
                if (held() > 0 || !fork_pending()) {
                    if (m_owner == std::thread::id{} && !m_passed) {
                        const auto now = Clock::now();
                        if (m_last == me) learn_pause(now - m_released);
                        if (m_queue.empty() || now - m_since < kSlice) {
                            // an empty queue opens a slice; a running slice goes on with
                            // this caller
                            if (m_queue.empty()) m_since = now;
                            take(me);
                            return;
                        }
                        pass_on();  // the slice is over: the oldest waiter goes first
                    }
                    break;
                }
            }
            wait_for_fork(_PyOS_IsMainThread() != 0);
        }
        wait_turn(me, _PyOS_IsMainThread() != 0);
    }

    void exit() {
        {
            std::lock_guard lock(m_mutex);
            if (m_owner != std::this_thread::get_id()) {
                throw std::runtime_error("CallGate: left by a thread that is not inside");
            }
            if (--m_depth > 0) return;
            m_owner = std::thread::id{};
            m_released = Clock::now();
            if (!m_queue.empty() && m_released - m_since >= kSlice) pass_on();
        }
        count_out();
    }

    /// Run by os.fork before it forks, with the GIL: waits until no other thread is inside a
    /// gate. A fork from inside a gate does not wait, since those threads may be waiting for
    /// the gates it is in.
    static void before_fork() {
        if (held() > 0) return;
        auto& r = registry();
        r.forker.store(std::this_thread::get_id());
        r.forking.store(true);
        GilAway gil;
        {
            std::unique_lock lock(r.fork_mutex);
            r.fork_turn->wait_for(lock, kForkWait, [&] { return r.inside.load() == 0; });
        }
        gil.take_back();
    }

    /// Makes forks safe for every gate of the process; once is enough.
    static void watch_forks() {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(&lock_all, &in_parent, &in_child); });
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
    // how often a wait on the main thread runs the signal handlers
    static constexpr auto kSignals = std::chrono::milliseconds(50);
    // how long a fork waits for the calls in progress: a thread inside may itself wait for
    // one that holds a lease outside any gate and now waits for the fork
    static constexpr auto kForkWait = std::chrono::seconds(2);

    struct Waiter {
        std::condition_variable wake;
    };

    // The live gates and the state of a coming fork. Never destroyed: gates can outlive
    // static destruction at exit.
    struct Registry {
        std::mutex mutex;
        std::vector<CallGate*> gates;
        std::mutex fork_mutex;
        // the inside count fell to 0, or the fork is done; a new one in a child, where the
        // old one may count waiters that are gone
        std::condition_variable* fork_turn = new std::condition_variable;
        std::atomic<int> inside{0};  // threads inside at least one gate
        std::atomic<bool> forking{false};
        std::atomic<std::thread::id> forker{};
    };
    static Registry& registry() {
        static auto* r = new Registry;
        return *r;
    }

    // the gates this thread is inside
    static int& held() {
        thread_local int n = 0;
        return n;
    }

    // The GIL let go until `take_back`. The destructor takes it back only on error paths;
    // see the top of the file for why the normal path does not use it.
    class GilAway {
    public:
        GilAway() : m_state(PyEval_SaveThread()) {}
        ~GilAway() {
            if (m_state) PyEval_RestoreThread(m_state);
        }
        GilAway(const GilAway&) = delete;
        GilAway& operator=(const GilAway&) = delete;
        void take_back() { PyEval_RestoreThread(std::exchange(m_state, nullptr)); }
        void let_go() { m_state = PyEval_SaveThread(); }

    private:
        PyThreadState* m_state;
    };

    // Runs the signal handlers with the GIL taken back; `lock` is let go meanwhile. A handler
    // that raises leaves its exception set and the GIL held.
    template <typename Lock>
    static bool handlers_raised(GilAway& gil, Lock& lock) {
        lock.unlock();
        gil.take_back();
        if (PyErr_CheckSignals() != 0) return true;
        gil.let_go();
        lock.lock();
        return false;
    }

    static bool fork_pending() {
        auto& r = registry();
        return r.forking.load() && r.forker.load() != std::this_thread::get_id();
    }

    // A thread inside no gate waits while a fork waits for the threads inside.
    static void wait_for_fork(bool signals) {
        auto& r = registry();
        GilAway gil;
        std::unique_lock lock(r.fork_mutex);
        while (r.forking.load()) {
            r.fork_turn->wait_for(lock, kSignals);
            if (signals && handlers_raised(gil, lock)) throw pybind11::error_already_set();
        }
        lock.unlock();
        gil.take_back();
    }

    // Queues this thread until the gate is its turn, then takes it; `signals`: the thread
    // runs the signal handlers while it waits.
    void wait_turn(std::thread::id me, bool signals) {
        Waiter self;
        GilAway gil;
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&self);
        auto look = Clock::now() + kSignals;
        for (;;) {
            auto now = Clock::now();
            if (signals && now >= look) {
                if (handlers_raised(gil, lock)) {
                    std::lock_guard again(m_mutex);
                    leave(&self);
                    throw pybind11::error_already_set();
                }
                now = Clock::now();
                look = now + kSignals;
            }
            auto until = Clock::time_point::max();
            if (m_queue.front() != &self) {
                // only the oldest waiter watches the gate
            } else if (m_owner != std::thread::id{}) {
                // the holder's calls end without a word to the waiters, so the oldest looks
                until = now + kWatch;
            } else if (m_passed) {
                break;
            } else {
                until = m_released + idle();
                if (now >= until) break;
            }
            if (signals) until = std::min(until, look);
            if (until == Clock::time_point::max()) {
                self.wake.wait(lock);
            } else {
                self.wake.wait_until(lock, until);
            }
        }
        m_queue.pop_front();
        if (!m_queue.empty()) m_queue.front()->wake.notify_one();
        m_passed = false;
        m_pause = kIdleMin;  // a new holder, a new rhythm
        take(me);
        m_since = Clock::now();
        lock.unlock();
        gil.take_back();
    }

    // Takes a waiter out of the queue; a turn it was given goes to the next one.
    void leave(Waiter* w) {
        const bool first = m_queue.front() == w;
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), w));
        if (!first) return;
        if (m_queue.empty()) {
            m_passed = false;
        } else {
            m_queue.front()->wake.notify_one();
        }
    }

    void take(std::thread::id me) {
        m_owner = me;
        m_last = me;
        m_depth = 1;
        if (held()++ == 0) registry().inside.fetch_add(1);
    }

    static void count_out() {
        if (--held() > 0) return;
        auto& r = registry();
        if (r.inside.fetch_sub(1) == 1 && r.forking.load()) {
            std::lock_guard lock(r.fork_mutex);
            r.fork_turn->notify_all();
        }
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

    // Every mutex is held across the fork, so that the child finds no gate halfway through
    // a change. None is held while its thread waits for anything else but these, taken in
    // this order, so taking them all cannot wait for long.
    static void lock_all() {
        auto& r = registry();
        r.mutex.lock();
        for (CallGate* g : r.gates) g->m_mutex.lock();
        r.fork_mutex.lock();
    }

    static void unlock_all() {
        auto& r = registry();
        r.forking.store(false);
        r.fork_mutex.unlock();
        for (CallGate* g : r.gates) g->m_mutex.unlock();
        r.mutex.unlock();
    }

    static void in_parent() {
        registry().fork_turn->notify_all();
        unlock_all();
    }

    // Only the forking thread lives on in the child: it keeps the gates it is inside, and
    // the holders and waiters of the others are gone.
    static void in_child() {
        const auto me = std::this_thread::get_id();
        auto& r = registry();
        for (CallGate* g : r.gates) {
            g->m_queue.clear();
            g->m_passed = false;
            if (g->m_owner != me) {
                g->m_owner = std::thread::id{};
                g->m_depth = 0;
            }
        }
        r.inside.store(held() > 0 ? 1 : 0);
        r.fork_turn = new std::condition_variable;
        unlock_all();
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
};

inline void bind_call_gate(pybind11::module_& m) {
    namespace py = pybind11;
    CallGate::watch_forks();
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function(&CallGate::before_fork));
    py::class_<CallGate>(m, "CallGate",
                         "One thread at a time through a block (`with gate:`), re-entrant; "
                         "waiting threads sleep without the GIL, and the thread inside keeps "
                         "the gate for up to 50 ms of calls before the oldest waiter goes in. "
                         "A wait on the main thread runs the signal handlers and raises what "
                         "they raise. A fork first waits (up to 2 s) for the threads inside "
                         "gates; the child starts with every gate open.")
        .def(py::init<>())
        .def("__enter__", [](CallGate& g) { g.enter(); })
        .def("__exit__", [](CallGate& g, const py::args&) {
            g.exit();
            return false;
        });
}

}  // namespace klvr::python

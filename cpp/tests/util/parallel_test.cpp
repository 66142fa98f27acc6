/*
 * Runs the parallel primitives over a few ranges and compares what they visited with what they
 * should have, first in the test process and then in forked children. Both go through run_all,
 * which takes run_case over kCases and then run_tasks for task groups, the thread cap and
 * per-thread slots. Work may land on several threads, so the helpers assert nothing: they add text
 * to a Seen. The parent test expects that list to be empty, while a child turns it into an exit
 * status for its parent to read.
 */
#include "klvr/util/parallel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace par = klvr::util;
using Piece = std::pair<size_t, size_t>;

struct Case {
    size_t n, grain;
    // In ascending order, since run_case compares them with sorted pieces; an empty list skips
    // that comparison.
    std::vector<Piece> halves;  // the pieces for_chunks cuts, when listed
};

// Halves round down: 10 with grain 3 splits at 5, then [0, 5) is still above 3 and splits at 2,
// giving pieces of 2, 3, 2 and 3.
const std::vector<Case> kCases = {
    {0, 1, {}},
    {1, 1, {{0, 1}}},
    {7, 100, {{0, 7}}},  // a grain larger than the range
    {10, 3, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
    {5, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
    {100000, 1000, {}},
};

// Threads that ran some work, and what went wrong, from any of them.
struct Seen {
    // Guards both containers while work is running; they are read without it once the primitives
    // have returned.
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::string> faults;

    void ran() {
        std::lock_guard<std::mutex> g(lock);
        threads.insert(std::this_thread::get_id());
    }
    void fault(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        faults.push_back(what);
    }
};

// Each index of [0, n) visited once by the pieces.
void check_cover(const std::vector<Piece>& pieces, size_t n, const std::string& name, Seen& seen) {
    std::vector<int> hits(n, 0);
    for (const auto& [b, e] : pieces) {
        // An empty piece is a fault too, so for n = 0 the primitive must not call its body at all.
        if (b >= e || e > n) {
            seen.fault(name + ": piece [" + std::to_string(b) + ", " + std::to_string(e) + ")");
        }
        // The i < n bound keeps a piece already reported as too long from writing past hits.
        for (size_t i = b; i < e && i < n; ++i) ++hits[i];
    }
    if (std::any_of(hits.begin(), hits.end(), [](int h) { return h != 1; })) {
        seen.fault(name + ": not every index once");
    }
}

// A run of contiguous indices [lo, hi), or none; `ordered` while every piece met came after
// the ones before it.
struct Span {
    size_t lo = 0, hi = 0;
    bool any = false, ordered = true;
};

// An empty Span is the identity on either side. Order matters: [0, 2) then [2, 5) gives [0, 5),
// while the reverse compares 5 with 0 and clears ordered for good.
Span extend(Span a, const Span& b) {
    if (!b.any) return a;
    if (!a.any) return b;
    return {a.lo, b.hi, true, a.ordered && b.ordered && a.hi == b.lo};
}

// Runs every primitive on case c and notes in `seen` the threads that ran its work and what
// came out wrong.
void run_case(const Case& c, Seen& seen) {
    const std::string at = "n " + std::to_string(c.n) + " grain " + std::to_string(c.grain);
    std::mutex lock;
    std::vector<Piece> pieces;
    auto note = [&](size_t b, size_t e) {
        // ran() releases its own mutex before this one is taken, so the two are never held
        // together.
        seen.ran();
        std::lock_guard<std::mutex> g(lock);
        pieces.emplace_back(b, e);
    };

    par::for_range(c.n, c.grain, note);
    check_cover(pieces, c.n, "for_range " + at, seen);

    pieces.clear();
    par::for_chunks(c.n, c.grain, note);
    // Pieces are recorded in whatever order the threads finish them, so they need sorting before
    // the comparison with halves.
    std::sort(pieces.begin(), pieces.end());
    check_cover(pieces, c.n, "for_chunks " + at, seen);
    if (!c.halves.empty() && pieces != c.halves) seen.fault("for_chunks " + at + ": other pieces");
    // With n 10 and grain 3, a piece of 2 passes because 2 * 2 >= 3. The lower bound is off when n
    // fits in one grain, as with 7 and 100.
    for (const auto& [b, e] : pieces) {
        // halving a piece above the grain leaves two of at least half the grain
        if (e - b > c.grain || (c.n > c.grain && 2 * (e - b) < c.grain)) {
            seen.fault("for_chunks " + at + ": piece of " + std::to_string(e - b));
        }
    }

    pieces.clear();
    par::for_each(c.n, [&](size_t i) { note(i, i + 1); });
    check_cover(pieces, c.n, "for_each " + at, seen);

    pieces.clear();
    par::for_blocks(c.n, c.grain, [&](size_t k, size_t lo, size_t hi) {
        // Blocks are cut at multiples of the grain, not by halving: 10 with grain 3 gives [0, 3),
        // [3, 6), [6, 9) and [9, 10), so block_count must be 4.
        if (lo != k * c.grain || hi != std::min(c.n, lo + c.grain)) {
            seen.fault("for_blocks " + at + ": block " + std::to_string(k));
        }
        note(lo, hi);
    });
    check_cover(pieces, c.n, "for_blocks " + at, seen);
    if (pieces.size() != par::block_count(c.n, c.grain)) {
        seen.fault("for_blocks " + at + ": block count");
    }

    // extend is associative but not commutative, so partial results joined out of order show up in
    // `ordered`.
    const Span whole = par::reduce(
        c.n, c.grain, Span{},
        [&](size_t b, size_t e, Span acc) {
            seen.ran();
            return extend(acc, Span{b, e, true, true});
        },
        extend);
    if (c.n > 0 && !(whole.any && whole.lo == 0 && whole.hi == c.n && whole.ordered)) {
        seen.fault("reduce " + at);
    }
    if (c.n == 0 && whole.any) seen.fault("reduce " + at + ": an empty range gave a piece");

    // The keys are a permutation of 0 to n - 1, so after sorting keys[i] must equal i. Seeding
    // with n makes the shuffle repeatable.
    std::vector<uint64_t> keys(c.n);
    std::iota(keys.begin(), keys.end(), uint64_t{0});
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(c.n));
    par::sort(keys.begin(), keys.end(), [&](uint64_t a, uint64_t b) {
        if (c.n < 1000) seen.ran();  // the thread of every comparison, for small ones only
        return a < b;
    });
    for (size_t i = 0; i < c.n; ++i) {
        if (keys[i] != i) {
            seen.fault("sort " + at);
            break;
        }
    }
}

// Side tasks, an exception from one, a cap on the threads and per-thread scratch.
void run_tasks(Seen& seen) {
    std::atomic<int> done{0};
    {
        par::TaskGroup group;
        for (int k = 0; k < 4; ++k) {
            group.run([&] {
                seen.ran();
                ++done;
            });
        }
        // The tasks hold references to done and seen, so they must have finished before done is
        // read.
        group.wait();
    }
    if (done != 4) seen.fault("task group: " + std::to_string(done.load()) + " of 4 tasks ran");

    par::TaskGroup failing;
    failing.run([] { throw std::runtime_error("from a task"); });
    failing.run([&] { seen.ran(); });
    try {
        failing.wait();
        // Reached only if wait() returned normally instead of rethrowing.
        seen.fault("task group: the task's exception was lost");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "from a task") seen.fault("task group: another exception");
    }

    const int cap = par::with_concurrency(2, [&] {
        // A fresh Seen, because the outer one already holds threads from earlier, uncapped work.
        Seen inside;
        par::for_chunks(size_t{64}, 1, [&](size_t, size_t) {
            inside.ran();
            seen.ran();
            // Keeps the 64 pieces going long enough for other threads to join in; without it one
            // thread could finish them alone.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        if (inside.threads.size() > 2) seen.fault("with_concurrency: more than two threads");
        return par::worker_count();
    });
    // The min covers a single worker, as in a forked child, where the cap of 2 leaves 1.
    if (cap != std::min(2, par::worker_count())) {
        seen.fault("with_concurrency: worker count " + std::to_string(cap));
    }

    par::PerThread<size_t> counts;
    std::mutex lock;
    std::set<size_t*> slots;
    par::for_each(size_t{10000}, [&](size_t) {
        seen.ran();
        size_t& mine = counts.local();
        // Needs no lock as long as each thread has its own slot; threads sharing one could lose
        // increments and bring the sum below 10000. The mutex covers only the set of addresses.
        ++mine;
        std::lock_guard<std::mutex> g(lock);
        slots.insert(&mine);
    });
    size_t total = 0;
    for (size_t* s : slots) total += *s;
    if (total != 10000) seen.fault("per thread: counts sum to " + std::to_string(total));
    if (slots.size() > static_cast<size_t>(par::worker_count())) {
        seen.fault("per thread: more slots than threads");
    }
}

void run_all(Seen& seen) {
    for (const Case& c : kCases) run_case(c, seen);
    run_tasks(seen);
}

std::string joined(const std::vector<std::string>& faults) {
    std::ostringstream out;
    for (const std::string& f : faults) out << f << "\n";
    return out.str();
}

TEST(Parallel, EveryPrimitiveCoversItsRangeInTheParent) {
    EXPECT_FALSE(par::in_forked_child());
    EXPECT_GE(par::worker_count(), 1);
    Seen seen;
    run_all(seen);
    EXPECT_EQ(joined(seen.faults), "");
}

// Forks children after the pool has run work, while threads keep starting short loops on it:
// each runs every primitive on its calling thread alone, to the same results, and starts no
// thread; a child that entered the pool it inherited could hang there (its alarm ends it) or
// start threads.
TEST(Parallel, AForkedChildRunsEveryPrimitiveOnItsCallingThread) {
    par::install_fork_handler();
    par::install_fork_handler();  // any number of calls register one handler
    // Puts the pool to work before the first fork, so children inherit one that has been used.
    Seen warm;
    run_all(warm);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int k = 0; k < 4; ++k) {
        busy.emplace_back([&] {
            std::vector<float> v(4096);
            while (!stop) {
                par::for_range(v.size(), 256, [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i) v[i] = v[i] * 0.5f + 1.0f;
                });
            }
        });
    }
    constexpr int kChildren = 12;
    std::vector<std::string> outcomes;
    for (int child = 0; child < kChildren; ++child) {
        // Only the forking thread exists in the child; locks held by the busy threads at that
        // moment stay held there.
        const pid_t pid = fork();
        if (pid < 0) {
            outcomes.push_back("no fork");
            // Leaves the loop rather than the test, so the busy threads are still stopped and
            // joined.
            break;
        }
        if (pid == 0) {
            alarm(10);
            Seen seen;
            run_all(seen);
            if (!par::in_forked_child() || par::worker_count() != 1) {
                seen.fault("not marked a forked child");
            }
            if (seen.threads != std::set<std::thread::id>{std::this_thread::get_id()}) {
                seen.fault("work ran on " + std::to_string(seen.threads.size()) + " threads");
            }
            // Linux lists one entry per live thread here, which also reveals threads that started
            // but ran no recorded work.
            const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator());
            if (tasks != 1) seen.fault("the child has " + std::to_string(tasks) + " threads");
            const std::string faults = joined(seen.faults);
            if (write(2, faults.data(), faults.size()) < 0) _exit(2);
            // _exit ends the child without returning into the test runner or running the exit
            // handlers copied from the parent.
            _exit(seen.faults.empty() ? 0 : 1);
        }
        int status = 0;
        // A status of -1 counts as neither exited nor signalled, so it is reported as "status -1".
        if (waitpid(pid, &status, 0) != pid) status = -1;
        outcomes.push_back(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "hang"
                           : WIFEXITED(status) && WEXITSTATUS(status) == 0
                               ? "ok"
                               : "status " + std::to_string(status));
    }
    // Must precede the joins, since the busy loops end only on this flag.
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(kChildren, "ok"));
}

}  // namespace

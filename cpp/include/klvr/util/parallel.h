#pragma once
// The one way the core runs work in parallel: loops over [0, n), a reduction, a sort, side
// tasks, a cap on the threads and per-thread scratch, all on oneTBB's pool. In a process forked
// after install_fork_handler() each runs its work on the calling thread, in order, and calls
// nothing of oneTBB: the child has none of the pool's threads, and one of them may have held a
// lock of the pool at the fork, which nothing in the child would ever release.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace klvr::util {

namespace detail {
extern std::atomic<unsigned> fork_generation;
}  // namespace detail

/// Registers the handler that marks a forked child, once for the process (the marker lives in
/// one shared library), whatever the number of calls. Throws std::runtime_error if it cannot.
void install_fork_handler();

/// The forks since install_fork_handler() that lead to this process: 0 in the process that
/// installed it, 1 in its children, 2 in theirs.
inline unsigned fork_generation() noexcept {
    return detail::fork_generation.load(std::memory_order_relaxed);
}

/// Whether this process is a child forked since install_fork_handler().
inline bool in_forked_child() noexcept { return fork_generation() != 0; }

/// The threads a loop started here may use: the calling arena's, 1 in a forked child.
int worker_count();

namespace detail {

// fn(b, e) on the pieces oneTBB's simple partitioner cuts [b, e) into (halves until a piece
// holds at most `grain`), in order: a cut the pool may make, so a serial run sees one too.
template <typename I, typename Fn>
void halves(I b, I e, I grain, Fn& fn) {
    while (e - b > grain) {
        const I mid = b + (e - b) / 2;
        halves(b, mid, grain, fn);
        b = mid;
    }
    fn(b, e);
}

// Whether [0, n) runs on the calling thread: in a forked child, or when it is one piece (the
// pool would only hand it back to this thread, after the cost of entering).
template <typename I>
bool serial(I n, I grain) {
    return in_forked_child() || n <= grain;
}

}  // namespace detail

/// fn(b, e) on pieces of [0, n) that the pool sizes, none cut below `grain` (>= 1, as for
/// every loop here).
template <typename I, typename Fn>
void for_range(I n, std::type_identity_t<I> grain, Fn&& fn) {
    if (!(I{0} < n)) return;
    if (detail::serial(n, grain)) return detail::halves(I{0}, n, grain, fn);
    tbb::parallel_for(tbb::blocked_range<I>(0, n, grain),
                      [&](const tbb::blocked_range<I>& r) { fn(r.begin(), r.end()); });
}

/// fn(b, e) on exactly the pieces of [0, n) halving down to at most `grain` gives, each one
/// task: with grain 1, one task per index, whatever the pool's load.
template <typename I, typename Fn>
void for_chunks(I n, std::type_identity_t<I> grain, Fn&& fn) {
    if (!(I{0} < n)) return;
    if (detail::serial(n, grain)) return detail::halves(I{0}, n, grain, fn);
    tbb::parallel_for(
        tbb::blocked_range<I>(0, n, grain),
        [&](const tbb::blocked_range<I>& r) { fn(r.begin(), r.end()); }, tbb::simple_partitioner());
}

/// fn(i) for every i in [0, n).
template <typename I, typename Fn>
void for_each(I n, Fn&& fn) {
    if (!(I{0} < n)) return;
    if (detail::serial(n, I{1})) {
        for (I i = 0; i < n; ++i) fn(i);
        return;
    }
    tbb::parallel_for(I{0}, n, [&](I i) { fn(i); });
}

/// Number of blocks of `block` items that cover n items.
template <typename I>
I block_count(I n, std::type_identity_t<I> block) {
    return (n + block - 1) / block;
}

/// fn(k, lo, hi) for the fixed blocks [lo, hi) = [k * block, min(n, (k + 1) * block)) of
/// [0, n), one task each: what a block computes does not depend on the threads.
template <typename I, typename Fn>
void for_blocks(I n, std::type_identity_t<I> block, Fn&& fn) {
    for_each(block_count(n, block),
             [&](I k) { fn(k, k * block, std::min<I>(n, (k + 1) * block)); });
}

/// fn(b, e, acc) -> acc folded over pieces of [0, n) as for_range cuts them, starting from
/// `identity`, the pieces' results combined by join(a, b) -> a (a before b in the range).
template <typename I, typename T, typename Fn, typename Join>
T reduce(I n, std::type_identity_t<I> grain, T identity, Fn&& fn, Join&& join) {
    if (!(I{0} < n)) return identity;
    if (detail::serial(n, grain)) {
        auto fold = [&](I b, I e) { identity = fn(b, e, std::move(identity)); };
        detail::halves(I{0}, n, grain, fold);
        return identity;
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<I>(0, n, grain), identity,
        [&](const tbb::blocked_range<I>& r, T acc) {
            return fn(r.begin(), r.end(), std::move(acc));
        },
        join);
}

/// [first, last) sorted by `less`; not stable, so callers sort keys that are all distinct.
template <typename It, typename Less = std::less<>>
void sort(It first, It last, Less less = {}) {
    if (in_forked_child()) {
        std::sort(first, last, less);
    } else {
        tbb::parallel_sort(first, last, less);
    }
}

/// fn(), its loops on at most `limit` of the pool's threads.
template <typename Fn>
auto with_concurrency(int limit, Fn&& fn) {
    if (in_forked_child()) return fn();
    tbb::task_arena arena(std::min(limit, tbb::this_task_arena::max_concurrency()));
    return arena.execute(fn);
}

/// Tasks run beside the caller until wait(), which rethrows the first one's exception. In a
/// forked child run() runs the task at once.
class TaskGroup {
public:
    TaskGroup() {
        if (!in_forked_child()) m_group.emplace();
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <typename Fn>
    void run(Fn&& fn) {
        if (m_group) {
            m_group->run(std::forward<Fn>(fn));
            return;
        }
        try {
            fn();
        } catch (...) {
            if (!m_error) m_error = std::current_exception();
        }
    }

    void wait() {
        if (m_group) {
            m_group->wait();
            return;
        }
        if (std::exception_ptr e = std::exchange(m_error, nullptr)) std::rethrow_exception(e);
    }

private:
    std::optional<tbb::task_group> m_group;
    std::exception_ptr m_error;
};

/// One default-constructed T per thread that asks, kept until destruction; in a forked child
/// one T for its calling thread.
template <typename T>
class PerThread {
public:
    PerThread() {
        if (!in_forked_child()) m_pool = std::make_unique<tbb::enumerable_thread_specific<T>>();
    }
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
    ~PerThread() {
        // The parent's slots came from oneTBB's allocator, whose locks the child must not take.
        if (in_forked_child()) static_cast<void>(m_pool.release());
    }

    T& local() {
        if (m_pool && !in_forked_child()) return m_pool->local();
        if (!m_own) m_own = std::make_unique<T>();
        return *m_own;
    }

private:
    std::unique_ptr<tbb::enumerable_thread_specific<T>> m_pool;
    std::unique_ptr<T> m_own;
};

}  // namespace klvr::util

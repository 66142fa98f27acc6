#include "klvr/util/parallel.h"

#include <pthread.h>

#include <stdexcept>
#include <string>

namespace klvr::util {

namespace detail {
// bumped in the child by the fork handler, which may do nothing that is not async-signal-safe
std::atomic<unsigned> fork_generation{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);
}  // namespace detail

namespace {

void mark_child() { detail::fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void install_fork_handler() {
    static const int error = pthread_atfork(nullptr, nullptr, mark_child);
    if (error != 0) {
        throw std::runtime_error("pthread_atfork refused the fork handler (error " +
                                 std::to_string(error) + ")");
    }
}

int worker_count() { return in_forked_child() ? 1 : tbb::this_task_arena::max_concurrency(); }

}  // namespace klvr::util

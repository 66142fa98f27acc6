#include "klvr/util/engine_mutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using klvr::util::EngineMutex;

// What a process makes of the three mutexes: 0 when those held at the fork refuse with the
// reason and the idle one works, a bit per fault otherwise.
int faults(EngineMutex& held, EngineMutex& shared, EngineMutex& idle) {
    int bits = 0;
    auto refuses = [](EngineMutex& m, const std::string& what) {
        try {
            std::shared_lock lock(m, std::try_to_lock);
            return false;
        } catch (const std::runtime_error& e) {
            return e.what() == what + " was in use by another thread when the process forked; its "
                                      "weights may be half-updated";
        }
    };
    if (!refuses(held, "held")) bits |= 1;
    if (!refuses(shared, "shared")) bits |= 2;
    {
        std::unique_lock lock(idle);
    }
    std::shared_lock lock(idle, std::try_to_lock);
    if (!lock.owns_lock()) bits |= 4;
    return bits;
}

int exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A child of a process whose other threads hold one mutex alone and another shared, and the
// child's own child: both refuse those two and keep the idle one, which the child used, working.
TEST(EngineMutex, AChildRefusesWhatAnotherThreadHeldAtTheFork) {
    klvr::util::install_fork_handler();
    EngineMutex held("held"), shared("shared"), idle("idle");
    std::latch in(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread alone([&] {
        std::unique_lock lock(held);
        in.count_down();
        released.wait();
    });
    std::thread beside([&] {
        std::shared_lock lock(shared);
        in.count_down();
        released.wait();
    });
    in.wait();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);  // a child that hangs ends
        const int mine = faults(held, shared, idle);
        const pid_t grandchild = fork();
        if (grandchild == 0) _exit(faults(held, shared, idle));
        _exit(mine | (exit_code(grandchild) == 0 ? 0 : 8));
    }
    release.set_value();
    alone.join();
    beside.join();
    EXPECT_EQ(exit_code(pid), 0);
    std::unique_lock again(held);  // in the parent they are as they were
    std::shared_lock too(shared);
}

}  // namespace

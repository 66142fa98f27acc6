/*
 * Exercises a file descriptor wrapper meant for flock: opening, closing, removing the file, and
 * what a fork does to it. Whether a lock is held is probed by opening the same path again, and
 * whether a number is still open by fcntl. TempFile gives each test its own path.
 */
#include "klvr/util/lock_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using klvr::util::LockDescriptor;

struct TempFile {
    std::filesystem::path path;
    TempFile() {
        // mkstemp writes the chosen name over the X's, so this must be a writable array.
        char name[] = "/tmp/klvr_lock_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path = name;
    }
    // Removing a path that no longer exists is not an error here, which matters because a test may
    // already have deleted the file.
    ~TempFile() { std::filesystem::remove(path); }
};

std::unique_ptr<LockDescriptor> opened(const std::filesystem::path& path, int flags) {
    int error = 0;
    auto d = LockDescriptor::open(path, flags, 0666, error);
    EXPECT_TRUE(d) << "errno " << error;
    return d;
}

// Whether a new open file description of `path` takes the exclusive lock at once.
bool lock_taken_at_once(const std::filesystem::path& path) {
    // flock locks belong to the open file description, so this fresh open competes with a lock
    // held by the same process. LOCK_NB makes it fail instead of waiting, and closing drops a lock
    // it took.
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

TEST(LockDescriptor, OpensClosesOnceAndLetsItsLockGo) {
    TempFile file;
    auto d = opened(file.path, O_RDWR);
    ASSERT_GE(d->fd(), 0);
    EXPECT_TRUE(fcntl(d->fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(flock(d->fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(lock_taken_at_once(file.path));
    // Kept because close() resets fd() to -1, and the check below needs the old number.
    const int fd = d->fd();
    d->close();
    EXPECT_EQ(d->fd(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(lock_taken_at_once(file.path));
    d->close();  // again: nothing
    EXPECT_EQ(d->fd(), -1);
}

TEST(LockDescriptor, ItsEndClosesIt) {
    TempFile file;
    int fd;
    {
        auto d = opened(file.path, O_RDONLY);
        fd = d->fd();
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(lock_taken_at_once(file.path));
}

TEST(LockDescriptor, RemovesItsFileOnlyWhileItsPathNamesIt) {
    TempFile file;
    {
        auto d = opened(file.path, O_RDWR);
        d->remove_and_close();
        EXPECT_EQ(d->fd(), -1);
        EXPECT_FALSE(std::filesystem::exists(file.path));
    }
    auto d = opened(file.path, O_RDWR | O_CREAT);
    // The descriptor stays open on the unlinked file, so the file created next cannot share its
    // inode and the two can be told apart.
    std::filesystem::remove(file.path);
    const int other = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);  // another's
    ASSERT_GE(other, 0);
    ::close(other);
    d->remove_and_close();
    EXPECT_EQ(d->fd(), -1);
    EXPECT_TRUE(std::filesystem::exists(file.path));
}

TEST(LockDescriptor, AFailedOpenGivesItsErrno) {
    int error = 0;
    // The missing directory makes the open fail: the result is null and the reason arrives through
    // error.
    EXPECT_FALSE(LockDescriptor::open("/nonexistent/klvr/lock", O_RDONLY, 0, error));
    EXPECT_EQ(error, ENOENT);
}

// The child of a fork holds none of the parent's lock descriptors, open or closed, and the parent
// keeps its own, which another open then cannot lock.
TEST(LockDescriptor, AForkClosesEveryOneInTheChildOnly) {
    TempFile a, b, c;
    std::vector<std::unique_ptr<LockDescriptor>> held;
    for (auto* f : {&a, &b, &c}) {
        held.push_back(opened(f->path, O_RDWR));
        ASSERT_EQ(flock(held.back()->fd(), LOCK_EX | LOCK_NB), 0);
    }
    held[1]->close();  // out of the list: the child must not close its number again
    const int b_fd = ::open(b.path.c_str(), O_RDONLY);  // may take the freed number
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // b_fd is a plain descriptor and must survive the fork; closing the stale number of
        // held[1] could have closed it.
        bool ok = held[0]->fd() == -1 && held[2]->fd() == -1 && fcntl(b_fd, F_GETFD) != -1;
        // _exit skips destructors; a normal return would let the child's TempFile objects delete
        // the parent's files.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(held[0]->fd(), 0);
    // Parent and child share one open file description after a fork. Closing the child's copy
    // keeps the parent's lock, whereas an unlock in the child would release it for both.
    EXPECT_FALSE(lock_taken_at_once(a.path));
    EXPECT_FALSE(lock_taken_at_once(c.path));
    ::close(b_fd);
}

}  // namespace

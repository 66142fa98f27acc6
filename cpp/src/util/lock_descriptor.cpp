/*
 * Keeps every open lock descriptor on one process-wide list, so that a forked child can close the
 * copies it inherits. Opening links an object and closing unlinks it, both under one mutex. The
 * fork handlers hold that mutex across the fork, so the child finds the list complete and not half
 * changed.
 */
#include "klvr/util/lock_descriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace klvr::util {

// The list runs through the objects' own m_prev and m_next, so linking allocates nothing. link and
// unlink expect the caller to hold mutex().
struct OpenDescriptors {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LockDescriptor*& head() {
        static LockDescriptor* h = nullptr;
        return h;
    }

    static void link(LockDescriptor* d) {
        d->m_prev = nullptr;
        d->m_next = head();
        if (head()) head()->m_prev = d;
        head() = d;
    }
    static void unlink(LockDescriptor* d) {
        if (d->m_prev) d->m_prev->m_next = d->m_next;
        else head() = d->m_next;
        if (d->m_next) d->m_next->m_prev = d->m_prev;
        d->m_prev = d->m_next = nullptr;
    }

    static void before_fork() { mutex().lock(); }
    static void in_parent() { mutex().unlock(); }
    // only close(2) and plain stores: what a child of a threaded process may do
    static void in_child() {
        for (LockDescriptor* d = head(); d;) {
            LockDescriptor* next = d->m_next;
            ::close(d->m_fd);
            // With -1 here, a later close or destructor in the child returns early instead of
            // closing a reused number.
            d->m_fd = -1;
            d->m_prev = d->m_next = nullptr;
            d = next;
        }
        head() = nullptr;
        mutex().unlock();  // taken by this thread before the fork
    }

    static void install_fork_handlers() {
        // Registration runs once; a failure is remembered and thrown on each later call.
        static const int error = pthread_atfork(before_fork, in_parent, in_child);
        if (error != 0) {
            throw std::runtime_error("pthread_atfork refused the lock descriptors' fork "
                                     "handlers (error " + std::to_string(error) + ")");
        }
    }
};

std::unique_ptr<LockDescriptor> LockDescriptor::open(const std::string& path, int flags,
                                                     int mode, int& error) {
    OpenDescriptors::install_fork_handlers();
    std::unique_ptr<LockDescriptor> d(new LockDescriptor(path));
    {
        // Held from open to link, so no fork can fall between them and leave the child a
        // descriptor missing from the list.
        std::lock_guard<std::mutex> hold(OpenDescriptors::mutex());
        int fd;
        do {
            fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error = errno;
            return nullptr;  // `d` ends after `hold` lets the mutex go: its end takes it
        }
        d->m_fd = fd;
        OpenDescriptors::link(d.get());
    }
    return d;
}

LockDescriptor::~LockDescriptor() { close(); }

// Repeated calls do nothing, so the destructor may follow an explicit close.
void LockDescriptor::close() noexcept {
    std::lock_guard<std::mutex> hold(OpenDescriptors::mutex());
    if (m_fd < 0) return;
    ::close(m_fd);  // the descriptor is gone even when close reports an error
    m_fd = -1;
    OpenDescriptors::unlink(this);
}

// Removes the path only if it still names the regular file held open, judged by device and inode.
// Comparing before closing matters: an open file's inode number cannot be reused.
void LockDescriptor::remove_and_close() noexcept {
    struct stat open_file {}, named {};
    if (m_fd >= 0 && ::fstat(m_fd, &open_file) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
        S_ISREG(named.st_mode) && named.st_dev == open_file.st_dev &&
        named.st_ino == open_file.st_ino) {
        ::unlink(m_path.c_str());
    }
    close();
}

}  // namespace klvr::util

#pragma once
// A file descriptor opened only to hold an advisory lock (flock) on its file. flock belongs to
// the open file description, which a forked child shares, so the fork itself closes every such
// descriptor in the child: no child keeps a file locked for its life. Opening and closing one
// and the fork take one mutex, so a child never gets a descriptor that the list of open ones
// lacks, nor loses one that the list still names.

#include <memory>
#include <string>
#include <utility>

namespace klvr::util {

class LockDescriptor {
public:
    /// `path` opened with `flags` (close-on-exec added) and `mode`; null with `error` set to the
    /// open's errno when it fails (no exception: a binding calls it without the GIL).
    static std::unique_ptr<LockDescriptor> open(const std::string& path, int flags, int mode,
                                                int& error);
    ~LockDescriptor();
    LockDescriptor(const LockDescriptor&) = delete;
    LockDescriptor& operator=(const LockDescriptor&) = delete;

    /// The descriptor; -1 once closed, here or by a fork in the child.
    int fd() const { return m_fd; }
    /// Closes it, and so lets its lock go; once closed, does nothing.
    void close() noexcept;
    /// Removes the file at the path it was opened with while that path still names the file it
    /// has open (so the lock is held while the name goes), then closes it. A file that cannot
    /// be removed stays.
    void remove_and_close() noexcept;

private:
    explicit LockDescriptor(std::string path) : m_path(std::move(path)) {}
    friend struct OpenDescriptors;
    std::string m_path;
    int m_fd = -1;
    // the list of open ones, linked through them: the child walks it without allocating
    LockDescriptor* m_prev = nullptr;
    LockDescriptor* m_next = nullptr;
};

}  // namespace klvr::util

"""`fcntl.flock` as the Linux NFS client answers it: it emulates the lock by one over the whole
file on the server, and an exclusive one needs a descriptor open for writing; through any other
(a folder's among them, which cannot be opened so) it answers EBADF."""

import errno
import fcntl
import os

_flock = fcntl.flock


def nfs_flock(fd, operation):
    if operation & fcntl.LOCK_EX and fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    return _flock(fd, operation)

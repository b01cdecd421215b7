// flock, then the descriptor and the name compared by device and inode.
#include "tellan/base/fs/named_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace tellan::fs {

bool lock_if_still_named(int fd, const std::filesystem::path& path, int operation) {
    int locked;
    do locked = ::flock(fd, operation);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return false;
    struct stat held {}, named {};
    const bool same = ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!same) ::flock(fd, LOCK_UN);
    return same;
}

}  // namespace tellan::fs

// mkdir with 0700 for each missing component; chmod of entries wider than the private bits.
#include "tellan/base/fs/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tellan::fs {
namespace {

constexpr mode_t kFolderMode = 0700;

// Removes the group and other bits (a 0755 folder becomes 0700, a 0644 file 0600).
bool narrow(int fd, mode_t mode) {
    mode_t bits = mode & 07777;
    if ((bits & 077) == 0) return true;
    return ::fchmod(fd, bits & ~mode_t(077)) == 0;
}

}  // namespace

std::expected<void, std::string> create_private_directories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path.lexically_normal()) {
        partial /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
    return {};
}

std::expected<void, std::string> narrow_to_private(const std::filesystem::path& folder) {
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st;
    if (::fstat(dir_fd, &st) != 0 || !narrow(dir_fd, st.st_mode)) {
        int err = errno;
        ::close(dir_fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return {};
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Opened without following links, so a link placed here cannot redirect the change.
        int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat entry_stat;
        if (::fstat(fd, &entry_stat) == 0 && (S_ISDIR(entry_stat.st_mode) || S_ISREG(entry_stat.st_mode)))
            (void)narrow(fd, entry_stat.st_mode);
        ::close(fd);
    }
    ::closedir(dir);
    return {};
}

}  // namespace tellan::fs

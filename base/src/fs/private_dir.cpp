// mkdir with 0700 for each missing component; chmod of entries wider than the private bits.
#include "tellan/base/fs/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tellan/base/fs/unique_fd.hpp"

namespace tellan::fs {
namespace {

constexpr mode_t kFolderMode = 0700;

// The mode without its group and other bits (a 0755 folder becomes 0700, a 0644 file 0600).
mode_t private_mode(mode_t mode) { return mode & 07777 & ~mode_t(077); }

bool narrow(int fd, mode_t mode) { return (mode & 077) == 0 || ::fchmod(fd, private_mode(mode)) == 0; }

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
        // Looked at without opening it or following a link: a pipe is not opened (which would
        // release a writer waiting on it), and a link placed here cannot redirect the change.
        UniqueFd seen(::openat(dir_fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat entry_stat;
        if (seen.get() < 0 || ::fstat(seen.get(), &entry_stat) != 0) continue;
        // A file with another name is reached from elsewhere too: not the folder's to change.
        const bool own = S_ISDIR(entry_stat.st_mode) || (S_ISREG(entry_stat.st_mode) && entry_stat.st_nlink == 1);
        if (own && (entry_stat.st_mode & 077) != 0)
            (void)::chmod(fmt::format("/proc/self/fd/{}", seen.get()).c_str(), private_mode(entry_stat.st_mode));
    }
    ::closedir(dir);
    return {};
}

}  // namespace tellan::fs

#include "sql_connections/connection_list.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::sql_connections::detail {

namespace fsys = std::filesystem;

ListLock::ListLock(const fsys::path& folder)
    : fd_(::open((folder / "connections.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    int rc;
    do rc = ::flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ListLock::~ListLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::string>> read_list_text(const fsys::path& folder) {
    int fd = ::open((folder / "connections.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail("INPUT_STORAGE_FAILED", "连接配置不可读或过大");
    }
    std::string text;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kConnectionListMaxBytes) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return fail("INPUT_STORAGE_FAILED", "连接配置不可读或过大");
    return std::optional<std::string>(std::move(text));
}

Result<void> replace_list_text(const fsys::path& folder, const std::string& text) {
    fsys::path temp = folder / ("connections-" + random_uuid_v4() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fs::write_all(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), (folder / "connections.json").c_str()) == 0;
    if (!ok) {
        std::error_code ec;
        fsys::remove(temp, ec);
        return fail("INPUT_STORAGE_FAILED", "连接配置保存失败");
    }
    return {};
}

}  // namespace tellan::sql_connections::detail

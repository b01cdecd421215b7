/*
 * Reads and replaces the connection list file and works off credential removals left over from
 * earlier calls. An update takes `ListLock`, reads, then calls `replace_list_text`; a plain read
 * needs no lock, because the rename swaps the whole file and the reader gets the old list or the
 * new one.
 */
#include "sql_connections/connection_list.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::sql_connections {

namespace fsys = std::filesystem;

namespace detail {

// The lock has a file of its own because the rename puts a new file in place of the list, and a
// lock on the old one would not stop the next writer.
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
        // Checked after each chunk, so reading stops at most 64 KiB past the limit; exactly
        // 4,194,304 bytes still pass.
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
    // Synced before the rename, so that after a crash the list's name does not point at text that
    // had not reached the disk.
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

}  // namespace detail

// `remove` runs inside the lock, so it must not update the same list: flock on a second descriptor
// would wait for this one without end.
std::vector<std::string> connection_credentials_remove(const fsys::path& folder, std::string_view pending_file,
                                                       const std::vector<std::string>& ids,
                                                       const std::function<bool(const std::string&)>& remove) {
    detail::ListLock lock(folder);
    std::vector<std::string> pending;
    if (auto text = fs::read_file(folder / pending_file))
        pending = json::from_text<std::vector<std::string>>(*text).value_or(std::vector<std::string>{});
    // Pending [a, b] and ids [b, c] give a, b, c; if b alone cannot be removed, [b] is written
    // back.
    std::vector<std::string> all = pending;
    for (const auto& id : ids)
        if (std::ranges::find(all, id) == all.end()) all.push_back(id);
    std::vector<std::string> left;
    for (const auto& id : all)
        if (!remove(id)) left.push_back(id);
    if (left != pending) {
        std::error_code ec;
        if (left.empty())
            fsys::remove(folder / pending_file, ec);
        else
            (void)fs::atomic_write(folder / pending_file, json::to_text(left));
    }
    return left;
}

}  // namespace tellan::sql_connections

// Task paths walked level by level with descriptors that never follow a link.
#include "agent_tasks/task_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/text.hpp"

namespace tellan::agent_tasks {
namespace {

namespace stdfs = std::filesystem;

// Counted in bytes of the whole relative path, separators included.
constexpr std::size_t kMaxPathBytes = 256;
constexpr std::size_t kMaxPieces = 16;

CommandError scope(std::string_view message) { return CommandError("AGENT_FILE_SCOPE", std::string(message)); }
std::unexpected<CommandError> scope_failure(std::string_view message) { return std::unexpected(scope(message)); }

// Splits on '/' and drops empty pieces: "a//b/" gives "a" and "b". When no slash is left, find
// returns npos and min turns it into the text's end, which yields the last piece and then stops
// the loop.
std::vector<std::string> components(std::string_view relative) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (end > start) out.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The root itself may be reached through links, since realpath resolves them once here. The rule
// against links applies to what lies below it.
Result<Descriptor> open_root(const stdfs::path& root, stdfs::path& canonical, std::string_view failure) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return scope_failure(failure);
    canonical = real;
    std::free(real);
    Descriptor fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return scope_failure(failure);
    return fd;
}

// Examines an existing entry of `folder` without following it.
Result<struct stat> own_metadata(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return scope_failure("文件不可读");
    if (S_ISLNK(st.st_mode)) return scope_failure("不读取链接文件");
    return st;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Taking the number and leaving -1 behind means just one object closes it.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The id is checked before it is joined to the path, so it cannot carry separators or "..". A task
// folder already present under the full 64-digit digest is used; otherwise the owner's folder is
// named by the first 16 digits, which is also where new tasks go.
Result<stdfs::path> agent_task_folder(const stdfs::path& root, const std::string& owner, const std::string& task_id) {
    if (!uuid_text_valid(task_id)) return std::unexpected(CommandError("AGENT_NOT_FOUND", "子任务不存在"));
    const std::string digest = sha256_hex(owner);
    std::error_code ec;
    stdfs::path full = root / digest / task_id;
    if (stdfs::exists(full, ec)) return full;
    return root / digest.substr(0, 16) / task_id;
}

bool task_path_shape_valid(std::string_view relative) {
    if (relative.empty() || relative.size() > kMaxPathBytes) return false;
    // Counts slashes, not the pieces that remain after splitting, so "a//b" counts as three. The
    // longest path allowed has 15 slashes.
    if (static_cast<std::size_t>(std::ranges::count(relative, '/')) + 1 > kMaxPieces) return false;
    if (relative.find(':') != std::string_view::npos || relative.find('\\') != std::string_view::npos) return false;
    if (text::has_control_char(relative)) return false;
    if (relative.front() == '/') return false;
    auto parts = components(relative);
    // With a leading slash already refused, this is a last guard for the callers, which take the
    // final piece without testing for one.
    if (parts.empty()) return false;
    return std::ranges::none_of(parts, [](const std::string& p) { return p == "." || p == ".."; });
}

// Opens one folder at a time relative to the one before, so each step is tied to a folder already
// held open and not to a path that could change meaning. The result keeps the last folder open;
// callers should work through that descriptor and the leaf name, not through the joined path.
Result<TaskPath> resolve_task_path(const stdfs::path& root, std::string_view relative, bool create) {
    if (!task_path_shape_valid(relative)) return scope_failure("文件路径必须属于子任务工作区");
    stdfs::path canonical;
    auto folder = open_root(root, canonical, "子任务工作区不可用");
    if (!folder) return std::unexpected(folder.error());
    const auto parts = components(relative);
    TaskPath out;
    out.path = canonical;
    for (const auto& part : parts) out.path /= part;
    Descriptor current = std::move(*folder);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& name = parts[i];
        Descriptor next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Saved at once, since later calls may overwrite errno.
            const int error = errno;
            if (error == ENOENT) {
                if (!create) return std::unexpected(CommandError("AGENT_FILE_MISSING", "子任务文件不存在"));
                // EEXIST is accepted because someone else may have made the folder in between. The
                // reopening below still refuses it if it is a link or a file.
                if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                    return scope_failure("无法创建结果目录");
                next = Descriptor(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next) return scope_failure("无法创建结果目录");
            } else {
                // Asks what blocked the opening, so that a link is reported as a link and not as a
                // missing file.
                TELLAN_TRY(auto st, own_metadata(current.get(), name));
                // A file where a folder should be: nothing under it exists.
                if (!create) return std::unexpected(CommandError("AGENT_FILE_MISSING", "子任务文件不存在"));
                return scope_failure("无法创建结果目录");
            }
        }
        current = std::move(next);
    }
    struct stat st {};
    // A missing leaf is accepted with create, as the caller is about to write it. A folder also
    // passes here; reading and writing each refuse it later.
    if (::fstatat(current.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return scope_failure("不读取链接文件");
    } else if (errno != ENOENT) {
        return scope_failure("文件不可读");
    } else if (!create) {
        return std::unexpected(CommandError("AGENT_FILE_MISSING", "子任务文件不存在"));
    }
    out.folder = std::move(current);
    out.leaf = parts.back();
    return out;
}

Result<std::string> read_file_limited(const TaskPath& file, std::size_t limit) {
    auto unreadable = [] { return std::unexpected(CommandError("AGENT_FILE_MISSING", "文件不可读")); };
    // Never blocks on a FIFO and never follows a link swapped in since the resolution.
    Descriptor fd(::openat(file.folder.get(), file.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return unreadable();
    struct stat st {};
    // Checks the opened descriptor and not the name, so the file examined is the one that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable();
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unreadable();
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes really read instead of relying on the reported size, so a file growing
        // meanwhile is caught as well. Exactly `limit` bytes pass, and the buffer overshoots by at
        // most one 64 KiB chunk.
        if (out.size() > limit) return std::unexpected(CommandError("AGENT_FILE_LIMIT", "文件超过读取限制"));
    }
    return out;
}

Result<json::Value> read_task_text_file(const stdfs::path& root, std::string_view relative) {
    TELLAN_TRY(auto file, resolve_task_path(root, relative, false));
    TELLAN_TRY(auto bytes, read_file_limited(file, kTextReadLimit));
    if (!text::valid_utf8(bytes)) return std::unexpected(CommandError("AGENT_FILE_FORMAT", "文件不是可读取的 UTF-8 文本"));
    return json::object({{"path", json::Value(std::string(relative))}, {"text", json::Value(std::move(bytes))}});
}

// Walks the tree with an explicit stack of open folders instead of recursion. One link, unreadable
// entry or name of a refused shape fails the whole listing; no partial list is returned.
Result<std::vector<TaskFileEntry>> list_task_files(const stdfs::path& root) {
    stdfs::path canonical;
    TELLAN_TRY(auto root_fd, open_root(root, canonical, "子任务目录不可读"));
    struct Pending {
        Descriptor fd;
        std::string prefix;
    };
    std::vector<Pending> stack;
    stack.push_back({std::move(root_fd), ""});
    std::vector<TaskFileEntry> files;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        // closedir closes the descriptor it was given, so the stream gets a duplicate and
        // folder.fd remains usable for examining and opening entries.
        const int listing = ::dup(folder.fd.get());
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0) ::close(listing);
            return scope_failure("文件列表不可读");
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (true) {
            // readdir returns null both at the end and on an error, and errno tells them apart
            // only if it was cleared first.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) return scope_failure("文件不可读");
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The repaired name is for the result alone. The calls below use the raw name, because
            // the repaired one may not exist on disk.
            std::string relative = folder.prefix + text::replace_invalid_utf8(name);
            if (static_cast<std::size_t>(std::ranges::count(relative, '/')) + 1 > kMaxPieces)
                return std::unexpected(CommandError("AGENT_FILE_LIMIT", "文件目录层级过深"));
            if (!task_path_shape_valid(relative)) return scope_failure("文件路径必须属于子任务工作区");
            TELLAN_TRY(auto st, own_metadata(folder.fd.get(), name));
            if (S_ISDIR(st.st_mode)) {
                Descriptor child(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child) return scope_failure("文件列表不可读");
                stack.push_back({std::move(child), relative + "/"});
            } else {
                files.push_back({std::move(relative), static_cast<std::uint64_t>(st.st_size)});
            }
            // Counts files found plus folders still waiting, which also bounds how many
            // descriptors are open at once. The 257th entry held fails the listing; a folder stops
            // counting once it is taken off the stack.
            if (stack.size() + files.size() > kMaxTaskEntries)
                return std::unexpected(CommandError("AGENT_FILE_LIMIT", "子任务文件数量超过 256"));
        }
    }
    // readdir gives no defined order, so sorting makes the result stable.
    std::ranges::sort(files, {}, &TaskFileEntry::path);
    return files;
}

// Readers see either the old content or the new, never a half-written file, because the name moves
// to the finished copy in one step. The temporary file must be in the same folder: a rename does
// not work across file systems.
Result<void> write_task_file(const TaskPath& file, std::string_view bytes, const CommandError& failure) {
    const std::string temporary = "." + file.leaf + "." + random_uuid_v4() + ".tmp";
    // O_EXCL makes the opening fail if the name is already taken, so nothing existing is
    // overwritten.
    Descriptor fd(::openat(file.folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(failure);
    // Flushed before the rename, so the final name does not come to point at data that has not
    // reached the disk.
    bool written = fs::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    fd = Descriptor();
    // The target must not be a folder or a link; a rename replaces a link itself, never its target.
    struct stat st {};
    // A target that does not exist makes fstatat fail, which leaves `written` true: creating a new
    // file is allowed.
    if (written && ::fstatat(file.folder.get(), file.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode))
        written = false;
    if (!written || ::renameat(file.folder.get(), temporary.c_str(), file.folder.get(), file.leaf.c_str()) != 0) {
        ::unlinkat(file.folder.get(), temporary.c_str(), 0);
        return std::unexpected(failure);
    }
    return {};
}

// Stops at the first failure and leaves the files already copied; the spawn removes the whole task
// folder in that case.
Result<void> snapshot_inputs(const stdfs::path& source, const stdfs::path& workspace,
                             const std::vector<std::string>& files) {
    std::size_t total = 0;
    for (const auto& relative : files) {
        TELLAN_TRY(auto from, resolve_task_path(source, relative, false));
        // Each file may use what the earlier ones left: after 20,000,000 bytes, 13,554,432 remain.
        // Since no read exceeds its share, total cannot pass the limit and the subtraction cannot
        // wrap around.
        TELLAN_TRY(auto bytes, read_file_limited(from, kSnapshotLimit - total));
        TELLAN_TRY(auto to, resolve_task_path(workspace, relative, true));
        if (auto written = write_task_file(to, bytes, CommandError("AGENT_FILE_WRITE", "输入快照保存失败")); !written)
            return written;
        total += bytes.size();
    }
    return {};
}

}  // namespace tellan::agent_tasks

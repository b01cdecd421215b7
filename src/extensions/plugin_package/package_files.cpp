/*
 * Reads a package folder into a map from relative path to bytes and derives from it one digest for
 * the whole set, a digest per file and the subset of files that belongs in an installation. The
 * same walk serves verification: the plug-in's storage folder is located, read again and compared
 * with the digests in its record, and the connector check repeats this for the plug-ins that list
 * the connector. The first failure ends a call with a coded error, so a caller does not get a
 * partial set. Nothing is cached between calls, so each verification sees the disk as it is then.
 */
#include "extensions/plugin_package/package_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "extensions/skill_package.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/records/package_file_rules.hpp"

namespace tellan::plugins {
namespace {

constexpr std::string_view kOutside = "插件包不能引用包外资源或目录链接";
constexpr std::string_view kTooLarge = "插件包限 512 个文件、合计 16 MiB；依赖请使用独立运行环境";

bool passed_over(std::string_view name) {
    return name == ".git" || name == ".venv" || name == "__pycache__" || name == "node_modules";
}

// Whether `path` equals `root` or lies below it, part by part.
bool within(const fs::path& path, const fs::path& root) {
    // Comparing whole parts matters: with root /a/b, the path /a/bc is refused, although it would
    // pass as a string prefix.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A root written as /a/b/ ends in an empty part, which is ignored so that /a/b/c still
        // counts as below it.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Reads a regular file without following a link at its last part, at most `limit` + 1 bytes.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
    // The walk has already refused links; O_NOFOLLOW makes the open fail if the last part has
    // become a link since that check.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Passing the limit ends the loop without an error, so the caller has to compare the
        // returned size with the limit itself.
        if (out.size() > limit) break;
    }
    ::close(fd);
    return out;
}

void append_key(std::string& out, std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : key) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

Result<FileSet> plugin_package_files(const fs::path& root, ToolFolders tool_folders, Executables* executables) {
    FileSet files;
    std::uint64_t total = 0;
    // Folders still to be read wait on this stack, so deep nesting does not use up the call stack.
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return fail("PLUGIN_READ_FAILED", "无法读取插件包");
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail("PLUGIN_READ_FAILED", "无法读取插件包");
            const fs::path& entry = it->path();
            // This comes before the link and size checks, so a skipped folder can neither cause a
            // refusal nor count towards the limits.
            if (tool_folders == ToolFolders::passOver && passed_over(entry.filename().native())) continue;
            struct stat meta{};
            // lstat describes the entry itself; stat would report a link's target and the link
            // test below would never match.
            if (::lstat(entry.c_str(), &meta) != 0) return fail("PLUGIN_READ_FAILED", "无法读取插件资源");
            if (S_ISLNK(meta.st_mode)) return fail("PLUGIN_PATH_INVALID", std::string(kOutside));
            auto resolved = fs::canonical(entry, ec);
            if (ec) return fail("PLUGIN_PATH_INVALID", "插件资源路径无效");
            // The resolved path is canonical, which is why root must be canonical too: otherwise
            // its parts would not match.
            if (!within(resolved, root)) return fail("PLUGIN_PATH_INVALID", std::string(kOutside));
            if (S_ISDIR(meta.st_mode)) {
                stack.push_back(entry);
                continue;
            }
            // Devices, pipes and sockets have no content to install.
            if (!S_ISREG(meta.st_mode)) return fail("PLUGIN_READ_FAILED", "无法读取插件资源");
            // A second name of the file may lie outside the package.
            if (meta.st_nlink > 1) return fail("PLUGIN_PATH_INVALID", std::string(kOutside));
            std::string relative = text::replace_invalid_utf8(entry.lexically_relative(root).generic_string());
            std::ranges::replace(relative, '\\', '/');
            if (!extensions::package_relative_path_check(relative))
                return fail("PLUGIN_PATH_INVALID", "插件资源路径无效");
            const auto size = static_cast<std::uint64_t>(meta.st_size);
            // Refuses by the reported size before reading anything. With 15 MiB gathered, a 2 MiB
            // file makes 17 MiB and is refused; a 513th file is refused whatever its size.
            if (size > kPackageFileLimit || files.size() >= kPackageFileCount || total + size > kPackageTotalLimit)
                return fail("PLUGIN_TOO_LARGE", std::string(kTooLarge));
            auto bytes = read_bounded(entry, kPackageFileLimit);
            if (!bytes) return fail("PLUGIN_READ_FAILED", "无法读取插件资源");
            // The limits are applied again to the bytes really read, because the file may have
            // grown since lstat.
            total += bytes->size();
            if (bytes->size() > kPackageFileLimit || total > kPackageTotalLimit)
                return fail("PLUGIN_TOO_LARGE", "读取期间插件资源超过大小限制");
            // This must stay ahead of the emplace below, which moves `relative` away.
            if (executables && (meta.st_mode & S_IXUSR)) executables->insert(relative);
            files.emplace(std::move(relative), std::move(*bytes));
        }
    }
    return files;
}

// A file "a" holding "hi" gives {"a":[104,105]}, an empty file gives [] and an empty set gives {}.
// The map's sorted order makes equal sets produce equal text.
std::string plugin_package_digest(const FileSet& files) {
    std::string text = "{";
    bool first = true;
    for (const auto& [path, bytes] : files) {
        if (!first) text.push_back(',');
        first = false;
        append_key(text, path);
        text += ":[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i) text.push_back(',');
            // Without the cast, a byte such as 0xff would be written as -1 instead of 255 where
            // char is signed.
            text += std::to_string(static_cast<unsigned char>(bytes[i]));
        }
        text.push_back(']');
    }
    text.push_back('}');
    return sha256_hex(text);
}

FileSet plugin_resource_files(const FileSet& files, const std::string& manifest_path,
                              const std::optional<std::string>& mcp_path, const std::string& apps_path) {
    // The apps file takes the optional slot of the shared rule; an inline server map has no file.
    const records::PluginConfigPaths config{manifest_path, apps_path, mcp_path.value_or("mcp.json")};
    FileSet out;
    for (const auto& [path, bytes] : files)
        if (records::is_plugin_content(path, config)) out.emplace(path, bytes);
    return out;
}

std::map<std::string, std::string> package_file_digests(const FileSet& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) out.emplace(path, sha256_hex(bytes));
    return out;
}

Result<fs::path> plugin_storage_dir(const ExtensionState& state, std::string_view kind, std::string_view id) {
    if (!uuid_text_valid(id)) return fail("PLUGIN_INVALID", "插件标识无效");
    const fs::path parent = state.file.parent_path();
    if (parent.empty()) return fail("PLUGIN_STORAGE", "无法读取插件保存位置");
    std::error_code ec;
    const fs::path root = fs::canonical(parent, ec);
    if (ec) return fail("PLUGIN_STORAGE", "应用保存位置不可读");
    const fs::path answer = parent / kind / id;
    // Both levels are compared with the resolved data folder, so that folder may itself be reached
    // through a link, but a link at the kind or id level that resolves elsewhere is refused.
    for (const auto& [path, expected] : {std::pair{parent / kind, root / kind}, std::pair{answer, root / kind / id}}) {
        struct stat meta{};
        // A folder that does not exist yet is accepted, so the path can be requested before it is
        // created.
        if (::lstat(path.c_str(), &meta) != 0) continue;
        if (!fs::is_directory(path, ec)) return fail("PLUGIN_PATH_INVALID", "插件保存位置越出了应用保存范围");
        auto resolved = fs::canonical(path, ec);
        if (ec) return fail("PLUGIN_STORAGE", "插件保存位置不可读");
        if (resolved != expected) return fail("PLUGIN_PATH_INVALID", "插件保存位置越出了应用保存范围");
    }
    return answer;
}

Result<fs::path> installed_plugin_verify(const ExtensionState& state, const records::PluginRecord& record) {
    auto folder = plugin_storage_dir(state, kPackagesFolder, record.id);
    if (!folder) return folder;
    std::error_code ec;
    // Resolving fails for a missing folder, which plugin_storage_dir lets through, and gives the
    // walk the canonical root it requires.
    auto canonical = fs::canonical(*folder, ec);
    if (ec || !fs::is_directory(canonical, ec)) return fail("PLUGIN_READ_FAILED", "已安装插件的资源目录不可读");
    // The installed copy holds what its record lists and nothing else, in any folder.
    auto files = plugin_package_files(canonical, ToolFolders::read);
    if (!files) return std::unexpected(files.error());
    // Comparing whole maps catches added, missing and renamed files as well as changed bytes.
    if (package_file_digests(*files) != record.resourceSha256)
        return fail("PLUGIN_CHANGED", "插件资源已变化，请重新导入后审阅自动化");
    return folder;
}

Result<void> plugin_connector_verify(const ExtensionState& state, const std::vector<records::PluginRecord>& plugins,
                                     std::string_view connector_id) {
    for (const auto& record : plugins) {
        // Plug-ins that do not list the connector are skipped unread; if several list it, each
        // must pass.
        if (std::ranges::find(record.connectorIds, connector_id) == record.connectorIds.end()) continue;
        auto verified = installed_plugin_verify(state, record);
        if (!verified) return std::unexpected(verified.error());
    }
    return {};
}

}  // namespace tellan::plugins

// Locating the agent runtime, and the process-group stand-in for a kill-on-close job.
#include "codex_runtime/codex_locate.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "runtime_components/component_catalog.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::codex_runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kRuntimeFiles[] = {"codex", "codex-code-mode-host", "node", "manifest.json"};
constexpr const char* kRuntimeFolders[] = {"codex-resources", "codex-path"};
// The manifest must list these three. manifest.json is not among them because its own bytes are
// compared with the manifest digest instead.
constexpr const char* kPinnedFiles[] = {"codex", "codex-code-mode-host", "node"};
constexpr std::string_view kComponentName = "codex-runtime";

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool is_file(const stdfs::path& path) {
    std::error_code ec;
    return !path.empty() && stdfs::is_regular_file(path, ec);
}

stdfs::path env_path(const char* name) {
    const char* value = std::getenv(name);
    // Unset and set-but-empty both give an empty path, so callers need only test empty().
    return value && *value ? stdfs::path(value) : stdfs::path();
}

// A file's SHA-256, read in pieces.
std::optional<std::string> file_digest(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256 hasher;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read comes up short and sets the fail bit, but gcount still tells how many
        // bytes arrived, so they are hashed before the loop tests the stream again: a 2.5 MiB file
        // goes in as 1, 1 and 0.5 MiB.
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end of the file also ends the loop; bad() tells a read error from that, so the
    // digest of half a file is not returned.
    if (in.bad()) return std::nullopt;
    return hasher.hex();
}

// Digests by canonical path, size and modification time.
std::optional<std::string> remembered_digest(const stdfs::path& path) {
    static std::mutex mutex;
    static std::map<std::tuple<std::string, std::uintmax_t, std::int64_t>, std::string> digests;
    std::error_code ec;
    // Resolved first, so that two spellings of a path, or a symlink to it, share one entry.
    const auto real = stdfs::canonical(path, ec);
    if (ec) return std::nullopt;
    const auto size = stdfs::file_size(real, ec);
    if (ec) return std::nullopt;
    const auto time = stdfs::last_write_time(real, ec).time_since_epoch().count();
    if (ec) return std::nullopt;
    // A changed size or modification time makes another key, so the file is hashed again; the old
    // entry stays in the map.
    const auto key = std::make_tuple(real.string(), size, static_cast<std::int64_t>(time));
    {
        std::lock_guard lock(mutex);
        if (auto it = digests.find(key); it != digests.end()) return it->second;
    }
    // Hashed without the lock, so a large file does not hold up other lookups. Two threads may
    // hash the same file at once and then store the same digest.
    auto digest = file_digest(real);
    if (!digest) return std::nullopt;
    std::lock_guard lock(mutex);
    digests[key] = *digest;
    return digest;
}

// "0.10.0" as {0, 10, 0}; nothing for a name that is not dotted numbers.
std::optional<std::vector<unsigned long>> version_numbers(std::string_view name) {
    std::vector<unsigned long> parts;
    while (true) {
        // For "0.10.0" the first pass takes "0", the second "10", and the third finds no dot, so
        // substr runs to the end and the list is returned. "1." is refused because the part after
        // its dot is empty.
        const auto dot = name.find('.');
        const auto part = name.substr(0, dot);
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is not a digit, so "10-beta" is caught by
        // end falling short; a number too large for the type is caught by ec.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        name.remove_prefix(dot + 1);
    }
}

}  // namespace

bool runtime_manifest_verified(const stdfs::path& folder, std::string_view manifest_digest) {
    // The manifest's own bytes against the digest the build pinned, then what it lists.
    auto files = runtime_components::verify_runtime_component(folder, manifest_digest);
    if (!files) return false;
    for (const char* pinned : kPinnedFiles)
        if (!files->contains(pinned)) return false;
    // Every listed file is checked, not just the pinned three; one that is missing or unreadable
    // has no digest and fails the whole folder.
    for (const auto& [relative, digest] : *files) {
        auto actual = remembered_digest(folder / relative);
        if (!actual || *actual != digest) return false;
    }
    return true;
}

std::optional<stdfs::path> resource_codex_runtime_dir(const stdfs::path& resource_dir) {
    auto pinned = runtime_components::pinned_manifest_digest(kComponentName);
    if (!pinned) return std::nullopt;
    return resource_codex_runtime_dir(resource_dir, *pinned);
}

std::optional<stdfs::path> resource_codex_runtime_dir(const stdfs::path& resource_dir, std::string_view manifest_digest) {
    if (resource_dir.empty()) return std::nullopt;
    const auto folder = resource_dir / "codex-runtime";
    std::error_code ec;
    // Presence is checked before the digests, so an incomplete folder is turned down without
    // hashing anything.
    for (const char* name : kRuntimeFiles)
        if (!is_file(folder / name)) return std::nullopt;
    for (const char* name : kRuntimeFolders)
        if (!stdfs::is_directory(folder / name, ec)) return std::nullopt;
    if (!runtime_manifest_verified(folder, manifest_digest)) return std::nullopt;
    return folder;
}

std::optional<stdfs::path> codex_install_pick(const stdfs::path& install_folder) {
    std::error_code ec;
    stdfs::directory_iterator it(install_folder, ec), end;
    if (ec) return std::nullopt;
    std::optional<std::pair<std::vector<unsigned long>, stdfs::path>> best;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto candidate = it->path() / "codex";
        if (!is_file(candidate)) continue;
        const auto name = it->path().filename().string();
        // The required version wins at once, wherever the directory lists it and even when a
        // higher one is installed.
        if (name == kRequiredCodexVersion) return candidate;
        auto numbers = version_numbers(name);
        if (!numbers) continue;
        // Vectors compare number by number: {0, 10, 0} beats {0, 9, 0} because 10 > 9, where a
        // text comparison would prefer "0.9.0".
        if (!best || *numbers > best->first) best.emplace(std::move(*numbers), candidate);
    }
    if (!best) return std::nullopt;
    return best->second;
}

std::optional<stdfs::path> codex_exe_locate(const stdfs::path& resource_dir) {
    if (auto folder = resource_codex_runtime_dir(resource_dir)) return *folder / "codex";
    // A configured path that is not a regular file is passed over, and the search goes on to the
    // install folder.
    if (auto configured = env_path("TELLAN_CODEX_EXE"); is_file(configured)) return configured;
    stdfs::path data = env_path("XDG_DATA_HOME");
    if (data.empty())
        if (auto home = env_path("HOME"); !home.empty()) data = home / ".local" / "share";
    if (data.empty()) return std::nullopt;
    return codex_install_pick(data / "OpenAI" / "Codex" / "bin");
}

Result<CodexPaths> codex_node_locate(const stdfs::path& resource_dir) {
    auto codex = codex_exe_locate(resource_dir);
    if (!codex) return fail("CODEX_UNAVAILABLE", "未找到配套 Codex 引擎");
    CodexPaths paths{*codex, {}};
    // Repeats the check codex_exe_locate made, so codex and node come from the same folder
    // whenever it passes; the remembered digests spare hashing the listed files twice.
    // TELLAN_CODEX_NODE is taken without looking for the file.
    if (auto folder = resource_codex_runtime_dir(resource_dir)) paths.node = *folder / "node";
    else if (auto node = env_path("TELLAN_CODEX_NODE"); !node.empty()) paths.node = node;
    else paths.node = "node";
    return paths;
}

KillOnClose& KillOnClose::operator=(KillOnClose&& other) noexcept {
    if (this != &other) {
        // The group held so far is ended before the other one is taken over. The -1 left behind
        // keeps the moved-from object's destructor from killing the group it gave away.
        close();
        group_ = std::exchange(other.group_, -1);
    }
    return *this;
}

void KillOnClose::close() {
    // killpg with 0 would signal this program's own group, so only positive ids get through.
    // Resetting to -1 makes a second close do nothing.
    if (group_ > 0) ::killpg(group_, SIGKILL);
    group_ = -1;
}

Result<KillOnClose> assign_kill_on_close_job(pid_t pid) {
    if (pid <= 0) return fail("CODEX_PROCESS_ERROR", "无法创建 Codex 进程组");
    // getpgid gives -1 for a process that is gone, which is refused here too. The pid is kept as
    // the group id, so a process that does not lead its group would leave close() with the wrong
    // group to kill.
    if (::getpgid(pid) != pid) return fail("CODEX_PROCESS_ERROR", "无法管理 Codex 子进程的退出，请检查运行环境");
    return KillOnClose(pid);
}

}  // namespace tellan::codex_runtime

/*
 * Fills a run folder with an account's enabled skills and builds the JSON a run receives: MCP
 * servers, reviewed hook groups and plug-in resource folders. The store is loaded and cut down to
 * the account before anything is taken from it. Skill folders are brought to the stored state by
 * comparing, pruning and then writing what differs, so an unchanged skill causes no writes. A
 * failing step ends the request with its error and leaves files already changed as they are.
 */
#include "extensions/plugin_hooks/runtime_skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "extensions/plugin_package/plugin_package.hpp"
#include "extensions/skill_package.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/text.hpp"

namespace tellan::plugins {
namespace {

namespace fs = std::filesystem;

std::unexpected<CommandError> import_failed(std::string message) {
    return fail("SKILL_IMPORT_FAILED", std::move(message));
}

bool real_directory(const fs::path& path) {
    struct stat meta{};
    return ::lstat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode);
}

// Works on the path text alone, without touching the disk. The result uses forward slashes so that
// it can be compared with the keys of a skill's file map.
std::optional<std::string> relative_text(const fs::path& root, const fs::path& path) {
    auto relative = path.lexically_relative(root);
    if (relative.empty()) return std::nullopt;
    std::string text = relative.generic_string();
    if (!text::valid_utf8(text)) return std::nullopt;
    std::ranges::replace(text, '\\', '/');
    return text;
}

// O_NOFOLLOW makes the open fail if the target itself is a symbolic link, and a new file is
// readable and writable by its owner alone.
bool write_bytes(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = ::tellan::fs::write_all(fd, bytes);
    // close stands first so that it runs even after a failed write; its own failure also counts as
    // a failed write.
    return ::close(fd) == 0 && written;
}

}  // namespace

// Collects the folder's files as relative path to bytes. False means the folder could not be read
// in full or holds a symbolic link; the map may then be partly filled and must not be relied on.
// Directories leave no entry, so empty ones do not affect a comparison.
bool skill_folder_snapshot(const fs::path& root, const fs::path& path, std::map<std::string, std::string>& files) {
    struct stat meta{};
    if (::lstat(path.c_str(), &meta) != 0 || S_ISLNK(meta.st_mode)) return false;
    if (S_ISDIR(meta.st_mode)) {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) return false;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec || !skill_folder_snapshot(root, it->path(), files)) return false;
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops without
        // reaching its own check and the error has to be caught here.
        return !ec;
    }
    auto relative = relative_text(root, path);
    if (!relative) return false;
    auto bytes = ::tellan::fs::read_file(path);
    if (!bytes) return false;
    files[*relative] = std::move(*bytes);
    return true;
}

// Removes files that are not wanted and leaves directories standing, even emptied ones. With
// "docs/a.md" wanted, "docs/b.md" is deleted and docs stays. root remains the skill folder through
// the recursion, since the keys of wanted are relative to it, while folder moves down.
Result<void> skill_folder_prune(const fs::path& root, const fs::path& folder, const std::map<std::string, std::string>& wanted) {
    struct stat meta{};
    if (::lstat(folder.c_str(), &meta) != 0) return import_failed("无法检查 Skill 资源");
    if (!S_ISDIR(meta.st_mode)) return import_failed("Skill 运行目录不是普通目录");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return import_failed("无法检查 Skill 资源");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return import_failed("无法检查 Skill 资源");
        const fs::path entry = it->path();
        struct stat item{};
        if (::lstat(entry.c_str(), &item) != 0) return import_failed("无法检查 Skill 资源");
        // lstat reports the link itself, so a link is refused before the walk could follow it out
        // of the folder.
        if (S_ISLNK(item.st_mode)) return import_failed("Skill 资源不能使用符号链接");
        if (S_ISDIR(item.st_mode)) {
            if (auto pruned = skill_folder_prune(root, entry, wanted); !pruned) return pruned;
            continue;
        }
        auto relative = relative_text(root, entry);
        if (!relative) return import_failed("Skill 资源路径无效");
        if (!wanted.contains(*relative) && !fs::remove(entry, ec)) return import_failed("无法更新 Skill 资源");
    }
    return {};
}

// Lists the hook groups of the plug-ins in the store it is given, so callers must first reduce
// that store to one account. One plug-in that fails its verification fails the whole list.
Result<json::Array> reviewed_hook_groups(extensions::ExtensionState& state, const records::ExtensionStore& store) {
    std::error_code ec;
    json::Array hooks;
    for (const auto& record : store.plugins) {
        // A review holds for one package hash: after a review of "aa", a record whose package is
        // now "bb" drops out until that hash is reviewed.
        if (!record.hooksEnabled || !record.hooksReviewedSha256 || *record.hooksReviewedSha256 != record.sha256) continue;
        auto package = installed_plugin_verify(state, record);
        if (!package) return std::unexpected(package.error());
        auto data = plugin_storage_dir(state, kDataFolder, record.id);
        if (!data) return std::unexpected(data.error());
        fs::create_directories(*data, ec);
        if (ec) return fail("PLUGIN_STORAGE", "无法准备插件自动化数据目录");
        // Asked again now that the folder exists. Just the error matters here; the path handed out
        // is the one from the first call.
        if (auto again = plugin_storage_dir(state, kDataFolder, record.id); !again) return std::unexpected(again.error());
        json::Object bindings;
        for (const auto& [server, connector] : record.mcpServerIds) bindings[server] = connector;
        // The index counts within this plug-in's record, not within the combined list, so pluginId
        // and groupIndex together name a group.
        for (std::size_t i = 0; i < record.hooks.size(); ++i) {
            const auto& group = record.hooks[i];
            hooks.push_back(json::Object{{"pluginId", record.id},
                                         {"pluginName", record.displayName},
                                         {"sha256", record.sha256},
                                         {"groupIndex", static_cast<std::uint64_t>(i)},
                                         {"serverBindings", bindings},
                                         {"packageRoot", package->string()},
                                         {"dataRoot", data->string()},
                                         {"event", group.event},
                                         {"matcher", group.matcher ? json::Value(*group.matcher) : json::Value()},
                                         {"handlers", group.handlers}});
        }
    }
    return hooks;
}

// The lock is held while the groups are built as well, because that step creates data folders.
Result<json::Value> plugin_hook_groups(extensions::ExtensionState& state, const std::string& account) {
    std::lock_guard in_process(state.write_lock);
    auto loaded = mcp_credentials::extension_store_load(state);
    if (!loaded) return std::unexpected(loaded.error());
    records::ExtensionStore store = std::move(*loaded);
    extensions::retain_owned(store, account);
    auto hooks = reviewed_hook_groups(state, store);
    if (!hooks) return std::unexpected(hooks.error());
    return json::Value(std::move(*hooks));
}

// Makes the run folder match the enabled skills, then describes servers and hooks. Stale folders
// go first, then each enabled skill is compared and updated if needed.
Result<json::Value> runtime_skills_prepare(extensions::ExtensionState& state, const fs::path& run_folder,
                                           const std::string& account) {
    std::lock_guard in_process(state.write_lock);
    std::error_code ec;
    const fs::path skills_root = run_folder / "skills";
    // Creating skills also creates run_folder above it, which must exist before the lock file can
    // be placed there.
    fs::create_directories(skills_root, ec);
    if (ec) return import_failed("无法准备 Skill 运行目录");
    auto run_lock = mcp_credentials::FileLock::acquire(run_folder / kRunFolderLock, state.lock_wait);
    if (!run_lock) return import_failed("无法准备 Skill 运行目录");

    auto loaded = mcp_credentials::extension_store_load(state);
    if (!loaded) return std::unexpected(loaded.error());
    records::ExtensionStore store = std::move(*loaded);
    extensions::retain_owned(store, account);

    // These pointers lead into store.skills, so the store must not be changed or moved while they
    // are in use.
    std::vector<const records::Skill*> enabled;
    for (const auto& skill : store.skills)
        if (skill.enabled) enabled.push_back(&skill);
    fs::directory_iterator listing(skills_root, ec);
    if (ec) return import_failed("无法读取 Skill 运行目录");
    // Folders are gathered first and deleted after the listing ends, so the directory does not
    // change under its iterator.
    std::vector<fs::path> stale;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) return import_failed("无法读取 Skill 运行目录");
        const std::string name = listing->path().filename().string();
        if (std::ranges::any_of(enabled, [&](const records::Skill* s) { return s->name == name; })) continue;
        struct stat meta{};
        if (::lstat(listing->path().c_str(), &meta) != 0) return import_failed("无法读取 Skill 运行目录");
        // Plain files and symbolic links are left alone, as lstat does not report a link to a
        // directory as a directory.
        if (S_ISDIR(meta.st_mode)) stale.push_back(listing->path());
    }
    for (const auto& folder : stale) {
        fs::remove_all(folder, ec);
        if (ec) return import_failed("无法停用 Skill");
    }

    for (const records::Skill* skill : enabled) {
        const fs::path folder = skills_root / skill->name;
        auto content = plugin_skill_content(state, store.plugins, *skill);
        if (!content) return std::unexpected(content.error());
        std::map<std::string, std::string> wanted;
        for (const auto& [path, bytes] : skill->files) wanted[path] = bytes.bytes;
        // Set after the stored files, so the generated content wins over a stored file with the
        // same name.
        wanted["SKILL.md"] = std::move(*content);
        std::map<std::string, std::string> present;
        // A folder that does not exist yet makes the snapshot fail, which leads into the full
        // write below.
        if (skill_folder_snapshot(folder, folder, present) && present == wanted) continue;
        fs::create_directories(folder, ec);
        if (ec) return import_failed("无法准备 Skill");
        // Pruning needs the folder to exist, and it refuses a skill folder that is a link to a
        // directory, which create_directories accepts.
        if (auto pruned = skill_folder_prune(folder, folder, wanted); !pruned) return std::unexpected(pruned.error());
        for (const auto& [path, bytes] : wanted) {
            // The check comes before the path is joined to the folder, so a refused path is not
            // written.
            if (auto checked = extensions::package_relative_path_check(path); !checked)
                return std::unexpected(checked.error());
            const fs::path target = folder / path;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return import_failed("无法准备 Skill 资源");
            if (auto existing = ::tellan::fs::read_file(target); existing && *existing == bytes) continue;
            if (!write_bytes(target, bytes)) return import_failed("无法准备 Skill 资源");
        }
    }

    json::Array servers;
    for (const auto& connector : store.connectors) {
        // Connectors with an entry in connectorSettings are left out, as are local ones.
        if (!connector.enabled || connector.transport != records::ConnectorTransport::http ||
            store.connectorSettings.contains(connector.id))
            continue;
        // An id "ab-12" gives the name "tellan_ab_12".
        std::string name = "tellan_" + connector.id;
        std::ranges::replace(name, '-', '_');
        servers.push_back(json::Object{{"name", name}, {"url", connector.url}});
    }

    auto hooks = reviewed_hook_groups(state, store);
    if (!hooks) return std::unexpected(hooks.error());
    return json::Value(json::Object{{"skillDirectories", json::Array{}},
                                    {"selectedSkills", json::Array{}},
                                    {"mcpServers", std::move(servers)},
                                    {"pluginHooks", std::move(*hooks)}});
}

// Extends the prepared answer with the package folders of plug-ins that supply skills. The store
// is loaded again because the preparation does not hand back its own copy.
Result<json::Value> runtime_turn_extensions(extensions::ExtensionState& state, const fs::path& run_folder,
                                            const std::string& account) {
    auto answer = runtime_skills_prepare(state, run_folder, account);
    if (!answer) return answer;
    auto loaded = mcp_credentials::extension_store_load(state);
    if (!loaded) return std::unexpected(loaded.error());
    extensions::retain_owned(*loaded, account);
    json::Array folders;
    for (const auto& record : loaded->plugins) {
        // A plug-in counts once one of its skills is enabled; with all of them disabled, its
        // folder is not listed.
        const bool gave_enabled = std::ranges::any_of(loaded->skills, [&](const records::Skill& skill) {
            return skill.enabled && std::ranges::find(record.skillIds, skill.id) != record.skillIds.end();
        });
        if (!gave_enabled) continue;
        auto folder = plugin_storage_dir(state, kPackagesFolder, record.id);
        if (!folder) return std::unexpected(folder.error());
        folders.push_back(folder->string());
    }
    (*answer)["skillResourceFolders"] = json::Value(std::move(folders));
    return answer;
}

}  // namespace tellan::plugins

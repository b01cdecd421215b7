/*
 * Keeps each account's marketplaces in the extension store and carries a plug-in from catalogue to
 * installation. Adding or refreshing reads a snapshot and stores it. Preparing downloads the
 * chosen entry's files at the stored commit into a stage folder and returns a preview with a stage
 * id; installing or discarding takes that id and ends the stage. Operations find the account
 * first, and both records and stage folders are kept apart by owner.
 */
#include "extensions/plugin_marketplace/marketplace_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "extensions/plugin_marketplace/marketplace_catalogue.hpp"
#include "extensions/plugin_marketplace/marketplace_reading.hpp"
#include "extensions/plugin_package/plugin_install.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::marketplace {
namespace {

namespace fs = std::filesystem;
using records::MarketplaceRecord;

// Below this root lies one folder per account, named by the hash of the owner, and in it one
// folder per stage id holding "bundle" and "stage.json".
constexpr std::string_view kStagingRoot = "cache/plugin-marketplace-staging";
constexpr std::size_t kParallelDownloads = 6;

// Built fresh on each call, so these two appear for an account with nothing stored. They enter the
// store only once a refresh saves them.
std::vector<MarketplaceRecord> builtins(const std::string& owner) {
    return {new_marketplace_record(owner, "openai/plugins", "HEAD", true, "OpenAI"),
            new_marketplace_record(owner, "openai/community-plugins", "HEAD", true, "Community Plugins")};
}

// Compares whole path components, so "/a/bc" is not within "/a/b" although the text begins the
// same. A path counts as within itself. Links are not resolved here, so callers pass canonical
// paths.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// Uses lstat so that a link whose target is gone still counts as present.
bool exists_no_follow(const fs::path& path) {
    struct stat meta{};
    return ::lstat(path.c_str(), &meta) == 0;
}

// Removes the stage folder unless released: a preparation that fails or runs out of time
// leaves nothing behind.
class StageGuard {
public:
    explicit StageGuard(fs::path folder) : folder_(std::move(folder)) {}
    ~StageGuard() {
        if (folder_.empty()) return;
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        fs::remove_all(folder_, ec);
    }
    void release() { folder_.clear(); }

private:
    fs::path folder_;
};

// Writes one downloaded file below the bundle, opening every folder on the way without
// following a link, so a path can never leave the bundle.
bool write_under(int bundle_fd, const std::string& relative, const std::string& bytes, bool executable) {
    auto parts = path_segments(relative);
    // Works on a duplicate because the loop closes each folder once the next is open, while
    // bundle_fd must stay open for the remaining files.
    int dir = ::dup(bundle_fd);
    if (dir < 0) return false;
    // The last part is the file itself and is left to the open below: "a/b/c.txt" creates or
    // enters "a", then "b", and writes "c.txt" there.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        // An existing folder is expected, since an earlier file of the bundle may have created it.
        // If the name belongs to a file or a link, the openat below fails.
        if (::mkdirat(dir, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            ::close(dir);
            return false;
        }
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return false;
        dir = next;
    }
    int fd = ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return false;
    // fchmod sets the execute permission explicitly, because a mode given to open would be reduced
    // by the process umask.
    const bool written = ::tellan::fs::write_all(fd, bytes) && (!executable || ::fchmod(fd, 0700) == 0);
    // The close comes first in the condition so that it runs after a failed write too, and an
    // error it reports also fails the file.
    return ::close(fd) == 0 && written;
}

// Stages of the account left longer than a day: nobody will install them any more.
void remove_expired_stages(const fs::path& account_folder) {
    std::error_code ec;
    const auto oldest = fs::file_time_type::clock::now() - kStageLifetime;
    for (fs::directory_iterator it(account_folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Only real folders whose name is a stage id are considered; links and unrelated items in
        // the account folder are left alone.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        if (!uuid_text_valid(it->path().filename().string())) continue;
        // last_write_time returns the earliest possible time on failure, which would look expired.
        // The !ec test keeps such a folder from being removed.
        if (fs::last_write_time(it->path(), ec) < oldest && !ec) fs::remove_all(it->path(), ec);
    }
}

// Hashing gives a folder name of fixed length made only of hex digits, whatever characters the
// account id contains.
std::string repository_owner_key(const std::string& owner) { return sha256_hex(owner); }

}  // namespace

// Starts from the built-in list and lays the account's stored records over it by id, so a
// refreshed built-in keeps its place. With one built-in refreshed and one other marketplace added,
// the result has three entries.
Result<std::vector<MarketplaceRecord>> account_plugin_marketplaces(const ExtensionState& state, const std::string& owner) {
    auto list = builtins(owner);
    auto store = mcp_credentials::extension_store_load(state);
    if (!store) return std::unexpected(store.error());
    for (const auto& record : store->pluginMarketplaces) {
        if (record.owner != owner) continue;
        auto same = std::ranges::find(list, record.id, &MarketplaceRecord::id);
        if (same != list.end()) *same = record;
        else list.push_back(record);
    }
    return list;
}

// Owner and id together identify a record, so two accounts can hold the same marketplace
// independently. The lookup and the change share one transaction.
Result<void> store_plugin_marketplace(ExtensionState& state, const MarketplaceRecord& record) {
    auto stored = mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
        auto same = std::ranges::find_if(s.pluginMarketplaces, [&](const MarketplaceRecord& m) {
            return m.owner == record.owner && m.id == record.id;
        });
        if (same != s.pluginMarketplaces.end()) {
            *same = record;
            return {};
        }
        // Reached only for a new record, so a stored marketplace can still be refreshed when the
        // account is at its limit. Only stored records count, which includes a built-in once it
        // has been refreshed.
        if (std::ranges::count(s.pluginMarketplaces, record.owner, &MarketplaceRecord::owner) >=
            static_cast<std::ptrdiff_t>(kMarketplaceLimit))
            return fail("PLUGIN_MARKETPLACE_LIMIT", "当前账号最多保存 30 个插件目录");
        s.pluginMarketplaces.push_back(record);
        return {};
    });
    if (!stored) return std::unexpected(stored.error());
    return {};
}

Result<json::Value> plugin_marketplaces_list(const ExtensionState& state, const AccountLookup& account) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto list = account_plugin_marketplaces(state, *owner);
    if (!list) return std::unexpected(list.error());
    json::Array out;
    for (const auto& record : *list) out.push_back(marketplace_listing(record));
    return json::Value(json::Object{{"marketplaces", std::move(out)}});
}

// An id that matches nothing still answers removed. For a built-in only the stored snapshot goes:
// the next listing shows it again in its initial form.
Result<json::Value> plugin_marketplace_remove(ExtensionState& state, const AccountLookup& account, const std::string& id) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto store = mcp_credentials::extension_store_transaction(state, [&](records::ExtensionStore& s) -> Result<void> {
        std::erase_if(s.pluginMarketplaces, [&](const MarketplaceRecord& m) { return m.owner == *owner && m.id == id; });
        return {};
    });
    if (!store) return std::unexpected(store.error());
    return json::Value(json::Object{{"removed", true}});
}

namespace {

// Stores only after the whole snapshot has been read, so a failed refresh leaves the previous
// catalogue in use.
Result<json::Value> read_and_store(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                   MarketplaceRecord record, std::chrono::milliseconds limit) {
    RepositoryReader reader(network, Clock::now() + limit);
    auto snapshot = fetch_marketplace_snapshot(reader, std::move(record));
    if (!snapshot) {
        // The flag takes precedence over the snapshot's own error, which for an expired deadline
        // would only speak of the connection.
        if (reader.timed_out()) return fail("PLUGIN_MARKETPLACE_UNAVAILABLE", "读取插件目录超时，请重试");
        return std::unexpected(snapshot.error());
    }
    if (auto stored = store_plugin_marketplace(state, *snapshot); !stored) return std::unexpected(stored.error());
    return marketplace_listing(*snapshot);
}

}  // namespace

Result<json::Value> plugin_marketplace_add(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                           const AccountLookup& account, const std::string& source,
                                           std::chrono::milliseconds limit) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto parsed = parse_marketplace_source(source, network.github_web_host);
    if (!parsed) return std::unexpected(parsed.error());
    // The repository name stands in as display name until the snapshot supplies the catalogue's.
    auto record = new_marketplace_record(*owner, parsed->repository, parsed->reference, false, parsed->repository);
    auto list = account_plugin_marketplaces(state, *owner);
    if (!list) return std::unexpected(list.error());
    // Adding a marketplace the account already sees, built-ins included, returns it as it is
    // without any download. The id covers the reference too, so the same repository at another
    // reference is a separate marketplace.
    if (auto same = std::ranges::find(*list, record.id, &MarketplaceRecord::id); same != list->end())
        return marketplace_listing(*same);
    return read_and_store(network, state, std::move(record), limit);
}

Result<json::Value> plugin_marketplace_refresh(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                               const AccountLookup& account, const std::string& id,
                                               std::chrono::milliseconds limit) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto list = account_plugin_marketplaces(state, *owner);
    if (!list) return std::unexpected(list.error());
    // The combined list is searched, not just the store, so a built-in can be refreshed before it
    // has ever been saved.
    auto found = std::ranges::find(*list, id, &MarketplaceRecord::id);
    if (found == list->end()) return fail("PLUGIN_MARKETPLACE_NOT_FOUND", "未找到当前账号的插件目录");
    return read_and_store(network, state, *found, limit);
}

// Creates the account folder if needed but not the stage itself, and returns a path that may not
// exist yet. Prepare, discard and install all get their stage path here, so the containment checks
// apply to each of them.
Result<fs::path> marketplace_stage_dir(const ExtensionState& state, const std::string& owner, const std::string& stage_id) {
    // Must come before the id is joined to a path: text such as "../x" is not a valid id and so
    // cannot lead to another folder.
    if (!uuid_text_valid(stage_id)) return fail("PLUGIN_MARKETPLACE_STAGE", "插件预览标识无效");
    const fs::path app = state.file.parent_path();
    if (app.empty()) return fail("PLUGIN_MARKETPLACE_STORAGE", "无法读取本机插件保存位置");
    const fs::path account_folder = app / kStagingRoot / repository_owner_key(owner);
    // Private as the data folder's other folders; one an earlier version left wider is narrowed.
    if (!::tellan::fs::create_private_directories(account_folder))
        return fail("PLUGIN_MARKETPLACE_STORAGE", "无法准备插件预览位置");
    (void)::tellan::fs::narrow_to_private(app / kStagingRoot);
    std::error_code ec;
    // canonical needs an existing path, hence the creation above. Resolving both sides reveals a
    // link in the staging path that leads outside the application folder.
    auto canonical_account = fs::canonical(account_folder, ec);
    if (ec) return fail("PLUGIN_MARKETPLACE_STORAGE", "插件预览位置不可读");
    auto canonical_app = fs::canonical(app, ec);
    if (ec) return fail("PLUGIN_MARKETPLACE_STORAGE", "应用保存位置不可读");
    if (!within(canonical_account, canonical_app))
        return fail("PLUGIN_MARKETPLACE_PATH", "插件预览位置越出了应用保存范围");
    const fs::path stage = account_folder / stage_id;
    // A new stage id has nothing to resolve yet, and the caller creates the folder. The check
    // below concerns existing stages, where a link could point into another account's folder or
    // elsewhere.
    if (!exists_no_follow(stage)) return stage;
    auto canonical_stage = fs::canonical(stage, ec);
    if (ec) return fail("PLUGIN_MARKETPLACE_STORAGE", "插件预览位置不可读");
    canonical_account = fs::canonical(account_folder, ec);
    if (ec) return fail("PLUGIN_MARKETPLACE_STORAGE", "插件预览位置不可读");
    if (!within(canonical_stage, canonical_account)) return fail("PLUGIN_MARKETPLACE_PATH", "插件预览位置不属于当前账号");
    return stage;
}

namespace {

// Checks the stored entry, downloads its files, reads the result as a package and writes
// stage.json last. Once the guard exists, every early return removes the stage folder.
Result<json::Value> prepare(const RepositoryReader& reader, ExtensionState& state, const std::string& owner,
                            const std::string& marketplace_id, const std::string& name) {
    auto list = account_plugin_marketplaces(state, owner);
    if (!list) return std::unexpected(list.error());
    auto market = std::ranges::find(*list, marketplace_id, &MarketplaceRecord::id);
    if (market == list->end()) return fail("PLUGIN_MARKETPLACE_NOT_FOUND", "未找到当前账号的插件目录");
    auto entry = std::ranges::find(market->entries, name, &records::MarketplaceEntry::name);
    if (entry == market->entries.end()) return fail("PLUGIN_MARKETPLACE_NOT_FOUND", "请先刷新目录，再选择插件");
    if (entry->unavailableReason) return fail("PLUGIN_MARKETPLACE_UNSUPPORTED", *entry->unavailableReason);
    if (!market->commit) return fail("PLUGIN_MARKETPLACE_NOT_FOUND", "请先刷新插件目录");
    const std::string& commit = *market->commit;
    // The commit comes from the saved store rather than a fresh reply, so it is checked again
    // before it goes into download addresses.
    if (commit.size() != 40 || !std::ranges::all_of(commit, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return fail("PLUGIN_MARKETPLACE_INVALID", "插件目录的提交版本无效");
    auto source = parse_marketplace_source(market->repository, reader.network().github_web_host);
    if (!source) return std::unexpected(source.error());
    const auto slash = source->repository.find('/');
    const std::string repo_owner = source->repository.substr(0, slash), repo_name = source->repository.substr(slash + 1);
    if (!entry->path) return fail("PLUGIN_MARKETPLACE_PATH", "插件文件夹无效");
    const records::MarketSource stage_source{source->repository, commit, *entry->path, market->displayName};

    // A new random id per call keeps repeated previews of the same plug-in in separate folders.
    auto stage = marketplace_stage_dir(state, owner, random_uuid_v4());
    if (!stage) return std::unexpected(stage.error());
    // Expired stages are cleared on each preparation. The account folder already exists at this
    // point because marketplace_stage_dir has created it.
    remove_expired_stages(stage->parent_path());
    // Set up before the first folder is created, so that a failure in creating the bundle is
    // cleaned up too.
    StageGuard guard(*stage);
    const fs::path bundle = *stage / "bundle";
    if (!::tellan::fs::create_private_directories(bundle)) return fail("PLUGIN_MARKETPLACE_STORAGE", "无法保存插件预览");
    int bundle_fd = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (bundle_fd < 0) return fail("PLUGIN_MARKETPLACE_STORAGE", "无法保存插件预览");
    // Declared after the guard and therefore destroyed before it: the descriptor is closed before
    // the stage folder is removed.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{bundle_fd};

    // Six downloads in flight: the next starts as soon as one has ended; each path is checked
    // before its download starts.
    struct Finished {
        std::mutex lock;
        std::condition_variable ended;
        // Downloads end in any order, so each result carries the index of its file for the path
        // and mode used when writing.
        std::vector<std::pair<std::size_t, Result<std::string>>> results;
    };
    auto finished = std::make_shared<Finished>();
    // A future from std::async waits for its task when destroyed. An early return therefore blocks
    // until running downloads end, which keeps the reader they refer to alive.
    std::vector<std::future<void>> downloads;
    const auto& files = entry->files;
    auto start_download = [&](std::size_t index) -> Result<void> {
        const auto& file = files[index];
        if (auto checked = marketplace_path_check(file.path); !checked) return std::unexpected(checked.error());
        // Git's modes for a regular and an executable file. Others, such as 120000 for a symbolic
        // link or 160000 for a submodule, are refused before any download of that file.
        if (file.mode != "100644" && file.mode != "100755")
            return fail("PLUGIN_MARKETPLACE_PATH", "插件资源不能是目录链接");
        std::vector<std::string> segments{repo_owner, repo_name, commit};
        for (auto& s : path_segments(*entry->path)) segments.push_back(std::move(s));
        for (auto& s : path_segments(file.path)) segments.push_back(std::move(s));
        auto url = repository_url(reader.network().github_raw, segments);
        if (!url) return std::unexpected(url.error());
        // The task takes copies of the address and size and shares ownership of finished, so it
        // does not depend on the locals of this lambda, which are gone when start_download
        // returns.
        downloads.push_back(std::async(std::launch::async, [&reader, finished, index, url = *url, size = file.size] {
            auto bytes = fetch_repository_file(reader, url, size);
            std::lock_guard hold(finished->lock);
            finished->results.emplace_back(index, std::move(bytes));
            finished->ended.notify_one();
        }));
        return {};
    };
    std::uint64_t total = 0;
    std::size_t started = 0;
    // written counts results already taken, so started - written is the number still outstanding.
    // With 8 files, 0 to 5 start at once; after one is taken, 6 - 1 = 5 is below the limit and
    // file 6 starts.
    for (std::size_t written = 0; written < files.size(); ++written) {
        while (started < files.size() && started - written < kParallelDownloads)
            if (auto begun = start_download(started++); !begun) return std::unexpected(begun.error());
        std::unique_lock hold(finished->lock);
        // The condition also covers a download that ended before this wait began, whose
        // notification would otherwise be missed.
        finished->ended.wait(hold, [&] { return !finished->results.empty(); });
        auto [index, bytes] = std::move(finished->results.back());
        finished->results.pop_back();
        // Released before the disk write so that other downloads can hand in their results
        // meanwhile.
        hold.unlock();
        if (!bytes) return std::unexpected(bytes.error());
        total += bytes->size();
        // Adds up the bytes received and stops before writing the file that crosses the limit;
        // exactly 16777216 bytes still pass.
        if (total > 16777216) return fail("PLUGIN_MARKETPLACE_TOO_LARGE", "插件包超过 16 MiB");
        if (!write_under(bundle_fd, files[index].path, *bytes, files[index].mode == "100755"))
            return fail("PLUGIN_MARKETPLACE_STORAGE", "无法保存插件资源");
    }
    // Reads the package back from disk, so the preview describes the files as they were written.
    auto package = plugins::plugin_package_read(bundle, owner);
    if (!package) return std::unexpected(package.error());
    // The name in the downloaded package must still be the one chosen from the catalogue, because
    // stage.json records that name and install compares against it.
    if (package->record.name != entry->name)
        return fail("PLUGIN_MARKETPLACE_CHANGED", "插件名称与目录声明不一致，请检查来源");
    package->record.source = stage_source;
    const records::StageMetadata metadata{owner, entry->name, stage_source};
    // Written after everything else has succeeded. Install refuses a stage whose stage.json is
    // absent, so a half-filled folder cannot be installed.
    int meta_fd = ::open((*stage / "stage.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = meta_fd >= 0 && ::tellan::fs::write_all(meta_fd, json::to_text(metadata));
    // close runs before written is looked at, so the descriptor is also closed after a failed
    // write.
    if (meta_fd < 0 || ::close(meta_fd) != 0 || !written)
        return fail("PLUGIN_MARKETPLACE_STORAGE", "无法保存插件预览信息");
    // From here the stage outlives the call and stays until install, discard or expiry.
    guard.release();
    return json::Value(json::Object{{"stageId", stage->filename().string()}, {"bundle", plugins::plugin_preview_json(*package)}});
}

}  // namespace

// One deadline covers all downloads of the preparation. The timeout message replaces the error
// only when preparation failed.
Result<json::Value> plugin_marketplace_prepare(const extensions::ExtensionNetwork& network, ExtensionState& state,
                                               const AccountLookup& account, const std::string& marketplace_id,
                                               const std::string& name, std::chrono::milliseconds limit) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    RepositoryReader reader(network, Clock::now() + limit);
    auto prepared = prepare(reader, state, *owner, marketplace_id, name);
    if (!prepared && reader.timed_out()) return fail("PLUGIN_MARKETPLACE_UNAVAILABLE", "获取插件资源超时，请重试");
    return prepared;
}

Result<json::Value> plugin_marketplace_discard(const ExtensionState& state, const AccountLookup& account,
                                               const std::string& stage_id) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto stage = marketplace_stage_dir(state, *owner, stage_id);
    if (!stage) return std::unexpected(stage.error());
    // A stage that is already gone counts as discarded, so repeating the call succeeds.
    if (exists_no_follow(*stage)) {
        std::error_code ec;
        fs::remove_all(*stage, ec);
        if (ec) return fail("PLUGIN_MARKETPLACE_STORAGE", "无法清理插件预览");
    }
    return json::Value(json::Object{{"discarded", true}});
}

// Reads the package again from the stage instead of relying on the preview, and hands
// plugin_install the hash the caller expects along with it. The source recorded at preparation is
// reattached, since the bundle read does not supply it here.
Result<json::Value> plugin_marketplace_install(ExtensionState& state, const AccountLookup& account,
                                               const std::string& stage_id, const std::string& expected_sha256,
                                               bool enabled, bool hooks_approved) {
    auto owner = account();
    if (!owner) return std::unexpected(owner.error());
    auto stage = marketplace_stage_dir(state, *owner, stage_id);
    if (!stage) return std::unexpected(stage.error());
    auto text = ::tellan::fs::read_file(*stage / "stage.json");
    if (!text) return fail("PLUGIN_MARKETPLACE_STAGE", "此插件预览已失效，请重新检查");
    auto metadata = json::from_text<records::StageMetadata>(*text);
    if (!metadata) return fail("PLUGIN_MARKETPLACE_STAGE", "插件预览信息不可读");
    // The folder is already chosen by the owner's hash; the owner written inside must agree as
    // well.
    if (metadata->owner != *owner) return fail("PLUGIN_MARKETPLACE_STAGE", "未找到当前账号的插件预览");
    auto package = plugins::plugin_package_read(*stage / "bundle", *owner);
    if (!package) return std::unexpected(package.error());
    // Catches a manifest whose name was altered on disk between preview and installation.
    if (package->record.name != metadata->pluginName)
        return fail("PLUGIN_MARKETPLACE_CHANGED", "插件名称在检查后发生变化");
    package->record.source = metadata->source;
    // Approval is recorded only for a package that has hooks, and it is tied to the expected hash
    // rather than to the plug-in's name. The hooks are switched on only if the plug-in itself is
    // enabled.
    if (hooks_approved && !package->record.hooks.empty()) {
        package->record.hooksReviewedSha256 = expected_sha256;
        package->record.hooksEnabled = enabled;
    }
    auto summary = plugins::plugin_install(state, std::move(*package), expected_sha256, enabled, hooks_approved);
    // A failed installation leaves the stage in place, so the same stage id can be used again.
    if (!summary) return summary;
    std::error_code ec;
    // The plug-in is installed by now, so a failed cleanup is not reported. What remains is
    // removed by a later preparation once it has expired.
    fs::remove_all(*stage, ec);
    return summary;
}

}  // namespace tellan::marketplace

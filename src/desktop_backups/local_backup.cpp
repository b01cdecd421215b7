// The backup procedure: validate the page's state, list the files, copy and verify each into
// a partial folder, write the state and the manifest, flush, and rename the folder into place.
#include "desktop_backups/local_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/text.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::desktop_backups {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kUnreadableFolder = "本机记录目录不可读。";
// This text and kScope go word for word into the manifest.
constexpr std::string_view kCredentials = "references-and-system-protected-client-tls-same-windows-user";
constexpr std::string_view kScope = "native-ledgers-settings-engine-history-ui-and-chat-attachments";
// Block size for both copying and hashing, so memory use stays the same however large a file is.
constexpr std::size_t kHashBlock = 65536;

// Paths relative to the data folder, tried one by one; those that don't exist are skipped. The one
// under codex-runtime is found a second time by the folder walk, and backup_file_list drops the
// double.
constexpr std::string_view kStores[] = {
    "agent-tasks.sqlite",       "agent-ai-schedules.sqlite",   "agent-memory.sqlite",
    "codex-runtime/execution-receipts.sqlite", "ai-channels/channels.sqlite", "agent-tasks/tasks.sqlite",
};
// Matched by exact name and only directly in the data folder.
constexpr std::string_view kSettingsFiles[] = {"agent-services.json", "desktop-settings.json", "agent-extensions.json",
                                               "network-settings.json"};
// Walked with all their subfolders. The name here is also the `top` that file_included judges a
// file by.
constexpr std::string_view kDataFolders[] = {"codex-runtime",    "data-inputs", "sql-inputs",      "online-inputs",
                                             "chat-attachments", "chat-images", "plugin-packages", "plugin-data"};

// Returns the bare unexpected value, so the same call fits functions with any Result type.
std::unexpected<CommandError> failure(std::string_view message) { return std::unexpected(backup_error(message)); }

// Owns one descriptor and closes it at the end of the scope, on early returns too. Copying is
// deleted because two owners would close the same number twice. A failed open may be passed in: -1
// tests false and is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Takes what follows the last dot, without folding case: "a.tar.gz" gives "gz", "X.JSON" gives
// "JSON", and a name without a dot gives an empty string.
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Compares whole path parts, so /data/app2 is not inside /data/app as it would be with a plain
// text prefix. The root counts as inside itself. Both paths must be canonical, since ".." and
// links are not resolved here.
bool inside(const stdfs::path& path, const stdfs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// Path parts with "/" and "\" both separating.
std::vector<std::string> parts_of(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '/' || c == '\\') {
            // Empty parts are dropped, so "a//b\c" gives a, b, c. The clear that follows is needed
            // because a moved-from string has no promised content.
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// `top` is the first part of the path below the data folder. The first matching rule accepts the
// file; the last one holds for all folders, so a .pem is taken wherever the walk meets it.
bool file_included(const std::string& top, const std::string& name) {
    const std::string e = extension_of(name);
    if (top == "chat-attachments" && (e == "transcript" || e == "attachment" || e == "json" || e == "text")) return true;
    if (top == "chat-images" && (e == "json" || e == "image" || e == "preview")) return true;
    if ((top == "data-inputs" || top == "sql-inputs") && e == "client-tls") return true;
    if (top == "plugin-packages" || top == "plugin-data") return true;
    // "logs_1.sqlite" stays out while "state.sqlite" goes in. A "state.sqlite-wal" has another
    // extension and doesn't match; its committed content comes in through copy_store.
    return e == "jsonl" || (e == "sqlite" && !name.starts_with("logs_")) || name == "connections.json" ||
           name == "tellan-threads.json" || e == "pem";
}

// Appends to `list` and calls itself for subfolders, always with the same data_dir, so `top` and
// the outer bound stay the same at every depth. After a failure the list may be half filled and
// must not be used.
Result<void> collect_backup_files(const stdfs::path& data_dir, const stdfs::path& folder, std::vector<stdfs::path>& list) {
    std::error_code ec;
    // A data folder that doesn't exist simply adds nothing; not every installation has them all.
    if (!stdfs::is_directory(folder, ec) || ec) return {};
    const auto root = stdfs::canonical(data_dir, ec);
    if (ec) return failure(kUnreadableFolder);
    stdfs::directory_iterator it(folder, ec);
    if (ec) return failure(kUnreadableFolder);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return failure(kUnreadableFolder);
        const auto& entry = it->path();
        // Looks at the entry itself and not at a link's target. Skipping links keeps the walk from
        // going round in circles or out of the data folder.
        auto status = stdfs::symlink_status(entry, ec);
        if (ec) return failure(kUnreadableFolder);
        if (stdfs::is_symlink(status)) continue;
        const auto resolved = stdfs::canonical(entry, ec);
        if (ec) return failure(kUnreadableFolder);
        // Entries that are links are gone by now, but the folder being walked may itself be one:
        // if sql-inputs links elsewhere, is_directory follows it and its entries resolve outside
        // the root. That stops the whole backup instead of leaving the files out unnoticed.
        if (!inside(resolved, root)) return failure("本机记录目录越出了应用范围。");
        const std::string name = entry.filename().string();
        const auto relative = entry.lexically_relative(data_dir);
        // Taken from the unresolved path, because entries are built from data_dir as it was given.
        // For data_dir/sql-inputs/x/a.pem it is "sql-inputs".
        const std::string top = relative.begin() == relative.end() ? std::string() : relative.begin()->string();
        if (stdfs::is_directory(status)) {
            // Skipped by name at any depth, inside the plugin folders as well.
            if (name == "tmp" || name == ".git" || name == "cache" || name == ".cache" || name == "node_modules") continue;
            // Inside plugin-packages, folders with these names are part of the content and are
            // kept; codex-runtime/skills, for one, is left out.
            if (top != "plugin-packages" && (name == "plugins" || name == "skills")) continue;
            if (auto walked = collect_backup_files(data_dir, entry, list); !walked) return walked;
        } else if (stdfs::is_regular_file(status) && file_included(top, name)) {
            list.push_back(entry);
        }
    }
    return {};
}

// Copies bytes and syncs the result. A failure can leave a partly written target behind, which
// goes when the caller removes the partial folder.
Result<void> copy_plain_file(const stdfs::path& from, const stdfs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    // O_EXCL refuses a target that already exists, so a record can't be written over, and 0600
    // keeps the copy private from the start.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!in || !out) return failure("本机设置备份失败。");
    std::string buffer(kHashBlock, '\0');
    while (true) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A signal can interrupt the read before any data arrives; that is no error, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("本机设置备份失败。");
        if (n == 0) break;
        if (!fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return failure("本机设置备份失败。");
    }
    // Brings late write errors to light here and puts the data on disk before the folder is
    // renamed.
    if (::fsync(out.get()) != 0) return failure("本机设置备份失败。");
    return {};
}

// VACUUM INTO from a read-only connection, then quick_check on the copy.
Result<void> copy_store(const stdfs::path& from, const stdfs::path& to) {
    // Used for the source and for the check of the copy. Without `create`, a missing file is an
    // error and not a new empty database. The timeout waits up to five seconds for another
    // connection's lock.
    sqlite::OpenOptions source_options;
    source_options.create = false;
    source_options.read_only = true;
    source_options.uri = false;
    source_options.busy_timeout_ms = 5000;
    auto source = sqlite::Database::open(from, source_options);
    if (!source) return failure("本机账本备份失败。");
    // SQLite writes the copy from a single read transaction, so it is consistent and includes
    // committed pages still in the write-ahead log, which a byte copy of the main file would miss.
    // The target must not hold data already. Binding the path spares any quoting.
    auto vacuum = source->prepare("VACUUM INTO ?1");
    if (!vacuum || !vacuum->bind(1, to.string()).run()) return failure("本机账本备份失败。");
    {
        // The inner block closes this connection before the mode is changed and the file synced.
        auto copy = sqlite::Database::open(to, source_options);
        if (!copy) return failure("本机账本备份校验失败。");
        auto check = copy->prepare("PRAGMA quick_check");
        if (!check) return failure("本机账本备份校验失败。");
        auto row = check->step();
        // A sound database gives a single row "ok", and a damaged one gives rows that describe the
        // damage, so the first row decides.
        if (!row || !*row || check->column_type(0) != sqlite::ColumnType::text || check->column_text(0) != "ok")
            return failure("本机账本备份校验失败。");
    }
    // SQLite created the file with its own default mode, so it is narrowed to the owner
    // afterwards.
    if (::chmod(to.c_str(), 0600) != 0 || !fs::sync_path(to)) return failure("本机账本备份失败。");
    return {};
}

// UTC time comes first, so names sort by creation time, and eight random characters separate two
// backups made in the same second.
std::string backup_name() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as "202503".
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                       utc.tm_min, utc.tm_sec, random_uuid_v4().substr(0, 8));
}

// Needs partial/records to exist and leaves cleaning up after a failure to the caller. The
// manifest comes after the records and the page's state, because it lists their sizes and digests.
Result<json::Value> write_backup_folder(const std::vector<stdfs::path>& list, const stdfs::path& partial,
                                        const stdfs::path& data_dir, const json::Value& ui_state,
                                        std::string_view version, const stdfs::path& final_folder) {
    json::Array records;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& source = list[i];
        const bool store = extension_of(source.filename().string()) == "sqlite";
        const std::string kind = store ? "sqlite" : "record";
        // Entry 7, if a database, becomes records/00007.sqlite. Numbered names can't clash and
        // carry nothing of the original name, so only the manifest links a record to its path.
        const std::string file = fmt::format("records/{:05}.{}", i, kind);
        const auto destination = partial / file;
        auto copied = store ? copy_store(source, destination) : copy_plain_file(source, destination);
        if (!copied) return std::unexpected(copied.error());
        std::error_code ec;
        // Size and digest are taken from the copy: the source may change meanwhile, and a vacuumed
        // database differs from it byte for byte anyway.
        const auto bytes = stdfs::file_size(destination, ec);
        if (ec) return failure("本机备份校验失败。");
        const auto relative = source.lexically_relative(data_dir);
        // Keeps the manifest from naming a path outside the data folder.
        if (relative.empty() || *relative.begin() == "..") return failure("本机记录路径无效。");
        // File names here may be any bytes, but JSON text has to be UTF-8.
        std::string path = text::replace_invalid_utf8(relative.generic_string());
        std::ranges::replace(path, '\\', '/');
        auto digest = file_sha256_hex(destination);
        if (!digest) return std::unexpected(digest.error());
        records.push_back(json::object({{"bytes", json::Value(static_cast<std::uint64_t>(bytes))},
                                        {"file", json::Value(file)},
                                        {"kind", json::Value(kind)},
                                        {"path", json::Value(path)},
                                        {"sha256", json::Value(*digest)}}));
        total += bytes;
    }
    const auto ui_file = partial / "ui-state.json";
    Fd ui(::open(ui_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!ui || !fs::write_all(ui.get(), json::to_text(ui_state)) || ::fsync(ui.get()) != 0)
        return failure("会话备份失败。");
    std::error_code ec;
    const auto ui_bytes = stdfs::file_size(ui_file, ec);
    if (ec) return failure("会话备份校验失败。");
    auto ui_digest = file_sha256_hex(ui_file);
    if (!ui_digest) return std::unexpected(ui_digest.error());
    // The total covers the records and the page's state but not the manifest, and `count` covers
    // the records alone.
    total += ui_bytes;

    // Read before the array is moved into the manifest below, after which its size no longer tells
    // anything.
    const std::size_t count = records.size();
    const json::Value manifest = json::object({
        {"chatAttachmentsIncluded", json::Value(true)},
        {"createdAt", json::Value(format_rfc3339(UtcTime::now(), UtcOffset::plus_zero))},
        {"credentials", json::Value(kCredentials)},
        {"fromVersion", json::Value(version)},
        {"records", json::Value(std::move(records))},
        {"schemaVersion", json::Value(std::uint64_t{1})},
        {"scope", json::Value(kScope)},
        {"uiState", json::object({{"bytes", json::Value(static_cast<std::uint64_t>(ui_bytes))},
                                  {"file", json::Value("ui-state.json")},
                                  {"sha256", json::Value(*ui_digest)}})},
        {"workspaceFilesIncluded", json::Value(false)},
    });
    {
        // The block closes the file before the folder is renamed.
        Fd out(::open((partial / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out || !fs::write_all(out.get(), json::to_pretty(manifest)) || ::fsync(out.get()) != 0)
            return failure("本机备份清单保存失败。");
    }
    // Everything is on disk before the folder takes its final name.
    if (!fs::sync_path(partial / "records") || !fs::sync_path(partial) ||
        ::rename(partial.c_str(), final_folder.c_str()) != 0 || !fs::sync_path(final_folder.parent_path()))
        return failure("本机备份保存失败。");
    return json::object({{"bytes", json::Value(total)},
                         {"includesConversations", json::Value(true)},
                         {"path", json::Value(final_folder.string())},
                         {"records", json::Value(static_cast<std::uint64_t>(count))},
                         {"verified", json::Value(true)}});
}

}  // namespace

// Failures made here share one code, so only the message tells them apart.
CommandError backup_error(std::string_view message) { return CommandError(std::string(kBackupCode), std::string(message)); }

// Accepts an object such as {"schemaVersion":1,"entries":[["tellan.x","text"]]}; an empty entries
// array passes too. Nothing is read or written on disk.
Result<void> validate_ui_state(const json::Value& ui_state) {
    const json::Value* entries = ui_state.find("entries");
    if (!entries || !entries->is_array()) return failure("会话备份格式不可读。");
    const json::Value* schema = ui_state.find("schemaVersion");
    // The number may be held as signed or unsigned depending on how the value was made, so both
    // are accepted. A string "1" is not.
    const bool schema_one = schema && ((schema->kind() == json::Kind::unsigned_integer && schema->as_u64() == 1) ||
                                       (schema->kind() == json::Kind::signed_integer && schema->as_i64() == 1));
    if (!schema_one || entries->as_array().size() > kMaxUiEntries) return failure("会话备份格式不可读或过大。");
    // The same serialisation is written to ui-state.json later, so this limits the size of that
    // file.
    if (json::to_text(ui_state).size() > kMaxUiStateBytes) return failure("会话备份格式不可读或过大。");
    for (const auto& entry : entries->as_array()) {
        if (!entry.is_array() || entry.as_array().size() != 2) return failure("会话备份格式不可读。");
        const auto& key = entry.as_array()[0];
        const auto& value = entry.as_array()[1];
        // is_string is tested first, so the text is read only from a value that has one. One bad
        // entry refuses the whole state.
        if (!key.is_string() || key.as_string().size() > kMaxUiKeyBytes || !key.as_string().starts_with("tellan") ||
            !value.is_string())
            return failure("会话备份包含无效记录。");
    }
    return {};
}

// Gathers from three sources: the fixed stores, loose JSON files in the data folder, and the
// walked folders. Sorting then gives an order that doesn't depend on how the disk lists its
// entries, and that order sets the record numbers.
Result<std::vector<stdfs::path>> backup_file_list(const stdfs::path& data_dir) {
    std::vector<stdfs::path> list;
    std::error_code ec;
    for (auto store : kStores) {
        const auto path = data_dir / store;
        if (stdfs::is_regular_file(path, ec)) list.push_back(path);
    }
    // Unlike a missing data folder below it, an unreadable data_dir itself is an error.
    stdfs::directory_iterator it(data_dir, ec);
    if (ec) return failure(kUnreadableFolder);
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return failure(kUnreadableFolder);
        auto status = it->symlink_status(ec);
        if (ec) return failure(kUnreadableFolder);
        // Subfolders are reached only through kDataFolders, so one that isn't listed there never
        // gets in.
        if (stdfs::is_symlink(status) || stdfs::is_directory(status)) continue;
        const std::string name = it->path().filename().string();
        if ((name.starts_with("workspace-") && name.ends_with(".json")) || std::ranges::find(kSettingsFiles, name) != std::end(kSettingsFiles))
            list.push_back(it->path());
    }
    for (auto folder : kDataFolders)
        if (auto walked = collect_backup_files(data_dir, data_dir / folder, list); !walked) return std::unexpected(walked.error());
    // Compares part by part, which keeps a folder's files together: "a/b" comes before "a-b",
    // since "a" is less than "a-b". As plain text the order would be reversed, because "-" sorts
    // before "/".
    auto key = [&](const stdfs::path& p) { return parts_of(p.lexically_relative(data_dir).string()); };
    std::ranges::stable_sort(list, [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // Removes only neighbours that are equal, so it depends on the sort just before it.
    auto same = std::ranges::unique(list, [&](const auto& a, const auto& b) { return key(a) == key(b); });
    list.erase(same.begin(), same.end());
    return list;
}

// The page's state and the file list are settled before any folder is made, so a refusal at that
// stage leaves nothing on disk.
Result<json::Value> create_local_backup(const stdfs::path& data_dir, std::string_view version, const json::Value& ui_state) {
    if (auto valid = validate_ui_state(ui_state); !valid) return std::unexpected(valid.error());
    auto list = backup_file_list(data_dir);
    if (!list) return std::unexpected(list.error());
    const std::string name = backup_name();
    // Not one of the kDataFolders, so earlier backups are not copied into new ones.
    const auto backups = data_dir / "upgrade-backups";
    // Sits beside the final folder, so the rename stays within one directory. The leading dot and
    // the suffix mark a folder that isn't finished.
    const auto partial = backups / ("." + name + ".partial");
    if (!fs::create_private_directories(partial / "records")) return failure("无法创建本机备份。");
    auto written = write_backup_folder(*list, partial, data_dir, ui_state, version, backups / name);
    if (!written) {
        // Errors of the cleanup are dropped on purpose, so that the caller gets the one that made
        // the backup fail.
        std::error_code ec;
        stdfs::remove_all(partial, ec);
    }
    return written;
}

// Reads block by block until read returns 0. An empty file is no error and gives the digest of
// empty input.
Result<std::string> file_sha256_hex(const stdfs::path& file) {
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return failure("本机备份文件不可读。");
    Sha256 hash;
    std::string buffer(kHashBlock, '\0');
    while (true) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("本机备份文件不可读。");
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return hash.hex();
}

}  // namespace tellan::desktop_backups

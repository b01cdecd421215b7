/*
 * Turns account and conversation keys into folders, finds the engine thread recorded for a
 * conversation, and copies that thread for a branch. Folder names are SHA-256 digests of the keys,
 * so one key leads to the same place each time without a table. `thread_lookup` reads an index,
 * checks the id and settles on a history file that lies inside the home; the record it returns is
 * what a fork starts from. A fork copies the databases first and the history file second, because
 * the copied databases are then pointed at the new file. If either step fails, `fork_thread_copy`
 * removes what it added.
 */
#include "codex_runtime/threads.hpp"

#include <algorithm>
#include <vector>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::codex_runtime {
namespace {

namespace stdfs = std::filesystem;

// A file that is missing, unparsable or not an object gives the same empty result, which callers
// treat as having no index.
std::optional<json::Value> read_index(const stdfs::path& folder) {
    auto text = fs::read_file(folder / "tellan-threads.json");
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// A state database of Codex's SQLite home: a file of its own, not a link (its log database is
// one, into memory) and not a log.
bool is_state_database(const stdfs::directory_entry& entry) {
    // `symlink_status` looks at the entry itself, so a link to a regular file is refused. By
    // extension, "x.sqlite" passes while "x.sqlite-wal" does not.
    std::error_code ec;
    const auto name = entry.path().filename().string();
    return stdfs::is_regular_file(entry.symlink_status(ec)) && entry.path().extension() == ".sqlite" &&
           !name.starts_with("logs_");
}

}  // namespace

json::Value ThreadRecord::to_value() const {
    // `path` is written as null when unknown, so the member is present either way.
    return json::object({{"id", id}, {"path", path ? json::Value(path->string()) : json::Value()}});
}

stdfs::path account_home(const stdfs::path& root, const std::string& user_id) {
    // Hashing makes one plain folder name out of any user id, even one containing a slash.
    return root / ("account-" + sha256_hex(user_id));
}

stdfs::path conversation_home(const stdfs::path& home, const std::string& key) {
    return home / ("conversation-" + sha256_hex(key).substr(0, 16));
}

stdfs::path sqlite_home(const stdfs::path& root, const std::string& conversation_key) {
    // The first 32 hex digits keep 128 bits of the digest. With a key such as
    // "user-1:<conversation>", two accounts get separate folders for the same conversation.
    return root / "db" / sha256_hex(conversation_key).substr(0, 32);
}

// Depth-first search for a `.jsonl` file whose name contains `id`; the first hit in directory
// order wins. A subfolder that cannot be read yields nothing, and the search goes on with its
// siblings.
std::optional<stdfs::path> find_rollout_file(const stdfs::path& folder, const std::string& id) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto& entry = *it;
        // Following links could lead out of `folder` or round in a circle.
        if (entry.is_symlink(ec)) continue;
        if (entry.is_directory(ec)) {
            if (auto hit = find_rollout_file(entry.path(), id)) return hit;
        } else if (entry.path().extension() == ".jsonl" && entry.path().filename().string().find(id) != std::string::npos) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Accepts a path only if it names a regular file inside `home`, and returns its resolved form. The
// name is tested first because that needs no disk access.
std::optional<stdfs::path> validate_rollout_path(const stdfs::path& home, const stdfs::path& candidate,
                                                 const std::string& id) {
    if (candidate.extension() != ".jsonl" || candidate.filename().string().find(id) == std::string::npos)
        return std::nullopt;
    std::error_code ec;
    const auto root = stdfs::canonical(home, ec);
    if (ec) return std::nullopt;
    const auto file = stdfs::canonical(candidate, ec);
    if (ec || !stdfs::is_regular_file(file, ec)) return std::nullopt;
    // Both sides are canonical by now, so links and ".." are already resolved. For root /a/home,
    // the file /a/home2/x.jsonl gives "../home2/x.jsonl" and is refused, where a plain prefix
    // comparison would accept it.
    const auto relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return file;
}

std::optional<ThreadRecord> thread_lookup(const stdfs::path& home, const std::string& key) {
    // The conversation's own folder is asked before the shared home. The first index holding the
    // key decides: if its entry is malformed the lookup ends there, without trying the other.
    for (const auto& candidate : {conversation_home(home, key), home}) {
        auto index = read_index(candidate);
        if (!index) continue;
        const json::Value* entry = index->find(key);
        if (!entry) continue;
        std::string id;
        // An entry is either the bare id as a string or an object with `id` and an optional
        // `path`.
        if (entry->is_string()) id = entry->as_string();
        else if (const json::Value* member = entry->is_object() ? entry->find("id") : nullptr; member && member->is_string())
            id = member->as_string();
        else return std::nullopt;
        // The id is later matched as a substring of file names, where an empty one would fit every
        // `.jsonl` file.
        if (!uuid_text_valid(id)) return std::nullopt;
        ThreadRecord record{id, std::nullopt};
        if (const json::Value* path = entry->is_object() ? entry->find("path") : nullptr; path && path->is_string())
            record.path = validate_rollout_path(home, path->as_string(), id);
        // Without a usable stored path, the sessions beside the index are searched. If that fails
        // too, the record is still returned with its id alone, and `fork_thread_copy` refuses such
        // a record.
        if (!record.path)
            if (auto hit = find_rollout_file(candidate / "sessions", id)) record.path = validate_rollout_path(home, *hit, id);
        return record;
    }
    return std::nullopt;
}

bool thread_indexed(const stdfs::path& runtime_home, const std::string& key) {
    auto index = read_index(runtime_home);
    return index && index->find(key) != nullptr;
}

// A source folder that does not exist counts as success, with nothing copied and `target` not
// created.
Result<void> fork_state_databases(const stdfs::path& source, const stdfs::path& target) {
    std::error_code ec;
    if (!stdfs::is_directory(source, ec)) return {};
    if (!fs::create_private_directories(target)) return fail("CODEX_STORAGE_ERROR", "无法创建会话分支记录目录");
    stdfs::directory_iterator it(source, ec), end;
    if (ec) return fail("CODEX_STORAGE_ERROR", "无法读取原会话索引");
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_state_database(*it)) continue;
        const auto copy = target / it->path().filename();
        if (stdfs::exists(copy, ec)) return fail("CODEX_FORK_CONFLICT", "目标分支已包含引擎记录，请创建新分支");
        sqlite::OpenOptions options;
        options.create = false;
        options.read_only = true;
        auto db = sqlite::Database::open(it->path(), options);
        if (!db) return fail("CODEX_STORAGE_ERROR", "无法读取原会话索引");
        // `VACUUM INTO` writes a consistent snapshot, including committed changes still in the
        // write-ahead log, which copying the main file alone could miss.
        auto vacuum = db->prepare("VACUUM INTO ?1");
        if (!vacuum || !vacuum->bind(1, copy.string()).run()) return fail("CODEX_STORAGE_ERROR", "无法保存原会话的完整索引");
    }
    return {};
}

// Expects `target_db` to exist already, holding the copied databases. The copy keeps its file
// name, so the thread id in it still matches.
Result<ThreadRecord> fork_rollout_copy(const ThreadRecord& source, const stdfs::path& target_home,
                                       const stdfs::path& target_db) {
    std::error_code ec;
    if (!source.path || !stdfs::is_regular_file(*source.path, ec))
        return fail("CODEX_THREAD_NOT_FOUND", "原会话的历史文件已无法读取");
    const auto sessions = target_home / "sessions";
    if (!fs::create_private_directories(sessions)) return fail("CODEX_STORAGE_ERROR", "无法创建分支历史目录");
    if (!source.path->has_filename()) return fail("CODEX_STORAGE_ERROR", "原会话历史文件名无效");
    const auto copy = sessions / source.path->filename();
    if (stdfs::exists(copy, ec)) return fail("CODEX_FORK_CONFLICT", "目标分支已包含历史文件，请创建新分支");
    if (!stdfs::copy_file(*source.path, copy, ec) || ec) return fail("CODEX_STORAGE_ERROR", "无法保存原会话的历史副本");
    const auto canonical = stdfs::canonical(copy, ec);
    if (ec) return fail("CODEX_STORAGE_ERROR", "无法定位分支历史副本");
    stdfs::directory_iterator it(target_db, ec), end;
    if (ec) return fail("CODEX_STORAGE_ERROR", "无法读取分支索引");
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_state_database(*it)) continue;
        sqlite::OpenOptions options;
        options.create = false;
        auto db = sqlite::Database::open(it->path(), options);
        if (!db) return fail("CODEX_STORAGE_ERROR", "无法打开分支索引");
        auto exists = db->prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='threads')");
        // `EXISTS` yields one row holding 0 or 1, so a missing row is an error, while 0 means a
        // database without a `threads` table, which is skipped.
        auto has = exists ? exists->step() : sqlite::Expected<bool>(std::unexpected(sqlite::Error{}));
        if (!has || !*has) return fail("CODEX_STORAGE_ERROR", "无法检查分支索引");
        if (exists->column_int64(0) == 0) continue;
        auto update = db->prepare("UPDATE threads SET rollout_path=?1 WHERE id=?2");
        if (!update || !update->bind(1, canonical.string()).bind(2, source.id).run())
            return fail("CODEX_STORAGE_ERROR", "无法关联分支历史副本");
    }
    return ThreadRecord{source.id, canonical};
}

Result<ThreadRecord> fork_thread_copy(const std::optional<ThreadRecord>& source, const stdfs::path& source_db,
                                      const stdfs::path& target_home, const stdfs::path& target_db) {
    if (!source) return fail("CODEX_THREAD_NOT_FOUND", "原会话还没有可分支的引擎记录");
    std::error_code ec;
    if (!source->path || !stdfs::is_regular_file(*source->path, ec))
        return fail("CODEX_THREAD_NOT_FOUND", "原会话的历史文件已无法读取");
    // What the target already holds must be noted before anything is copied, or `undo` could not
    // tell old files from new.
    const bool db_existed = stdfs::exists(target_db, ec);
    const bool sessions_existed = stdfs::exists(target_home / "sessions", ec);
    const auto rollout_copy = target_home / "sessions" / source->path->filename();
    const bool rollout_existed = stdfs::exists(rollout_copy, ec);
    std::vector<stdfs::path> before;
    if (db_existed)
        for (const auto& entry : stdfs::directory_iterator(target_db, ec)) before.push_back(entry.path());
    // Removes only what this fork added: if `target_db` held a.sqlite and the fork wrote b.sqlite,
    // only b.sqlite goes. Failures to remove are ignored so that the caller gets the original
    // error.
    auto undo = [&] {
        std::error_code ignored;
        if (!db_existed) stdfs::remove_all(target_db, ignored);
        else
            for (const auto& entry : stdfs::directory_iterator(target_db, ignored))
                if (std::find(before.begin(), before.end(), entry.path()) == before.end()) stdfs::remove(entry.path(), ignored);
        if (!sessions_existed) stdfs::remove_all(target_home / "sessions", ignored);
        else if (!rollout_existed) stdfs::remove(rollout_copy, ignored);
    };
    if (auto copied = fork_state_databases(source_db, target_db); !copied) {
        undo();
        return std::unexpected(copied.error());
    }
    // When the source had no databases, the folder has not been created yet, and
    // `fork_rollout_copy` fails if it cannot list it.
    if (!fs::create_private_directories(target_db)) {
        undo();
        return fail("CODEX_STORAGE_ERROR", "无法创建分支索引目录");
    }
    auto record = fork_rollout_copy(*source, target_home, target_db);
    if (!record) undo();
    return record;
}

}  // namespace tellan::codex_runtime

/*
 * Works out whose memories an operation may see and reads them from one SQLite table. A caller
 * first builds a context from the signed-in account and the conversation's folder, then opens the
 * database it names, then loads rows by its owner and key. A failed step returns an error result,
 * so later steps never run on half a context. Nothing is kept between calls; the text helpers
 * below depend only on their arguments.
 */
#include "agent_memory/memory_store.hpp"

#include <unicode/ustring.h>

#include <system_error>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::agent_memory {
namespace fs = std::filesystem;

namespace {

// An empty workspace marks an account entry. The key covers owner and id together, so an id is
// unique only within its owner. Both statements tolerate existing objects, because they run on
// every open.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS agent_memory(owner TEXT NOT NULL,id TEXT NOT NULL,workspace TEXT NOT NULL,"
    "title TEXT NOT NULL,content TEXT NOT NULL,enabled INTEGER NOT NULL,revision INTEGER NOT NULL,"
    "created_at TEXT NOT NULL,updated_at TEXT NOT NULL,PRIMARY KEY(owner,id));"
    "CREATE INDEX IF NOT EXISTS agent_memory_scope ON agent_memory(owner,workspace,updated_at);";

}  // namespace

CommandError memory_storage_error() { return CommandError("MEMORY_STORAGE", "无法读写偏好与记忆"); }
CommandError memory_invalid(std::string_view message) { return CommandError("MEMORY_INVALID", std::string(message)); }

Result<std::string> workspace_key(const fs::path& folder) {
    std::error_code ec;
    // Resolves symbolic links as well, so a folder and a link to it give the same key. A missing
    // folder already fails here.
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return fail("WORKSPACE_INVALID", "当前工作区无法访问");
    if (!fs::is_directory(canonical, ec)) return fail("WORKSPACE_INVALID", "当前工作区不是文件夹");
    return app::path_text(canonical);
}

Result<MemoryStoreContext> memory_store_context(const app::ManagedState& state, std::string_view conversation_id) {
    // The account is checked first, so a signed-out user gets that error even when the workspace
    // is broken too.
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    const auto& app_state = state.get<app::AppState>();
    auto settings = app::load_workspace_settings(app_state, state, conversation_id);
    if (!settings) return std::unexpected(settings.error());
    auto key = workspace_key(fs::path(settings->directory));
    if (!key) return std::unexpected(key.error());
    return MemoryStoreContext{app_state.data_dir / kStoreFile, std::move(*owner), std::move(*key)};
}

Result<sqlite::Database> open_memory_store(const fs::path& database) {
    // The entries are the account's own words: the file is the user's alone, as every store is.
    auto db = sqlite::Database::open(database, {.private_file = true});
    // Another connection switching a new file to WAL at the same time is waited for.
    if (!db || !sqlite::enable_wal(*db) || !db->exec(kSchema)) return std::unexpected(memory_storage_error());
    return std::move(*db);
}

Result<std::vector<records::MemoryEntry>> load_memory_rows(sqlite::Database& db, const std::string& owner,
                                                           const std::string& workspace_key) {
    // The CASE puts workspace rows (0) before account rows (1). Times compare as text, which
    // follows time order within one offset: '+' sorts before '.', so 00:00:00+00:00 is older than
    // 00:00:00.500+00:00.
    auto st = db.prepare(
        "SELECT id,workspace,title,content,enabled,revision,created_at,updated_at FROM agent_memory WHERE owner=?1 AND "
        "(workspace='' OR workspace=?2) ORDER BY CASE WHEN workspace='' THEN 1 ELSE 0 END,updated_at DESC,id");
    if (!st) return std::unexpected(memory_storage_error());
    st->bind(1, owner).bind(2, workspace_key);
    std::vector<records::MemoryEntry> out;
    while (true) {
        auto row = st->step();
        // A step has three outcomes: an error, a row, or the end. An error drops the rows read so
        // far rather than returning a partial list.
        if (!row) return std::unexpected(memory_storage_error());
        if (!*row) break;
        // The scope is derived from the workspace column, and the path itself stays out of the
        // entry.
        out.push_back({st->column_text(0), st->column_text(1).empty() ? "account" : "workspace", st->column_text(2),
                       st->column_text(3), st->column_int64(4) != 0, static_cast<std::uint64_t>(st->column_int64(5)),
                       st->column_text(6), st->column_text(7)});
    }
    return out;
}

std::string memory_time_text(UtcTime t) { return format_rfc3339(t, UtcOffset::plus_zero); }

std::string unicode_lower(std::string_view text) {
    // ICU refuses ill-formed UTF-8, so bad bytes are replaced before the conversion.
    const std::string valid = text::replace_invalid_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_len = 0;
    u_strFromUTF8(nullptr, 0, &wide_len, valid.data(), static_cast<int32_t>(valid.size()), &status);
    std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
    // Each conversion runs twice, first to measure and then to fill. Measuring leaves a
    // buffer-overflow status, and ICU functions do nothing when handed a failed status, so it is
    // reset before every next call.
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), wide_len, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
    status = U_ZERO_ERROR;
    // Lower-casing can change the length, hence its own measuring call. The empty locale selects
    // root rules, so the result does not vary with the system language.
    const int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &status);
    std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), lower_len, wide.data(), wide_len, "", &status);
    status = U_ZERO_ERROR;
    int32_t out_len = 0;
    u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
    std::string out(static_cast<std::size_t>(out_len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &status);
    return out;
}

Result<std::string> write_memory_entry_text(const records::MemoryEntry& entry) {
    if (!text::valid_utf8(entry.title) || !text::valid_utf8(entry.content)) return std::unexpected(memory_invalid("记忆内容无效"));
    return json::to_text(entry);
}

}  // namespace tellan::agent_memory

// The planning_output_requirements table and its command.
#include "planning_requirements/planning_requirements.hpp"

#include <algorithm>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/kept_database.hpp"
#include "tellan/core/crs.hpp"

namespace tellan::planning_requirements {
namespace {

// The primary key allows one row per owner and conversation, and the upsert in
// planning_requirements_save names the same pair in its ON CONFLICT, so the two must change
// together.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS planning_output_requirements(owner TEXT NOT NULL,conversation TEXT NOT NULL,revision "
    "TEXT NOT NULL,body TEXT NOT NULL,PRIMARY KEY(owner,conversation))";

// Storage failures while saving all become this one error, so the text SQLite gave does not reach
// the caller.
CommandError unavailable() { return CommandError("PLANNING_STATE_UNAVAILABLE", std::string(kPlanningStateUnavailable)); }

// The view of a readable ledger that holds nothing for the conversation. Its available: true sets
// it apart from the {available: false} that planning_requirements_for_turn gives when reading
// fails.
json::Value empty_view() {
    return json::object({{"available", true}, {"conditions", json::Value()}, {"revision", json::Value()}});
}

Result<json::Value> planning_output_requirements_set(app::CommandContext& ctx, std::string accountId,
                                                     std::string conversationId,
                                                     std::optional<records::Conditions> conditions) {
    try {
        auto owner = app::signed_in_user_id(ctx.state);
        if (!owner) return std::unexpected(owner.error());
        // The caller names the account it believes is signed in. A switch since then is refused
        // before the ledger is opened.
        if (*owner != accountId)
            return std::unexpected(CommandError("ACCOUNT_CHANGED", "账号已切换，未把原规划条件写入其他账号"));
        const auto& app_state = ctx.state.get<app::AppState>();
        // The settings themselves are not used: the load only has to succeed, so a conversation
        // without loadable settings stores nothing.
        if (auto settings = app::load_workspace_settings(app_state, ctx.state, conversationId); !settings)
            return std::unexpected(settings.error());
        sqlite::OpenOptions options;
        options.busy_timeout_ms = 5000;
        auto db = sqlite::Database::open(app_state.ledger_path, options);
        if (!db) return std::unexpected(unavailable());
        return planning_requirements_save(*db, *owner, conversationId, conditions);
    } catch (...) {
        return std::unexpected(unavailable());
    }
}

}  // namespace

// Looks in sqlite_master first, because preparing a SELECT on a missing table is an error in
// SQLite, while a ledger that was never saved to must give the empty view. The read creates
// nothing, so it also works on a read-only connection.
sqlite::Expected<json::Value> planning_requirements_read(sqlite::Database& db, const std::string& owner,
                                                         const std::string& conversation) {
    auto exists = db.cached(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='planning_output_requirements')");
    if (!exists) return std::unexpected(exists.error());
    auto found = exists->step();
    if (!found) return std::unexpected(found.error());
    if (!*found || exists->column_int64(0) == 0) return empty_view();
    auto row = db.cached("SELECT revision,body FROM planning_output_requirements WHERE owner=?1 AND conversation=?2");
    if (!row) return std::unexpected(row.error());
    row->bind(1, owner).bind(2, conversation);
    auto stepped = row->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return empty_view();
    // TEXT affinity does not keep a blob out of the column, so the stored type is checked. Codes
    // 20 and 11 are SQLite's MISMATCH and CORRUPT.
    if (row->column_type(0) != sqlite::ColumnType::text || row->column_type(1) != sqlite::ColumnType::text)
        return std::unexpected(sqlite::Error{20, "column is not text"});
    auto body = json::parse(row->column_text(1));
    if (!body) return std::unexpected(sqlite::Error{11, "stored conditions are not JSON"});
    return json::object(
        {{"available", true}, {"conditions", std::move(*body)}, {"revision", json::Value(row->column_text(0))}});
}

Result<json::Value> planning_requirements_save(sqlite::Database& db, const std::string& owner,
                                               const std::string& conversation,
                                               const std::optional<records::Conditions>& conditions) {
    std::optional<records::Conditions> normal;
    if (conditions) {
        normal = *conditions;
        // The limit counts bytes: 66 Chinese characters of three bytes each make 198 and pass, 67
        // make 201 and are refused.
        if (normal->taskOrigin.empty() || normal->taskOrigin.size() > 200)
            return std::unexpected(CommandError("INVALID_PLANNING_CONDITIONS", "缺少实际用户要求的归属"));
        if (normal->targetCrs) {
            auto crs = core::parse_output_crs(*normal->targetCrs);
            if (!crs) return std::unexpected(crs.error());
            // The parsed form replaces the text as given, so the digest below is taken over the
            // normal form.
            normal->targetCrs = *crs;
        }
        if (normal->outputFormats) {
            auto& formats = *normal->outputFormats;
            // std::unique only drops neighbours, hence the sort first: {png, geotiff, png} becomes
            // {geotiff, png}. Order and repeats therefore do not change the revision.
            std::ranges::sort(formats);
            formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
            // An absent list means no condition on formats; a list that is present but empty is
            // refused.
            if (formats.empty())
                return std::unexpected(CommandError("INVALID_PLANNING_CONDITIONS", "输出格式条件无效"));
        }
    }
    // Runs before the transaction and also when clearing, so the DELETE finds a table even in a
    // new ledger.
    if (!db.exec(kCreate)) return std::unexpected(unavailable());
    // The write and its read-back commit together: an answer of failure never leaves a new row.
    auto transaction = sqlite::Transaction::begin_immediate(db);
    if (!transaction) return std::unexpected(unavailable());
    // Clearing a conversation that has no row deletes nothing and still succeeds with the empty
    // view.
    if (!normal) {
        auto st = db.prepare("DELETE FROM planning_output_requirements WHERE owner=?1 AND conversation=?2");
        if (!st) return std::unexpected(unavailable());
        st->bind(1, owner).bind(2, conversation);
        if (!st->run()) return std::unexpected(unavailable());
    } else {
        // The revision is the digest of exactly this text, so the same variable must be both
        // hashed and stored.
        const std::string body = json::to_text(*normal);
        auto st = db.prepare(
            "INSERT INTO planning_output_requirements VALUES(?1,?2,?3,?4) ON CONFLICT(owner,conversation) DO UPDATE SET "
            "revision=excluded.revision,body=excluded.body");
        if (!st) return std::unexpected(unavailable());
        st->bind(1, owner).bind(2, conversation).bind(3, sha256_hex(body)).bind(4, body);
        if (!st->run()) return std::unexpected(unavailable());
    }
    // The same connection sees its own uncommitted write. A failure here returns before the
    // commit, which drops the write.
    auto view = planning_requirements_read(db, owner, conversation);
    if (!view) return std::unexpected(unavailable());
    if (!transaction->commit()) return std::unexpected(unavailable());
    return std::move(*view);
}

// Opens read-only without creating the file, so asking about a missing ledger does not leave an
// empty one behind. Failures to open and to read give the same answer.
json::Value planning_requirements_for_turn(const std::filesystem::path& ledger, const std::string& owner,
                                           const std::string& conversation) {
    sqlite::KeptOptions options;
    options.open.read_only = true;
    options.open.create = false;
    options.open.busy_timeout_ms = 2000;
    auto db = sqlite::kept_database_open(ledger, options);
    if (!db) return json::object({{"available", false}});
    auto view = planning_requirements_read(*db, owner, conversation);
    if (!view) return json::object({{"available", false}});
    return std::move(*view);
}

void add_planning_requirements_commands(app::CommandTable& table) {
    // The argument names follow the order of the function's parameters after ctx.
    table.add("planning_output_requirements_set",
              app::async_command(&planning_output_requirements_set, {"accountId", "conversationId", "conditions"}));
}

}  // namespace tellan::planning_requirements

// The receipt store and its writers.
#include "execution_receipts/receipt_store.hpp"

#include "tellan/base/json/record.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/utc_time.hpp"
#include "tool_receipts.hpp"

namespace tellan::execution_receipts {
namespace {

namespace stdfs = std::filesystem;

// Every primary key starts with the owner, so accounts sharing the file cannot collide. Requests
// are keyed by owner and generation without the run, which is why receipt_request_begin has to
// compare the run itself. The keys are also what lets the INSERT OR IGNORE statements below treat
// a repeated call as already done, and IF NOT EXISTS lets the script run against a file that
// already has its tables.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS ai_receipt_runs(owner TEXT,run_id TEXT,conversation TEXT,workspace TEXT,status TEXT,created_at TEXT,finished_at TEXT,PRIMARY KEY(owner,run_id));"
    "CREATE TABLE IF NOT EXISTS ai_receipt_requests(owner TEXT,run_id TEXT,generation_id TEXT,state TEXT,body TEXT,PRIMARY KEY(owner,generation_id));"
    "CREATE TABLE IF NOT EXISTS ai_receipt_tools(owner TEXT,run_id TEXT,request_id TEXT,purpose TEXT,replied INTEGER DEFAULT 0,PRIMARY KEY(owner,run_id,request_id));"
    "CREATE TABLE IF NOT EXISTS ai_receipt_links(owner TEXT,run_id TEXT,kind TEXT,reference TEXT,PRIMARY KEY(owner,run_id,kind,reference));"
    "CREATE INDEX IF NOT EXISTS ai_receipt_run_owner ON ai_receipt_runs(owner,created_at);";

std::unexpected<CommandError> storage_failure() { return std::unexpected(receipt_storage_error()); }

// The billing list sorts created_at as text, so every writer has to store times in this same form.
std::string now_text() { return format_rfc3339(UtcTime::now(), UtcOffset::plus_zero); }

// Returns null for a value that is not an object as well as for a missing key, so callers can look
// up members of unchecked input.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The pointer refers into the given value and is good only while that value lives unchanged. A
// member of another type is treated like a missing one.
const std::string* text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

// Binds the texts in order, steps once and reads `columns` text columns.
sqlite::Expected<std::optional<std::vector<std::string>>> text_row(sqlite::Database& db, std::string_view sql,
                                                                   std::initializer_list<std::string_view> params,
                                                                   int columns) {
    // The result has three outcomes: an error, no row (an empty optional), or the texts of the
    // first row. Further rows are not read, so the queries passed here select by a full primary
    // key.
    auto st = db.cached(sql);
    if (!st) return std::unexpected(st.error());
    int i = 1;
    for (auto p : params) st->bind(i++, p);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    std::vector<std::string> out;
    for (int c = 0; c < columns; ++c) {
        // A NULL or a number is reported as an error instead of being turned into text, so the
        // callers can index the columns without checking them.
        if (st->column_type(c) != sqlite::ColumnType::text)
            return std::unexpected(sqlite::Error{20, "column is not text"});
        out.push_back(st->column_text(c));
    }
    return out;
}

}  // namespace

CommandError receipt_storage_error() { return CommandError("RECEIPT_STORAGE", std::string(kReceiptStorage)); }

Result<sqlite::KeptDatabase> receipts_store_open(const stdfs::path& path) {
    // SQLite creates a missing file but not its folder, so the folder comes first. A bare file
    // name has no parent and skips this step.
    if (path.has_parent_path() && !fs::create_private_directories(path.parent_path()))
        return std::unexpected(CommandError("RECEIPT_STORAGE", "无法创建执行凭据目录"));
    static const sqlite::KeptOptions options{
        .open = {.busy_timeout_ms = 10'000, .private_file = true},
        .setup = [](sqlite::Database& db, bool) -> sqlite::Expected<void> {
            // Another connection switching a new file to WAL at the same time is waited for.
            if (auto wal = sqlite::enable_wal(db, 10'000); !wal) return wal;
            return db.exec(kSchema);
        },
    };
    auto db = sqlite::kept_database_open(path, options);
    // The database's own error is dropped here; callers see the one storage error whatever went
    // wrong while opening.
    if (!db) return storage_failure();
    return std::move(*db);
}

Result<void> receipt_run_begin(const stdfs::path& path, const std::string& owner, const std::string& run,
                               const std::string& conversation, const std::string& workspace) {
    auto db = receipts_store_open(path);
    if (!db) return std::unexpected(db.error());
    return receipt_run_begin(*db, owner, run, conversation, workspace);
}

// Starting the same run again with the same conversation and workspace succeeds and changes
// nothing. A run id the owner already uses elsewhere is a conflict, because links and requests
// filed under it would mix two conversations.
Result<void> receipt_run_begin(sqlite::Database& db, const std::string& owner, const std::string& run,
                               const std::string& conversation, const std::string& workspace) {
    auto existing = receipt_run_context_row(db, owner, run);
    if (!existing) return storage_failure();
    if (*existing && ((*existing)->first != conversation || (*existing)->second != workspace))
        return std::unexpected(CommandError("RECEIPT_CONFLICT", "执行标识已属于其他会话"));
    // OR IGNORE keeps the first row, so a repeated start neither moves created_at nor sets a
    // finished run back to "running".
    auto st = db.cached("INSERT OR IGNORE INTO ai_receipt_runs VALUES (?1,?2,?3,?4,'running',?5,NULL)");
    if (!st) return storage_failure();
    st->bind(1, owner).bind(2, run).bind(3, conversation).bind(4, workspace).bind(5, now_text());
    if (!st->run()) return storage_failure();
    return {};
}

// Files a model request under its run before any result exists. The row starts as "requested" with
// a NULL body, and receipt_request_record can only update a row created here.
Result<void> receipt_request_begin(const stdfs::path& path, const std::string& owner, const std::string& run,
                                   const std::string& generation) {
    auto db = receipts_store_open(path);
    if (!db) return std::unexpected(db.error());
    auto existing = receipt_request_run_row(*db, owner, generation);
    if (!existing) return storage_failure();
    // A generation id belongs to one run per owner. Without this check the insert below would
    // silently ignore the second run's claim and report success.
    if (*existing && **existing != run)
        return std::unexpected(CommandError("RECEIPT_CONFLICT", "模型请求已属于其他执行"));
    // If the request is already there, its recorded state and body survive the repeated call.
    auto st = db->cached("INSERT OR IGNORE INTO ai_receipt_requests VALUES (?1,?2,?3,'requested',NULL)");
    if (!st) return storage_failure();
    st->bind(1, owner).bind(2, run).bind(3, generation);
    if (!st->run()) return storage_failure();
    return {};
}

// Maps a tool event to the purpose under which its results are linked, or to nothing when the tool
// leaves no receipt. The purpose later selects which id member is collected and becomes the kind
// of the link.
std::optional<std::string> receipt_tool_purpose(const json::Value& event) {
    const std::string* tool = text_member(event, "tool");
    if (!tool) return std::nullopt;
    std::string name = *tool;
    // An mcp_call wraps another tool. Only the builtin-data-downloads connector counts, and the
    // inner toolName is then looked up exactly as if it had been called directly.
    if (name == "mcp_call") {
        const json::Value* arguments = member(event, "arguments");
        const std::string* connector = arguments ? text_member(*arguments, "connectorId") : nullptr;
        const std::string* inner = arguments ? text_member(*arguments, "toolName") : nullptr;
        if (!connector || *connector != "builtin-data-downloads" || !inner) return std::nullopt;
        name = *inner;
    }
    // The purposes are the tools' records' (tool_receipts.hpp).
    for (const auto& [recorded, purpose] : kRecordedReceiptPurposes)
        if (recorded == name) return std::string(purpose);
    return std::nullopt;
}

// Remembers that a tool was asked for, so that its reply can be matched by request id in
// receipt_tool_reply_record. The request must be recorded before the reply arrives, or the reply
// is ignored.
Result<void> record_receipt_tool_requests(const stdfs::path& path, const std::string& owner, const std::string& run,
                                          const json::Value& event) {
    const std::string* type = text_member(event, "type");
    if (!type || *type != "tool") return {};
    auto purpose = receipt_tool_purpose(event);
    const std::string* request = text_member(event, "requestId");
    // Events of no interest are a success, and they return before the store is opened.
    if (!purpose || !request) return {};
    auto db = receipts_store_open(path);
    if (!db) return std::unexpected(db.error());
    // replied is not listed and takes its default of 0. A repeated event leaves the existing row
    // alone, so an answered request is not reopened.
    auto st = db->cached("INSERT OR IGNORE INTO ai_receipt_tools(owner,run_id,request_id,purpose) VALUES (?1,?2,?3,?4)");
    if (!st) return storage_failure();
    st->bind(1, owner).bind(2, run).bind(3, *request).bind(4, *purpose);
    if (!st->run()) return storage_failure();
    return {};
}

// Walks a tool result depth first and gathers the ids that match the purpose. Members named
// "error" are not entered: for "imagery", {"planId":"p1","error":{"planId":"p2"}} yields only p1.
// The same id may be gathered more than once; the primary key of the links table folds repeats
// when they are stored.
void receipt_collect_links(const json::Value& value, std::string_view purpose, std::vector<std::string>& references,
                           std::size_t depth) {
    // A value exactly at the depth limit is still read. Each call adds at most one id after this
    // check, so the list cannot grow past kMaxLinks, and what is met later in the walk is dropped.
    if (depth > kMaxLinkDepth || references.size() >= kMaxLinks) return;
    if (value.is_array()) {
        std::size_t walked = 0;
        for (const auto& item : value.as_array()) {
            // Bounds the items visited, not just the ids found, so a long array without any ids
            // also ends early.
            if (walked++ == kMaxLinks) break;
            receipt_collect_links(item, purpose, references, depth + 1);
        }
        return;
    }
    if (!value.is_object()) return;
    // Any purpose other than the two imagery ones falls back to taskId.
    const std::string_view key = purpose == "imagery" ? "planId" : purpose == "imagery-job" ? "jobId" : "taskId";
    // An empty id or one over 160 bytes is skipped, but the walk still goes on into the object's
    // members.
    if (const std::string* id = text_member(value, key); id && !id->empty() && id->size() <= 160)
        references.push_back(*id);
    // Members come in ascending byte order of their names.
    for (const auto& [name, item] : value.as_object())
        if (name != "error") receipt_collect_links(item, purpose, references, depth + 1);
}

// Turns the reply to a recorded tool request into links from the run to the objects the tool
// created. The links and the replied mark are written in one transaction, so a request is never
// marked as answered while its links are lost.
Result<void> receipt_tool_reply_record(const stdfs::path& path, const std::string& owner, const std::string& run,
                                       const json::Value& command) {
    const std::string* type = text_member(command, "type");
    const json::Value* error = member(command, "error");
    const std::string* request = text_member(command, "requestId");
    // Only a text error marks the reply as failed; a null or absent one lets it through. A failed
    // reply leaves replied at 0, so a later successful reply to the same request can still be
    // recorded.
    if (!type || *type != "response" || (error && error->is_string()) || !request) return {};
    auto db = receipts_store_open(path);
    if (!db) return std::unexpected(db.error());
    if (!db->exec("BEGIN DEFERRED")) return storage_failure();
    // The outcome of the rollback is ignored because the storage error is what the caller needs to
    // see. Every failure after BEGIN must leave through here, or the connection would stay inside
    // the transaction.
    auto fail = [&] {
        (void)db->exec("ROLLBACK");
        return storage_failure();
    };
    auto row = receipt_tool_row(*db, owner, run, *request);
    if (!row) return fail();
    // Either the request was not recorded as a receipt tool, or an earlier reply has already been
    // stored. Nothing has been written, so the rollback merely ends the transaction.
    if (!*row || (*row)->second == 1) {
        (void)db->exec("ROLLBACK");
        return {};
    }
    std::vector<std::string> references;
    const json::Value* value = member(command, "value");
    const json::Value* result = value ? member(*value, "result") : nullptr;
    // Only value.result is searched. If it is missing, a null value is walked, which yields no
    // ids, and the request is still marked as answered below.
    receipt_collect_links(result ? *result : json::Value(), (*row)->first, references);
    for (const auto& reference : references) {
        auto link = db->cached("INSERT OR IGNORE INTO ai_receipt_links VALUES (?1,?2,?3,?4)");
        if (!link) return fail();
        // The purpose is stored as the link's kind, which billing_run_snapshot later uses to
        // choose between the download and the ledger lookup.
        link->bind(1, owner).bind(2, run).bind(3, (*row)->first).bind(4, reference);
        if (!link->run()) return fail();
    }
    auto replied = db->cached("UPDATE ai_receipt_tools SET replied=1 WHERE owner=?1 AND run_id=?2 AND request_id=?3");
    if (!replied) return fail();
    replied->bind(1, owner).bind(2, run).bind(3, *request);
    if (!replied->run()) return fail();
    if (!db->exec("COMMIT")) return fail();
    return {};
}

// Copies a fixed set of members, so the rest of the result, such as generated content, does not
// reach the store. A missing member is written as null, which gives every stored body the same
// keys.
json::Value receipt_request_body(const json::Value& generation) {
    json::Object body;
    for (std::string_view key : {"generationId", "conversationId", "state", "model", "channelId", "channelRevision",
                                 "selectedModel", "usageKnown", "inputTokens", "outputTokens", "upstreamRequestId",
                                 "createdAt", "updatedAt", "errorCode"}) {
        const json::Value* v = member(generation, key);
        body.emplace(std::string(key), v ? *v : json::Value());
    }
    const json::Value* scope = member(generation, "billingScope");
    // Only an absent scope becomes "hosted"; one that is present as null stays null.
    body.emplace("billingScope", scope ? *scope : json::Value("hosted"));
    for (std::string_view key : {"cachedInputTokens", "reasoningTokens"}) {
        const json::Value* direct = member(generation, key);
        const json::Value* result = member(generation, "result");
        const json::Value* usage = result ? member(*result, "usage") : nullptr;
        const json::Value* nested = usage ? member(*usage, key) : nullptr;
        // A member at the top level wins, even when it is null; otherwise the count comes from
        // result.usage. With no top-level reasoningTokens and 120 under result.usage, the body
        // holds 120.
        body.emplace(std::string(key), direct ? *direct : nested ? *nested : json::Value());
    }
    return json::Value(std::move(body));
}

Result<void> receipt_request_record(const stdfs::path& path, const std::string& owner, const std::string& run,
                                    const json::Value& generation) {
    auto db = receipts_store_open(path);
    if (!db) return std::unexpected(db.error());
    const std::string* id = text_member(generation, "generationId");
    if (!id) return std::unexpected(CommandError("RECEIPT_INVALID", "模型结果缺少请求标识"));
    // The query joins the request to its run, so both must have been started. If either row is
    // missing it finds nothing, and the result is refused as a conflict below.
    auto row = receipt_generation_run_row(*db, owner, *id);
    if (!row) return storage_failure();
    const std::string* conversation = text_member(generation, "conversationId");
    // The run given by the caller and the conversation named in the result must both agree with
    // what was stored at the start, so a result cannot be filed under another run.
    if (!*row || (*row)->first != run || !conversation || *conversation != (*row)->second)
        return std::unexpected(CommandError("RECEIPT_CONFLICT", "模型结果与本机执行不匹配"));
    const std::string* state = text_member(generation, "state");
    // A later result for the same generation replaces the state and body of the earlier one.
    auto st = db->cached("UPDATE ai_receipt_requests SET state=?1,body=?2 WHERE owner=?3 AND run_id=?4 AND generation_id=?5");
    if (!st) return storage_failure();
    // A missing or non-text state becomes "unknown" in the column only; the body keeps what was
    // given. The billing snapshot reads the state from the body when there is one.
    st->bind(1, state ? *state : std::string("unknown"))
        .bind(2, json::to_text(receipt_request_body(generation)))
        .bind(3, owner)
        .bind(4, run)
        .bind(5, *id);
    if (!st->run()) return storage_failure();
    return {};
}

Result<void> receipt_run_finish(const stdfs::path& path, const std::string& owner, const std::string& run,
                                const std::string& status) {
    auto db = receipts_store_open(path);
    if (!db) return std::unexpected(db.error());
    // The previous status is not looked at, so finishing again overwrites both status and time. A
    // run that is not in the store matches no row, and the call still succeeds.
    auto st = db->cached("UPDATE ai_receipt_runs SET status=?1,finished_at=?2 WHERE owner=?3 AND run_id=?4");
    if (!st) return storage_failure();
    st->bind(1, status).bind(2, now_text()).bind(3, owner).bind(4, run);
    if (!st->run()) return storage_failure();
    return {};
}

// Yields conversation and workspace in that order, or an empty optional when the owner has no such
// run.
sqlite::Expected<std::optional<std::pair<std::string, std::string>>> receipt_run_context_row(
    sqlite::Database& db, const std::string& owner, const std::string& run) {
    auto row = text_row(db, "SELECT conversation,workspace FROM ai_receipt_runs WHERE owner=?1 AND run_id=?2",
                        {owner, run}, 2);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return std::pair{(**row)[0], (**row)[1]};
}

sqlite::Expected<std::optional<std::string>> receipt_request_run_row(sqlite::Database& db, const std::string& owner,
                                                                     const std::string& generation) {
    auto row = text_row(db, "SELECT run_id FROM ai_receipt_requests WHERE owner=?1 AND generation_id=?2",
                        {owner, generation}, 1);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return (**row)[0];
}

// USING merges owner and run_id of the two tables into single columns, so the query can name them
// without a table prefix. The pair holds the run id first and the conversation second.
sqlite::Expected<std::optional<std::pair<std::string, std::string>>> receipt_generation_run_row(
    sqlite::Database& db, const std::string& owner, const std::string& generation) {
    auto row = text_row(db,
                        "SELECT run_id,conversation FROM ai_receipt_requests JOIN ai_receipt_runs USING(owner,run_id) "
                        "WHERE owner=?1 AND generation_id=?2",
                        {owner, generation}, 2);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return std::pair{(**row)[0], (**row)[1]};
}

sqlite::Expected<std::optional<std::pair<std::string, std::int64_t>>> receipt_tool_row(sqlite::Database& db,
                                                                                      const std::string& owner,
                                                                                      const std::string& run,
                                                                                      const std::string& request) {
    // Read without text_row because replied is an integer, which that helper would reject.
    auto st = db.cached("SELECT purpose,replied FROM ai_receipt_tools WHERE owner=?1 AND run_id=?2 AND request_id=?3");
    if (!st) return std::unexpected(st.error());
    st->bind(1, owner).bind(2, run).bind(3, request);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::integer)
        return std::unexpected(sqlite::Error{20, "column type"});
    return std::pair{st->column_text(0), st->column_int64(1)};
}

sqlite::Expected<std::optional<RunSnapshotRow>> receipt_run_snapshot_row(sqlite::Database& db, const std::string& owner,
                                                                        const std::string& run) {
    auto st = db.cached(
        "SELECT conversation,workspace,status,created_at,finished_at FROM ai_receipt_runs WHERE owner=?1 AND run_id=?2");
    if (!st) return std::unexpected(st.error());
    st->bind(1, owner).bind(2, run);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    // These four columns are filled when the run starts, so anything but text means a damaged row
    // and is reported as an error, not as a missing run.
    for (int c = 0; c < 4; ++c)
        if (st->column_type(c) != sqlite::ColumnType::text) return std::unexpected(sqlite::Error{20, "column type"});
    // finished_at may be NULL, which becomes an empty finishedAt for a run that has not ended; any
    // other type than text is an error.
    if (!st->is_null(4) && st->column_type(4) != sqlite::ColumnType::text)
        return std::unexpected(sqlite::Error{20, "column type"});
    RunSnapshotRow out{run, st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), std::nullopt};
    if (!st->is_null(4)) out.finishedAt = st->column_text(4);
    return out;
}

}  // namespace tellan::execution_receipts

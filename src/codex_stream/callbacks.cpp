// Each operation on its own connection and deferred transaction.
#include "codex_stream/callbacks.hpp"

#include <sqlite3.h>

#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::codex_stream {
namespace {

// Text that does not parse becomes null instead of an error, so one unreadable body does not fail
// the whole query.
json::Value parsed_text(const std::string& text) {
    auto value = json::parse(text);
    return value ? std::move(*value) : json::Value();
}

// Rolls back an open transaction when dropped.
struct Transaction {
    sqlite::Database& db;
    bool open = false;
    // A deferred BEGIN takes no lock until the first statement, and no write lock until the first
    // write. That write can therefore fail when another connection is writing, and callers must
    // check it. `open` stays false when BEGIN itself fails.
    explicit Transaction(sqlite::Database& d) : db(d) { open = static_cast<bool>(db.exec("BEGIN DEFERRED")); }
    bool commit() {
        // After a failed COMMIT `open` stays true, so the destructor still rolls back.
        if (!db.exec("COMMIT")) return false;
        open = false;
        return true;
    }
    ~Transaction() {
        // SQLite ends a transaction by itself on some errors; the check avoids a ROLLBACK with
        // nothing to roll back.
        if (open && db.in_transaction()) (void)db.exec("ROLLBACK");
    }
};

// A missing member, a value that is not an object and a member that is not a boolean all count as
// false.
bool flag(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_bool() && member->as_bool();
}

bool text_is(const json::Value& value, std::string_view key, std::string_view text) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_string() && member->as_string() == text;
}

json::Object* object_at(json::Value& value, std::string_view key) {
    json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_object() ? &member->as_object() : nullptr;
}

// Drops from a response the answers its request marks secret: answers to questions with
// "isSecret", and an elicitation's whole form. True when anything was dropped or marked secret.
bool drop_secrets(const json::Value& request, json::Value& response) {
    const json::Value* params = request.is_object() ? request.find("params") : nullptr;
    if (!params || !params->is_object()) return false;
    // May be null, as when the reply carries no value. The questions and fields below still set
    // `secret` then, since they go by what the request marks.
    json::Value* value = response.is_object() ? response.find("value") : nullptr;
    bool secret = false;
    if (const json::Value* questions = params->find("questions"); questions && questions->is_array())
        for (const auto& question : questions->as_array()) {
            const json::Value* id = question.is_object() ? question.find("id") : nullptr;
            if (!flag(question, "isSecret") || !id || !id->is_string()) continue;
            secret = true;
            // With questions "pin" (marked secret) and "name", the answers {"pin": …, "name": …}
            // are stored as {"name": …}.
            if (json::Object* answers = value ? object_at(*value, "answers") : nullptr) answers->erase(id->as_string());
        }
    // Codex passes a server's form on without its fields' secrecy (it drops "writeOnly" and
    // refuses the format "password"): no answer to an elicitation's form is stored.
    if (text_is(request, "method", "mcpServer/elicitation/request")) {
        // Here `secret` depends on the reply: a refusal without "content" has nothing to drop and
        // adds no mark. The early return skips the schema, which could not be relied on for this
        // method.
        if (value && value->is_object() && value->as_object().erase("content") > 0) secret = true;
        return secret;
    }
    // For other methods the schema's marks are used field by field, and the unmarked fields stay
    // in the stored reply.
    const json::Value* schema = params->find("requestedSchema");
    if (const json::Value* fields = schema && schema->is_object() ? schema->find("properties") : nullptr;
        fields && fields->is_object())
        for (const auto& [name, field] : fields->as_object()) {
            if (!text_is(field, "format", "password") && !flag(field, "writeOnly")) continue;
            secret = true;
            if (json::Object* content = value ? object_at(*value, "content") : nullptr) content->erase(name);
        }
    return secret;
}

// The run's "request" event with this id, or null.
Result<json::Value> request_event(sqlite::Database& db, const std::string& owner, const std::string& run,
                                  const std::string& request) {
    // The lowest sequence wins if the id occurs in several request events. The result is null when
    // there is none, and drop_secrets then finds no params and drops nothing.
    auto row = db.prepare(
        "SELECT body FROM stream_events WHERE owner = ?1 AND run = ?2 AND json_extract(body, '$.type') = 'request'"
        " AND json_extract(body, '$.requestId') = ?3 ORDER BY sequence LIMIT 1");
    if (!row) return storage(row.error());
    auto found = row->bind(1, owner).bind(2, run).bind(3, request).step();
    if (!found) return storage(found.error());
    return *found ? parsed_text(row->column_text(0)) : json::Value();
}

// Whether the run's callback with this id is the user's to do (a "request" event, or a tool the
// host marks as a step of the user's: a question, a desktop form) rather than a tool that may
// have acted unseen.
Result<bool> asks_the_user(sqlite::Database& db, const std::string& owner, const std::string& run,
                           const std::string& request) {
    // `IS 1` turns a missing `userStep` into 0, where `=` would give NULL. A plain tool event thus
    // yields 0 OR 0 = 0, a tool with `userStep` true 0 OR 1 = 1, and a request event 1 whatever
    // its other members.
    auto row = db.prepare(
        "SELECT json_extract(body, '$.type') = 'request' OR json_extract(body, '$.userStep') IS 1 FROM stream_events"
        " WHERE owner = ?1 AND run = ?2 AND json_extract(body, '$.requestId') = ?3"
        " AND json_extract(body, '$.type') IN ('request', 'tool') ORDER BY sequence LIMIT 1");
    if (!row) return storage(row.error());
    auto found = row->bind(1, owner).bind(2, run).bind(3, request).step();
    if (!found) return storage(found.error());
    // No matching event counts as not the user's, so an unanswered claim is then reported as
    // "outcome-unknown" rather than offered again.
    return *found && row->column_int64(0) == 1;
}

}  // namespace

Result<json::Value> run_callback_claim(RunStreamStore& store, const std::string& owner, const std::string& run,
                                       const std::string& conversation, const std::string& request) {
    TELLAN_TRY(auto db, open_stream_db(store.path()));
    // Covers the run check, the look-up and the insert, so they see one state of the database. The
    // returns before the insert need no commit: nothing was written, and the destructor ends the
    // transaction.
    Transaction tx(db);
    if (!tx.open) return storage(db);
    auto runs = db.prepare("SELECT conversation FROM stream_runs WHERE owner = ?1 AND run = ?2");
    if (!runs) return storage(runs.error());
    auto found = runs->bind(1, owner).bind(2, run).step();
    if (!found) return storage(found.error());
    // An unknown run, a run without a conversation and a run of another conversation get the same
    // answer.
    if (!*found || runs->is_null(0) || runs->column_text(0) != conversation)
        return fail("CODEX_RUN_CONFLICT", "工具请求与当前会话不匹配");
    auto row = db.prepare("SELECT response FROM stream_callbacks WHERE owner = ?1 AND run = ?2 AND request = ?3");
    if (!row) return storage(row.error());
    auto claimed = row->bind(1, owner).bind(2, run).bind(3, request).step();
    if (!claimed) return storage(claimed.error());
    if (*claimed) {
        // A row with a NULL response is a claim not yet answered; run_reply_record fills the
        // column in.
        if (row->is_null(0)) {
            // A step of the user's left unanswered is offered again; a tool taken may have acted.
            TELLAN_TRY(auto question, asks_the_user(db, owner, run, request));
            return json::object({{"state", question ? "claimed" : "outcome-unknown"}});
        }
        // Looked up before the stored text is used, because that text lacks the secret answers.
        // Without a kept reply the caller gets the reduced one.
        if (auto secret = store.secret_reply(owner, run, request))
            return json::object({{"state", "replied"}, {"response", std::move(*secret)}});
        return json::object({{"state", "replied"}, {"response", parsed_text(row->column_text(0))}});
    }
    // If another claimant inserted the same row after the look-up above, this write fails on the
    // lock or the unique key. The caller then gets a storage error and not a second "claimed".
    auto insert = db.prepare("INSERT INTO stream_callbacks (owner, run, request, response) VALUES (?1, ?2, ?3, NULL)");
    if (!insert || !insert->bind(1, owner).bind(2, run).bind(3, request).run() || !tx.commit()) return storage(db);
    return json::object({{"state", "claimed"}});
}

Result<void> run_reply_record(RunStreamStore& store, const std::string& owner, const std::string& run,
                              const std::string& request, const json::Value& response) {
    bool secret = false;
    // Shared by the live and the stored path, which differ in the connection and in where `asked`
    // comes from. It reports through `secret`, which is read only after it has succeeded.
    auto record = [&](sqlite::Database& db, const json::Value& asked) -> Result<void> {
        Transaction tx(db);
        if (!tx.open) return storage(db);
        // A repeated reply keeps the existing marker. Marker and response are committed together,
        // so neither is stored without the other.
        auto replied = db.cached("INSERT OR IGNORE INTO stream_replies (owner, run, request) VALUES (?1, ?2, ?3)");
        if (!replied || !replied->bind(1, owner).bind(2, run).bind(3, request).run()) return storage(db);
        // Secret answers reach the disk left out; the whole reply stays in memory for the run.
        json::Value stored = response;
        // Works on the copy; `response` stays whole for keep_secret_reply below.
        secret = drop_secrets(asked, stored);
        // Inserts when the request was never claimed, else fills or replaces the response: after
        // replies A and then B, B is stored.
        auto callback = db.cached(
            "INSERT INTO stream_callbacks (owner, run, request, response) VALUES (?1, ?2, ?3, ?4)"
            " ON CONFLICT (owner, run, request) DO UPDATE SET response = excluded.response");
        if (!callback || !callback->bind(1, owner).bind(2, run).bind(3, request).bind(4, json::to_text(stored)).run() ||
            !tx.commit())
            return storage(db);
        return {};
    };
    // A live run's reply goes through its own connection; the request comes from memory.
    auto recorded = run_stream_live_work(store, owner, run, request, record);
    // Empty when no live run took the work, so it is done here on a new connection with the
    // request read from the stored events. A failure inside `record` is not empty and is returned
    // below without a second try.
    if (!recorded) {
        TELLAN_TRY(auto db, open_stream_db(store.path()));
        TELLAN_TRY(auto asked, request_event(db, owner, run, request));
        recorded = record(db, asked);
    }
    if (!*recorded) return *recorded;
    // Kept only once the row is committed, so memory holds no reply that the disk does not know as
    // replied.
    if (secret) store.keep_secret_reply(owner, run, request, response);
    return {};
}

// followup_submit hashes the same text itself because it also stores it; a change to the form used
// here must be made there too.
std::string followup_fingerprint(const json::Value& body) { return sha256_hex(json::to_text(body)); }

Result<bool> followup_submit(RunStreamStore& store, const std::string& owner, const std::string& run,
                             const std::string& conversation, const std::string& request, const json::Value& body) {
    const std::string text = json::to_text(body);
    const std::string fingerprint = sha256_hex(text);
    TELLAN_TRY(auto db, open_stream_db(store.path()));
    Transaction tx(db);
    if (!tx.open) return storage(db);
    // Looked up by owner and request without the run, so an id already used in another run is
    // found and refused.
    auto row = db.prepare("SELECT run, conversation, fingerprint FROM stream_followups WHERE owner = ?1 AND request = ?2");
    if (!row) return storage(row.error());
    auto found = row->bind(1, owner).bind(2, request).step();
    if (!found) return storage(found.error());
    if (*found) {
        // A resend of "r1" with the same run, conversation and body returns false and adds no row,
        // whatever state the first one reached. "r1" with another body is a conflict.
        if (row->column_text(0) == run && row->column_text(1) == conversation && row->column_text(2) == fingerprint)
            return false;
        return fail("CODEX_FOLLOWUP_CONFLICT", "消息标识已用于其他内容，未重复提交");
    }
    auto insert = db.prepare(
        "INSERT INTO stream_followups (owner, request, run, conversation, fingerprint, state, body)"
        " VALUES (?1, ?2, ?3, ?4, ?5, 'sending', ?6)");
    if (!insert ||
        !insert->bind(1, owner).bind(2, request).bind(3, run).bind(4, conversation).bind(5, fingerprint).bind(6, text).run() ||
        !tx.commit())
        return storage(db);
    return true;
}

Result<void> followup_fail(RunStreamStore& store, const std::string& owner, const std::string& request,
                           const CommandError& error) {
    TELLAN_TRY(auto db, open_stream_db(store.path()));
    // When the process failed, the message may or may not have arrived, so it is not reported as
    // plainly failed.
    const std::string state = error.code == "CODEX_PROCESS_ERROR" ? "outcome-unknown" : "failed";
    // The error takes the place of the submitted message in `body`. An id with no record updates
    // no row and still succeeds.
    auto update = db.prepare("UPDATE stream_followups SET state = ?1, body = ?2 WHERE owner = ?3 AND request = ?4");
    if (!update || !update->bind(1, state)
                        .bind(2, json::to_text(json::object({{"code", error.code}, {"message", error.message}})))
                        .bind(3, owner)
                        .bind(4, request)
                        .run())
        return storage(db);
    return {};
}

Result<json::Value> followup_status(RunStreamStore& store, const std::string& owner, const std::string& conversation,
                                    const std::string& request) {
    TELLAN_TRY(auto db, open_stream_db(store.path()));
    auto row = db.prepare("SELECT conversation, run, state, body FROM stream_followups WHERE owner = ?1 AND request = ?2");
    if (!row) return storage(row.error());
    auto found = row->bind(1, owner).bind(2, request).step();
    if (!found) return storage(found.error());
    // An unknown id is an answer and not an error, so a caller can tell that the message was never
    // recorded.
    if (!*found) return json::object({{"state", "not-submitted"}, {"clientRequestId", request}});
    if (row->column_text(0) != conversation) return fail("CODEX_FOLLOWUP_CONFLICT", "消息记录与当前会话不匹配");
    const std::string run = row->column_text(1);
    std::string state = row->column_text(2);
    // Changes the answer only; the row keeps "sending". With the run gone, nothing is left to
    // settle the delivery.
    if (state == "sending" && !store.live(owner, run)) state = "outcome-unknown";
    return json::object({{"state", state},
                         {"runId", run},
                         {"conversationId", conversation},
                         {"clientRequestId", request},
                         {"result", row->is_null(3) ? json::Value() : parsed_text(row->column_text(3))}});
}

}  // namespace tellan::codex_stream

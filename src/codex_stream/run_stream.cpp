// The run-stream store: a kept connection per operation, one held by each live run for its events.
#include "codex_stream/run_stream.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::codex_stream {
namespace {

// Every statement here can run again on a file that already has its tables. The keys carry rules
// of the store: (owner, run) makes a second use of a run id a conflict that run_stream_begin can
// see, while (owner, request) in stream_followups has no run in it, so one follow-up id serves an
// owner once across all runs.
constexpr std::string_view kSchema =
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS stream_runs (owner TEXT, run TEXT, conversation TEXT, status TEXT, result TEXT,"
    " error TEXT, PRIMARY KEY (owner, run));"
    "CREATE TABLE IF NOT EXISTS stream_events (owner TEXT, run TEXT, sequence INTEGER, body TEXT,"
    " PRIMARY KEY (owner, run, sequence));"
    "CREATE TABLE IF NOT EXISTS stream_replies (owner TEXT, run TEXT, request TEXT, PRIMARY KEY (owner, run, request));"
    "CREATE TABLE IF NOT EXISTS stream_callbacks (owner TEXT, run TEXT, request TEXT, response TEXT,"
    " PRIMARY KEY (owner, run, request));"
    "CREATE TABLE IF NOT EXISTS stream_followups (owner TEXT, request TEXT, run TEXT, conversation TEXT,"
    " fingerprint TEXT, state TEXT, body TEXT, PRIMARY KEY (owner, request));";

std::string key_of(const std::string& owner, const std::string& run) { return owner + ":" + run; }

}  // namespace

// One of the two functions must be set, since calling an empty std::function throws
// std::bad_function_call. That is why forward() tests the forwarder before it calls it.
Result<void> Forwarder::operator()(const json::Value& event) const {
    return of_text_ ? of_text_(json::to_text(event)) : of_value_(event);
}

// Text goes on byte for byte and unchecked, which suits text just written here. Text read back
// from disk goes through replayed() instead.
Result<void> Forwarder::stored(std::string_view text) const {
    if (of_text_) return of_text_(text);
    auto event = json::parse(text);
    if (!event) return fail("CODEX_STREAM_STORAGE", std::string(kStreamCorrupt));
    return of_value_(*event);
}

Result<void> Forwarder::replayed(std::string_view text) const {
    if (!of_text_) return stored(text);
    try {
        // Walking the text finds bad JSON without building a value, so a replay to a text page
        // costs one scan for each event. The page then gets the stored bytes, not a second
        // serialising of them.
        json::TextReader reader(text);
        reader.skip_value();
        reader.finish();
    } catch (const json::Failure&) {
        return fail("CODEX_STREAM_STORAGE", std::string(kStreamCorrupt));
    }
    return of_text_(text);
}

std::unexpected<CommandError> storage() { return fail("CODEX_STREAM_STORAGE", std::string(kStreamStorage)); }

std::unexpected<CommandError> storage(const sqlite::Error& cause) {
    // The message is a string_view over a literal, so a terminating zero follows it and data() can
    // be printed with %s. A view cut from a longer text could not be.
    std::fprintf(stderr, "Tellan run stream: %s (SQLite %d: %s)\n", kStreamStorage.data(), cause.code, cause.message.c_str());
    return storage();
}

std::unexpected<CommandError> storage(const sqlite::Database& db) { return storage(db.last_error()); }

Result<sqlite::KeptDatabase> open_stream_db(const std::filesystem::path& path) {
    // A bare file name such as "run-streams.sqlite" has no parent path, and then no directory is
    // made.
    if (path.has_parent_path() && !fs::create_private_directories(path.parent_path()))
        return fail("CODEX_STREAM_STORAGE", "无法创建会话恢复目录");
    // Built once, at the first call, and shared by later ones. C++ guards the initialisation of a
    // local static against threads arriving together.
    static const sqlite::KeptOptions options{
        .open = {.private_file = true},
        .setup = [](sqlite::Database& db, bool) -> sqlite::Expected<void> {
            // Another connection switching a new file to WAL at the same time is waited for.
            if (auto wal = sqlite::enable_wal(db); !wal) return wal;
            // The synchronous setting belongs to a connection, not to the file, so it has to be
            // among the setup statements and not only in the making of a new file. With WAL,
            // NORMAL keeps the file consistent through a power cut, though the newest commits may
            // be lost.
            return db.exec(kSchema);
        },
    };
    auto db = sqlite::kept_database_open(path, options);
    if (!db) return storage(db.error());
    return std::move(*db);
}

namespace {

// Wall time, which can jump backwards when the clock is set. Events are therefore ordered by their
// sequence and never by emittedAt.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Null covers a value that is no object, a missing member and a member of another type. The
// pointer leads into `value`, so it holds only while that value lives and is not changed.
const std::string* string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// SQL NULL and text that does not parse both become JSON null, so a damaged result or error column
// does not stop a replay.
json::Value parsed_or_null(const sqlite::Statement& row, int column) {
    if (row.is_null(column)) return nullptr;
    auto value = json::parse(row.column_text(column));
    return value ? std::move(*value) : json::Value();
}

}  // namespace

// One run being written: its connection, its counter, the page it forwards to, its
// "request" events by request id (a reply looks its request up there, not in every event) and
// where its callbacks are (a replay reads those rows, not every event, under the lock).
struct RunStream {
    // Guards the sequence, the forwarder, the two lookups and the use of `db`. The names and the
    // stamps are set before the run enters the registry and only read afterwards, so they need no
    // lock.
    std::mutex mutex;
    std::string owner, run, conversation;
    // `,"runId":…,"conversationId":…,"emittedAt":` as a stored text has it after its number.
    std::string stamps;
    sqlite::KeptDatabase db;
    // The last number given out. It starts at 0, so the first event is 1 and a replay after 0
    // sends everything.
    std::uint64_t sequence = 0;
    Forwarder forwarder;
    // Filled by store() with the stamped event. A second "request" event with the same id replaces
    // the first.
    std::map<std::string, json::Value> requests;
    // The sequence and request id of each stored "request" and "tool" event, in order.
    std::vector<std::pair<std::uint64_t, std::string>> callbacks;
};

// The caller gets a share of the run, so the run stays valid even if another thread takes it out
// of the registry right after this lock is released.
std::shared_ptr<RunStream> RunStreamStore::live(const std::string& owner, const std::string& run) const {
    std::lock_guard lock(mutex_);
    auto it = live_.find(key_of(owner, run));
    return it == live_.end() ? nullptr : it->second;
}

void RunStreamStore::insert(const std::string& owner, const std::string& run, std::shared_ptr<RunStream> stream) {
    std::lock_guard lock(mutex_);
    live_[key_of(owner, run)] = std::move(stream);
}

// This only ends lookups. A sink or a replay that already holds the run keeps it, and its
// connection, until it lets go.
void RunStreamStore::remove(const std::string& owner, const std::string& run) {
    std::lock_guard lock(mutex_);
    live_.erase(key_of(owner, run));
    secret_replies_.erase(key_of(owner, run));
}

void RunStreamStore::keep_secret_reply(const std::string& owner, const std::string& run, const std::string& request,
                                       json::Value response) {
    std::lock_guard lock(mutex_);
    // A later reply to the same request replaces the earlier one.
    secret_replies_[key_of(owner, run)][request] = std::move(response);
}

std::optional<json::Value> RunStreamStore::secret_reply(const std::string& owner, const std::string& run,
                                                        const std::string& request) const {
    std::lock_guard lock(mutex_);
    auto it = secret_replies_.find(key_of(owner, run));
    if (it == secret_replies_.end()) return std::nullopt;
    auto found = it->second.find(request);
    if (found == it->second.end()) return std::nullopt;
    // Returned as a copy, because remove() may erase the entry as soon as the lock is gone.
    return found->second;
}

json::Value StreamEntry::to_value() && {
    if (!text) return std::move(value);
    // Members `"type":"tool"` become `{"type":"tool"}`, and empty members become `{}`, an object
    // without members.
    auto parsed = json::parse("{" + members + "}");
    return parsed ? std::move(*parsed) : json::Value();
}

Result<void> EventSink::all(std::vector<StreamEntry> events) const {
    if (many_) return many_(std::move(events));
    // Events sent before the failing one are not taken back.
    for (auto& event : events)
        if (auto sent = one_(std::move(event).to_value()); !sent) return sent;
    return {};
}

Result<void> EventSink::all(std::vector<json::Value> events) const {
    // The elements are moved, not copied. The vector's range constructor builds each StreamEntry
    // directly, which its explicit constructor needs.
    return all(std::vector<StreamEntry>(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())));
}

namespace {

// Numbers, stamps and stores one event on the run's connection, its stored text in `body`;
// the caller holds the lock.
Result<void> store(RunStream& stream, json::Value& event, std::string& body) {
    // The number is used up even when the event is refused or the insert fails, so the stored
    // sequence may have gaps but no number is given twice. Readers must ask for "greater than",
    // not count rows.
    const std::uint64_t number = ++stream.sequence;
    // A null event is stored as an object holding nothing but the stamps. Any other value that is
    // not an object is refused.
    if (event.is_null()) event = json::Value(json::Object{});
    if (!event.is_object()) return fail("CODEX_STREAM_STORAGE", std::string(kStreamStorage));
    // The stamps are set after the event's own members are in place, so they win over members of
    // the same name.
    event["sequence"] = number;
    event["runId"] = stream.run;
    event["conversationId"] = stream.conversation;
    event["emittedAt"] = json::Value::integer(now_ms());
    body = json::to_text(event);
    auto insert = stream.db.cached("INSERT INTO stream_events (owner, run, sequence, body) VALUES (?1, ?2, ?3, ?4)");
    if (!insert || !insert->bind(1, stream.owner).bind(2, stream.run).bind(3, static_cast<std::int64_t>(number)).bind(4, body).run())
        return storage(stream.db);

    // Only an event whose insert succeeded reaches the lookups and the follow-up table below.
    const std::string* type = string_member(event, "type");
    const std::string* request = string_member(event, "requestId");
    if (type && request && *type == "request") stream.requests[*request] = event;
    if (type && request && (*type == "request" || *type == "tool")) stream.callbacks.emplace_back(number, *request);
    if (type && request) {
        // Stays empty for an event that says nothing about a follow-up, and then no row is
        // touched. "steered" gives "accepted"; a "commandError" counts only when its commandType
        // is "steer".
        std::string state;
        if (*type == "steered") state = "accepted";
        else if (*type == "commandError" && string_member(event, "commandType") &&
                 *string_member(event, "commandType") == "steer") {
            const json::Value* unknown = event.find("outcomeUnknown");
            // Only a boolean true means the outcome is unknown. A missing member, or one such as
            // the string "true", gives "failed".
            state = unknown && unknown->is_bool() && unknown->as_bool() ? "outcome-unknown" : "failed";
        }
        if (!state.empty()) {
            // The run is part of the match, so an event of one run cannot settle a follow-up that
            // belongs to another. An id without a row changes nothing and is no error.
            auto update = stream.db.cached(
                "UPDATE stream_followups SET state = ?1, body = ?2 WHERE owner = ?3 AND request = ?4 AND run = ?5");
            if (!update || !update->bind(1, state).bind(2, body).bind(3, stream.owner).bind(4, *request).bind(5, stream.run).run())
                return storage(stream.db);
        }
    }
    return {};
}

// An event given as its members: stored as the stamps, then the members as written.
Result<void> store_text(RunStream& stream, const std::string& members, std::string& body) {
    const std::uint64_t number = ++stream.sequence;
    // Run "r1" in conversation "c1" with members `"type":"tool"` gives
    // `{"sequence":7,"runId":"r1","conversationId":"c1","emittedAt":…,"type":"tool"}`. The stamps
    // begin with a comma and end in the colon before the time, so these pieces must be added in
    // exactly this order.
    body = "{\"sequence\":";
    body += std::to_string(number);
    body += stream.stamps;
    body += std::to_string(now_ms());
    // Without members this comma would leave `,}` at the end, which is no JSON.
    if (!members.empty()) body += ',';
    body += members;
    body += '}';
    auto insert = stream.db.cached("INSERT INTO stream_events (owner, run, sequence, body) VALUES (?1, ?2, ?3, ?4)");
    if (!insert || !insert->bind(1, stream.owner).bind(2, stream.run).bind(3, static_cast<std::int64_t>(number)).bind(4, body).run())
        return storage(stream.db);
    return {};
}

void forward(RunStream& stream, const json::Value& event, std::string_view body) {
    // A page that fails is dropped, and the event still counts as stored: losing a page must not
    // stop the run. Later events are only stored until a replay sets a new forwarder.
    if (stream.forwarder && !stream.forwarder(event, body)) stream.forwarder = nullptr;
}

void forward(RunStream& stream, const StreamEntry& event, std::string_view body) {
    // An entry of members has no value to hand over, only its stored text. A page that wants
    // values has it parsed by stored().
    if (!event.text) return forward(stream, event.value, body);
    if (stream.forwarder && !stream.forwarder.stored(body)) stream.forwarder = nullptr;
}

Result<void> append(RunStream& stream, json::Value event) {
    // Held across both storing and forwarding. Released in between, two threads could number their
    // events 1 and 2 and deliver them as 2 and 1.
    std::lock_guard lock(stream.mutex);
    std::string body;
    if (auto stored = store(stream, event, body); !stored) return stored;
    forward(stream, event, body);
    return {};
}

// One commit for the lot, which reaches the page only once stored: what a page has seen a
// reconnect or a callback finds. A failure keeps and forwards the events before it.
Result<void> append_all(RunStream& stream, std::vector<StreamEntry> events) {
    std::lock_guard lock(stream.mutex);
    // Taking the write lock at the start avoids having to turn a read into a write later, which
    // SQLite can refuse when another connection has written in between.
    auto transaction = sqlite::Transaction::begin_immediate(stream.db);
    if (!transaction) return storage(transaction.error());
    Result<void> outcome;
    // The texts outlive the loop because forwarding waits for the commit. The body at an index
    // belongs to the event at the same index.
    std::vector<std::string> bodies(events.size());
    std::size_t stored = 0;
    auto store_one = [&stream](StreamEntry& event, std::string& body) {
        return event.text ? store_text(stream, event.members, body) : store(stream, event.value, body);
    };
    // If the commit fails, the rows numbered above this are gone, and their callback entries must
    // go too or they would point at nothing. With `before` at 5 and three events, the entries 6 to
    // 8 are dropped; the sequence is not wound back, so the next event is 9.
    const std::uint64_t before = stream.sequence;
    while (stored < events.size() && (outcome = store_one(events[stored], bodies[stored]))) ++stored;
    // Committed even when the loop ended on an error. If the insert of the third of five events
    // fails, `stored` is 2: two events are kept and forwarded, the last two are not tried, and the
    // caller gets the third one's error.
    if (auto committed = transaction->commit(); !committed) {
        std::erase_if(stream.callbacks, [before](const auto& callback) { return callback.first > before; });
        return storage(committed.error());
    }
    for (std::size_t i = 0; i < stored; ++i) forward(stream, events[i], bodies[i]);
    return outcome;
}

}  // namespace

Result<EventSink> run_stream_begin(RunStreamStore& store, const std::string& owner, const std::string& run,
                                   const std::string& conversation, Forwarder forwarder) {
    auto db = open_stream_db(store.path());
    if (!db) return std::unexpected(db.error());
    auto insert = db->prepare(
        "INSERT INTO stream_runs (owner, run, conversation, status, result, error) VALUES (?1, ?2, ?3, 'running', NULL, NULL)"
        " ON CONFLICT DO NOTHING");
    if (!insert || !insert->bind(1, owner).bind(2, run).bind(3, conversation).run()) return storage(*db);
    // A conflict is not an error to SQLite here, it just inserts nothing. The count covers the
    // connection's latest insert, so it must be read before another statement writes on it.
    if (sqlite3_changes(db->handle()) == 0) return fail("CODEX_RUN_CONFLICT", "执行标识已存在，请恢复原执行");
    auto stream = std::make_shared<RunStream>();
    stream->owner = owner;
    stream->run = run;
    stream->conversation = conversation;
    // Built once for each run, so store_text() escapes no ids per event. append_string does the
    // quoting, as an id may hold characters that JSON must escape.
    stream->stamps = ",\"runId\":";
    json::append_string(stream->stamps, run);
    stream->stamps += ",\"conversationId\":";
    json::append_string(stream->stamps, conversation);
    stream->stamps += ",\"emittedAt\":";
    stream->db = std::move(*db);
    stream->forwarder = std::move(forwarder);
    // Done only when every field is set, because another thread can find the run from here on.
    store.insert(owner, run, stream);
    // The sink holds the run itself and not the store, so it still works after the run has left
    // the registry.
    return EventSink([stream](json::Value event) { return append(*stream, std::move(event)); },
                     [stream](std::vector<StreamEntry> events) { return append_all(*stream, std::move(events)); });
}

Result<void> run_stream_finish(RunStreamStore& store, const std::string& owner, const std::string& run,
                               const Result<json::Value>& outcome) {
    // Uses a connection of its own and not the live run's, so it also works for a run that is no
    // longer in the registry.
    TELLAN_TRY(auto db, open_stream_db(store.path()));
    auto update = db.prepare("UPDATE stream_runs SET status = ?1, result = ?2, error = ?3 WHERE owner = ?4 AND run = ?5");
    if (!update) return storage(update.error());
    if (outcome) {
        // A result {"status":"interrupted"} is recorded as "interrupted"; one without a string
        // status as "completed".
        const std::string* status = string_member(*outcome, "status");
        update->bind(1, status ? *status : std::string("completed")).bind(2, json::to_text(*outcome)).bind_null(3);
    } else {
        update->bind(1, "failed").bind_null(2).bind(
            3, json::to_text(json::object({{"code", outcome.error().code}, {"message", outcome.error().message}})));
    }
    if (!update->bind(4, owner).bind(5, run).run()) return storage(db);
    // No later event is expected to settle a follow-up that is still "sending" when its run ends.
    // Those already "accepted" or "failed" keep their state.
    auto followups = db.prepare(
        "UPDATE stream_followups SET state = 'outcome-unknown' WHERE owner = ?1 AND run = ?2 AND state = 'sending'");
    if (!followups || !followups->bind(1, owner).bind(2, run).run()) return storage(db);
    // Last, so that any failure above leaves the run registered. It also means that a finished run
    // missing from the registry already has its final status in its row.
    store.remove(owner, run);
    return {};
}

namespace {

struct Page {
    std::vector<std::pair<std::uint64_t, std::string>> rows;
};

Result<Page> read_page(sqlite::Database& db, const std::string& owner, const std::string& run, std::uint64_t after,
                       std::size_t limit) {
    // Continues from a sequence and not from an offset, so gaps in the numbers and events added
    // between two pages neither skip nor repeat anything.
    auto select = db.cached(
        "SELECT sequence, body FROM stream_events WHERE owner = ?1 AND run = ?2 AND sequence > ?3 ORDER BY sequence LIMIT ?4");
    if (!select) return storage(select.error());
    select->bind(1, owner).bind(2, run).bind(3, static_cast<std::int64_t>(after)).bind(4, static_cast<std::int64_t>(limit));
    Page page;
    // The rows are copied out and the statement is stepped to its end before any event is sent, so
    // a slow page does not keep a read of the database open.
    for (;;) {
        auto row = select->step();
        if (!row) return storage(row.error());
        if (!*row) break;
        page.rows.emplace_back(static_cast<std::uint64_t>(select->column_int64(0)), select->column_text(1));
    }
    return page;
}

// Sends the events after `after` page by page until a short page. Gives the last sequence sent.
Result<std::uint64_t> send_pages(sqlite::Database& db, const std::string& owner, const std::string& run,
                                 std::uint64_t after, std::size_t page_size, const Forwarder& forwarder) {
    // With pages of 256, 600 events go out as 256, 256 and 88, and the short page ends the loop.
    // With exactly 512, a third read finds nothing and ends it.
    for (;;) {
        TELLAN_TRY(auto page, read_page(db, owner, run, after, page_size));
        for (auto& [sequence, body] : page.rows) {
            TELLAN_RETURN_IF_ERROR(forwarder.replayed(body));
            // Moves on only after the event was taken, so the number returned is that of an event
            // the page really has.
            after = sequence;
        }
        if (page.rows.size() < page_size) return after;
    }
}

}  // namespace

std::optional<Result<void>> run_stream_live_work(
    RunStreamStore& store, const std::string& owner, const std::string& run, const std::string& request,
    const std::function<Result<void>(sqlite::Database&, const json::Value&)>& work) {
    std::shared_ptr<RunStream> stream = store.live(owner, run);
    if (!stream) return std::nullopt;
    // `work` runs under this lock, which is not recursive: it must not use the run's sink,
    // run_stream_viewed or a replay of the same run, or it would wait for itself.
    std::lock_guard lock(stream->mutex);
    auto it = stream->requests.find(request);
    return work(stream->db, it == stream->requests.end() ? json::Value() : it->second);
}

bool run_stream_viewed(RunStreamStore& store, const std::string& owner, const std::string& run) {
    std::shared_ptr<RunStream> stream = store.live(owner, run);
    if (!stream) return false;
    std::lock_guard lock(stream->mutex);
    return static_cast<bool>(stream->forwarder);
}

Result<json::Value> run_stream_replay(RunStreamStore& store, const std::string& owner, const std::string& run,
                                      const std::string& conversation, std::uint64_t after_sequence,
                                      const Forwarder& forwarder, std::size_t page_size) {
    // With a size of 0 no page could ever be shorter than the size, and send_pages would never
    // end.
    if (page_size == 0) page_size = 1;
    // Looked up before the row is read. In the other order, a run finishing in between could be
    // read as "running", then be missing from the registry and be reported as "unavailable".
    std::shared_ptr<RunStream> stream = store.live(owner, run);
    TELLAN_TRY(auto db, open_stream_db(store.path()));

    std::string status;
    json::Value result, error;
    {
        // The statement lives only in this block. Left open, it would hold the connection to the
        // database as it was at this moment, and the reads below would miss newer events.
        auto row = db.prepare("SELECT conversation, status, result, error FROM stream_runs WHERE owner = ?1 AND run = ?2");
        if (!row) return storage(row.error());
        row->bind(1, owner).bind(2, run);
        auto found = row->step();
        if (!found) return storage(found.error());
        if (!*found) return fail("CODEX_RUN_NOT_FOUND", "原执行不存在或属于其他账号");
        if (row->column_text(0) != conversation) return fail("CODEX_RUN_CONFLICT", "原执行与会话不匹配");
        // SQLite takes no sequence past the signed 64-bit range.
        if (after_sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return storage();
        status = row->column_text(1);
        result = parsed_or_null(*row, 2);
        error = parsed_or_null(*row, 3);
    }

    // Pages go out without the run's lock, so a long replay never stalls the run; the lock is
    // taken only for the last page and the swap, so every event arrives once and in order.
    auto sent = send_pages(db, owner, run, after_sequence, page_size, forwarder);
    if (!sent) return std::unexpected(sent.error());
    // Declared outside the branch so that it lasts until the function returns: the callbacks read
    // further down need it as well.
    std::unique_lock<std::mutex> lock;
    if (stream) {
        lock = std::unique_lock(stream->mutex);
        // Goes on from the last event sent. If the first pass ended at 600 and 601 to 603 came
        // meanwhile, they go out here, and the new forwarder gets 604 first because nothing can be
        // added while the lock is held.
        sent = send_pages(db, owner, run, *sent, page_size, forwarder);
        if (!sent) return std::unexpected(sent.error());
        // Takes the place of any page that was attached before, which gets no more events from
        // this run.
        stream->forwarder = forwarder;
    }

    json::Array replied;
    std::set<std::string> replied_set;
    {
        auto rows = db.prepare("SELECT request FROM stream_replies WHERE owner = ?1 AND run = ?2");
        if (!rows) return storage(rows.error());
        rows->bind(1, owner).bind(2, run);
        for (;;) {
            auto row = rows->step();
            if (!row) return storage(row.error());
            if (!*row) break;
            replied_set.insert(rows->column_text(0));
            replied.emplace_back(rows->column_text(0));
        }
    }
    // The live run knows where its callbacks are: only their rows are read, under the lock.
    json::Array pending;
    if (status == "running" && stream) {
        auto select = db.prepare("SELECT body FROM stream_events WHERE owner = ?1 AND run = ?2 AND sequence = ?3");
        if (!select) return storage(select.error());
        // Unanswered callbacks are listed whatever `after_sequence` was, so a page also gets those
        // it had already received before it was reloaded.
        for (const auto& [sequence, request] : stream->callbacks) {
            if (replied_set.contains(request)) continue;
            // SQLite refuses to bind a statement that was stepped and not reset.
            select->reset();
            select->bind(1, owner).bind(2, run).bind(3, static_cast<std::int64_t>(sequence));
            auto row = select->step();
            if (!row) return storage(row.error());
            // A row that is missing, and below a text that is no JSON object, is passed over, so
            // one bad event does not cost the page its other callbacks.
            if (!*row) continue;
            auto event = json::parse(select->column_text(0));
            if (!event || !event->is_object()) continue;
            // The event is given here outside the numbered stream, so its number is taken off. The
            // other stamps stay.
            event->as_object().erase("sequence");
            pending.push_back(std::move(*event));
        }
    }
    // The row says "running" but nothing in this process writes the run, as after a restart. Only
    // the answer changes; the row stays as it is.
    if (status == "running" && !stream) status = "unavailable";
    return json::object({{"status", status},
                         {"result", std::move(result)},
                         {"error", std::move(error)},
                         {"repliedRequestIds", json::Value(std::move(replied))},
                         {"pendingCallbacks", json::Value(std::move(pending))}});
}

}  // namespace tellan::codex_stream

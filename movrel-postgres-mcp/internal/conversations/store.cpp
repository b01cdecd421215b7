// The conversation store over SQLite: schema and migration, the records' JSON
// forms, and the derived title and preview.
#include "conversations/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/utc_time.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::conversations {
namespace {

using tellan::fail;

// Keeps users' chat conversations as rows of one SQLite table, with the whole message list stored
// as JSON text in a single column. Incoming JSON is decoded strictly into records, written back as
// text on create or update, and decoded again when a row is read. Title and preview are worked out
// from the messages, until a rename fixes the title. A store comes from NewStore, which opens the
// file and brings the schema up to date first. Writers hold mu_ exclusively and readers share it,
// since they all work on one connection.
constexpr const char* kCode = "conversations";
// Both limits count bytes, not characters, and include the dots: a longer title keeps at most 47
// bytes of text and a longer preview at most 97.
constexpr std::size_t kTitleMax = 50;
constexpr std::size_t kPreviewMax = 100;

// A missing key and an explicit null both give the empty string, so callers can't tell them apart;
// any other type is an error that names the key.
tellan::Result<std::string> optional_text(const json::Value& obj, std::string_view key) {
    const auto* v = jsontext::Field(obj, key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return fail(kCode, fmt::format("{} is not a string", key));
    return v->as_string();
}

tellan::Result<Message> decode_message(const json::Value& v) {
    Message m;
    // A null entry in the list becomes a message with every field at its default instead of
    // failing the whole list.
    if (v.is_null()) return m;
    if (!v.is_object()) return fail(kCode, "message is not an object");
    auto role = optional_text(v, "role");
    auto ts = optional_text(v, "timestamp");
    auto provider = optional_text(v, "provider");
    auto model = optional_text(v, "model");
    // All four fields are read before any is checked, so with several bad ones the error reported
    // is the first in this order, not in the order of the JSON.
    for (auto* r : {&role, &ts, &provider, &model})
        if (!*r) return std::unexpected(r->error());
    m.role = *role, m.timestamp = *ts, m.provider = *provider, m.model = *model;
    // Content is taken as it stands, whatever its JSON type; DeriveTitle and DerivePreview
    // therefore test for a string before using it.
    if (const auto* c = jsontext::Field(v, "content")) m.content = *c;
    if (const auto* a = jsontext::Field(v, "activity"); a != nullptr && !a->is_null()) {
        if (!a->is_array()) return fail(kCode, "activity is not an array");
        for (const auto& e : a->as_array()) {
            // Null entries pass and are kept, so the list can hold nulls beside objects; their
            // inner keys are not examined.
            if (!e.is_object() && !e.is_null()) return fail(kCode, "activity entry is not an object");
            m.activity.push_back(e);
        }
    }
    if (const auto* e = jsontext::Field(v, "isError"); e != nullptr && !e->is_null()) {
        if (!e->is_bool()) return fail(kCode, "isError is not a boolean");
        m.isError = e->as_bool();
    }
    return m;
}

// Leaves out the optional fields at their default value, which decode_message restores when the
// key is missing, so a message survives storing and reading. Role and content are written even
// when empty or null.
void write_message(jsontext::Out& out, const Message& m) {
    out.BeginObject();
    out.Member("role", m.role);
    out.MemberValue("content", m.content);
    if (!m.timestamp.empty()) out.Member("timestamp", m.timestamp);
    if (!m.provider.empty()) out.Member("provider", m.provider);
    if (!m.model.empty()) out.Member("model", m.model);
    if (!m.activity.empty()) {
        out.Key("activity");
        out.BeginArray();
        for (const auto& a : m.activity) out.Value(a);
        out.EndArray();
    }
    if (m.isError) {
        out.Key("isError");
        out.Bool(true);
    }
    out.EndObject();
}

std::string json_instant(Instant t) {
    // The cast takes the nanosecond instant to the system clock's own tick, which may be coarser
    // on some platforms; the value kept in the database is formatted separately by
    // FormatStoredInstant.
    return textfmt::UtcNanosStamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// Only the message text survives: the SQLite result code is dropped here, so a caller that has to
// act on the code, as Create does, must look at it before wrapping.
tellan::CommandError wrap(std::string_view what, const tellan::sqlite::Error& e) {
    return {kCode, fmt::format("{}: {}", what, e.message)};
}

// Creates the missing folders of the path, each readable by its owner only.
bool make_private_dirs(const std::filesystem::path& folder, std::string& error) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        // Each prefix of the path is tried in turn, for "a/b/c" first "a", then "a/b", then
        // "a/b/c". One that exists already reports EEXIST and keeps the mode it has; 0700 applies
        // to newly made folders only.
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            error = fmt::format("mkdir {}: {}", built.string(), std::strerror(errno));
            return false;
        }
    }
    std::error_code ec;
    // EEXIST is also what mkdir reports for a plain file of that name, so the end of the path is
    // checked to be a folder. An empty path skips the loop and fails here.
    if (!std::filesystem::is_directory(folder, ec)) {
        error = fmt::format("mkdir {}: not a directory", folder.string());
        return false;
    }
    return true;
}

}  // namespace

tellan::Result<Messages> DecodeMessages(const json::Value& v) {
    if (v.is_null()) return Messages{};
    if (!v.is_array()) return fail(kCode, "messages is not an array");
    std::vector<Message> list;
    // One bad entry rejects the whole list; no partial result is returned.
    for (const auto& e : v.as_array()) {
        auto m = decode_message(e);
        if (!m) return std::unexpected(m.error());
        list.push_back(std::move(*m));
    }
    return Messages(std::move(list));
}

tellan::Result<ChangeRequest> DecodeChangeRequest(const json::Value& v) {
    ChangeRequest r;
    // A null body counts as a request with empty texts and no message list.
    if (v.is_null()) return r;
    if (!v.is_object()) return fail(kCode, "request is not an object");
    auto provider = optional_text(v, "provider");
    auto model = optional_text(v, "model");
    auto connection = optional_text(v, "connection");
    for (auto* t : {&provider, &model, &connection})
        if (!*t) return std::unexpected(t->error());
    r.provider = *provider, r.model = *model, r.connection = *connection;
    // Without this key r.messages stays absent, which is the same result as an explicit null,
    // while [] gives a present but empty list.
    if (const auto* m = jsontext::Field(v, "messages")) {
        auto messages = DecodeMessages(*m);
        if (!messages) return std::unexpected(messages.error());
        r.messages = std::move(*messages);
    }
    return r;
}

void WriteMessages(jsontext::Out& out, const Messages& messages) {
    // An absent list is written as the JSON word null, not as an SQL NULL, so it satisfies the NOT
    // NULL rule of the messages column and reads back as absent.
    if (!messages) return out.Null();
    out.BeginArray();
    for (const auto& m : *messages) write_message(out, m);
    out.EndArray();
}

void WriteConversation(jsontext::Out& out, const Conversation& c) {
    out.BeginObject();
    out.Member("id", c.id);
    out.Member("username", c.username);
    out.Member("title", c.title);
    if (!c.provider.empty()) out.Member("provider", c.provider);
    if (!c.model.empty()) out.Member("model", c.model);
    if (!c.connection.empty()) out.Member("connection", c.connection);
    // The messages key is written even for an absent list, with null as its value, unlike the
    // three optional texts above it.
    out.Key("messages");
    WriteMessages(out, c.messages);
    out.Member("created_at", json_instant(c.created_at));
    out.Member("updated_at", json_instant(c.updated_at));
    out.EndObject();
}

void WriteSummary(jsontext::Out& out, const ConversationSummary& s) {
    out.BeginObject();
    out.Member("id", s.id);
    out.Member("title", s.title);
    if (!s.connection.empty()) out.Member("connection", s.connection);
    out.Member("created_at", json_instant(s.created_at));
    out.Member("updated_at", json_instant(s.updated_at));
    out.Member("preview", s.preview);
    out.EndObject();
}

std::string CutText(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // The dots take three of the max bytes, so max must be at least 3 or this unsigned subtraction
    // wraps round. With max 50 and a two-byte character at bytes 46 and 47, keep starts at 47,
    // sees a continuation byte and drops to 46; the result is 49 bytes long.
    std::size_t keep = max - 3;
    // Back off over continuation bytes so that no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + "...";
}

std::string DeriveTitle(const Messages& messages) {
    if (messages) {
        for (const auto& m : *messages) {
            if (m.role != "user") continue;
            if (m.content.is_string() && !m.content.as_string().empty()) return CutText(m.content.as_string(), kTitleMax);
            // Only the first user message counts. If its content is empty or not a string the
            // search ends here and the default title is used, even when a later user message has
            // text.
            break;
        }
    }
    return "New conversation";
}

std::string DerivePreview(const Messages& messages) {
    if (messages) {
        for (const auto& m : *messages) {
            // Unlike DeriveTitle, this goes on past user messages whose content is not a string,
            // and it accepts an empty string as the answer.
            if (m.role == "user" && m.content.is_string()) return CutText(m.content.as_string(), kPreviewMax);
        }
    }
    return {};
}

// Writes UTC text whose plain byte order is also time order for four-digit years: a space sorts
// before '.' and before the digits, so a shorter fraction comes before a longer one that extends
// it. List relies on this when it sorts by updated_at.
std::string FormatStoredInstant(Instant t) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(t - day)};
    // Flooring, not truncating, keeps the fraction between 0 and 999999999 for instants before
    // 1970 as well.
    auto frac = (t - floor<seconds>(t)).count();
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                   hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (frac != 0) {
        // Padding to nine digits keeps the leading zeros that give the fraction its size: 5
        // milliseconds is 5000000, becomes "005000000" and is cut to "005". A zero fraction never
        // gets here, so a digit always remains after the point.
        auto digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " +0000 UTC";
}

std::optional<Instant> ParseStoredInstant(std::string_view text) {
    std::string t(text);
    // A trailing zone name ("... +0000 UTC") follows the numeric offset.
    if (auto sp = t.rfind(' '); sp != std::string::npos && sp + 1 < t.size() && std::isalpha(static_cast<unsigned char>(t[sp + 1])) &&
                                t.find(' ') < sp) {
        auto before = t.substr(0, sp);
        auto prev = before.rfind(' ');
        // The last word is dropped only when a signed offset stands before it: "1970-01-01
        // 00:00:01 +0000 UTC" loses " UTC", while a text without such a pair goes to the parser
        // unchanged.
        if (prev != std::string::npos && (before[prev + 1] == '+' || before[prev + 1] == '-')) t = before;
    }
    auto parsed = tellan::parse_rfc3339(t);
    if (!parsed) return std::nullopt;
    return Instant(std::chrono::seconds(parsed->seconds) + std::chrono::nanoseconds(parsed->nanos));
}

tellan::Result<std::unique_ptr<Store>> Store::NewStore(const std::string& folder, Clock clock) {
    // An empty std::function would throw when called, so the default is put in before the clock is
    // moved into the store.
    if (!clock) clock = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
    std::string error;
    if (!make_private_dirs(folder, error)) return fail(kCode, "failed to create data directory: " + error);
    auto path = (std::filesystem::path(folder) / "conversations.db").string();
    tellan::sqlite::OpenOptions options;
    options.uri = false;
    // Readers hold mu_ only in shared mode and may use the connection at the same time, so
    // SQLite's own mutex has to stay on.
    options.no_mutex = false;
    options.private_file = true;
    auto db = tellan::sqlite::Database::open(path, options);
    if (!db) return std::unexpected(wrap("failed to open database", db.error()));
    // A file made by an older version may be readable by others; so may its journals.
    for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
    if (auto r = tellan::sqlite::enable_wal(*db); !r) return std::unexpected(wrap("failed to enable WAL mode", r.error()));
    if (auto r = db->exec("PRAGMA foreign_keys=ON"); !r) return std::unexpected(wrap("failed to enable foreign keys", r.error()));
    std::unique_ptr<Store> store(new Store(std::move(*db), path, std::move(clock)));
    // If the schema step fails, the unique_ptr destroys the half-ready store and the caller gets
    // only the error.
    if (auto r = store->initSchema(); !r) {
        return fail(kCode, "failed to initialize schema: " + r.error().message);
    }
    return store;
}

tellan::Result<void> Store::initSchema() {
    // IF NOT EXISTS leaves a table from an earlier run exactly as it is, columns included, which
    // is why the loop below has to check for them.
    auto created = db_.exec(
        "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, username TEXT NOT NULL, title TEXT NOT NULL, "
        "provider TEXT DEFAULT '', model TEXT DEFAULT '', connection TEXT DEFAULT '', messages TEXT NOT NULL, "
        "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, title_renamed INTEGER DEFAULT 0);"
        "CREATE INDEX IF NOT EXISTS idx_conversations_username ON conversations(username);"
        "CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at DESC);");
    if (!created) return fail(kCode, created.error().message);
    // Older files lack some of the later columns; each is added on its own.
    // title_renamed marks a title set by a rename; older rows count as derived.
    for (auto [column, type] : {std::pair{"provider", "TEXT DEFAULT ''"}, std::pair{"model", "TEXT DEFAULT ''"},
                                std::pair{"connection", "TEXT DEFAULT ''"}, std::pair{"title_renamed", "INTEGER DEFAULT 0"}}) {
        // SQLite has no "ADD COLUMN IF NOT EXISTS", so the column is looked up first. This makes
        // the migration repeatable: on a current file every count is 1 and nothing is altered.
        auto count = db_.prepare("SELECT COUNT(*) FROM pragma_table_info('conversations') WHERE name = ?");
        if (!count) return fail(kCode, count.error().message);
        count->bind(1, column);
        auto row = count->step();
        if (!row) return fail(kCode, row.error().message);
        if (*row && count->column_int64(0) > 0) continue;
        // Names and types can't be bound as parameters in ALTER TABLE; they are formatted in,
        // which is possible because they come from the fixed list above.
        if (auto r = db_.exec(fmt::format("ALTER TABLE conversations ADD COLUMN {} {}", column, type)); !r) {
            return std::unexpected(wrap(fmt::format("failed to add {} column", column), r.error()));
        }
    }
    return {};
}

std::int64_t Store::nextIDNumber() {
    auto now = clock_().time_since_epoch().count();
    // Numbers rise strictly within one store even if the clock stalls or goes back: after 100, a
    // clock at 90 gives 101 and a clock at 250 gives 250. The caller must hold mu_ exclusively.
    last_id_ = now > last_id_ ? now : last_id_ + 1;
    return last_id_;
}

tellan::Result<Conversation> Store::Create(const std::string& username, const std::string& provider,
                                           const std::string& model, const std::string& connection,
                                           const Messages& messages) {
    std::unique_lock lock(mu_);
    Conversation c;
    c.username = username;
    c.title = DeriveTitle(messages);
    c.provider = provider, c.model = model, c.connection = connection;
    c.messages = messages;
    c.created_at = clock_();
    c.updated_at = clock_();
    jsontext::Out out;
    WriteMessages(out, messages);
    // The text and both times are built once, before the loop, so a retry changes nothing but the
    // id.
    auto text = out.Take();
    auto created = FormatStoredInstant(c.created_at), updated = FormatStoredInstant(c.updated_at);
    // An id already taken (a file from a run whose clock was ahead) moves on to the next number.
    for (;;) {
        c.id = fmt::format("conv_{}", nextIDNumber());
        auto stmt = db_.prepare(
            "INSERT INTO conversations (id, username, title, provider, model, connection, messages, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!stmt) return std::unexpected(wrap("failed to insert conversation", stmt.error()));
        stmt->bind(1, c.id).bind(2, username).bind(3, c.title).bind(4, provider).bind(5, model).bind(6, connection);
        stmt->bind(7, text).bind(8, created).bind(9, updated);
        auto r = stmt->run();
        if (r) return c;
        // Only a clash on the primary key leads to another round; any other failure returns, so a
        // full disk or a locked file can't keep the loop running.
        if (r.error().code != SQLITE_CONSTRAINT_PRIMARYKEY) return std::unexpected(wrap("failed to insert conversation", r.error()));
    }
}

tellan::Result<Conversation> Store::Update(const std::string& id, const std::string& username,
                                           const std::string& provider, const std::string& model,
                                           const std::string& connection, const Messages& messages) {
    std::unique_lock lock(mu_);
    // The owner is read separately so that a missing conversation and one belonging to somebody
    // else give different errors; Rename and Delete report the two as one.
    auto owner = db_.prepare("SELECT username FROM conversations WHERE id = ?");
    if (!owner) return std::unexpected(wrap("failed to query conversation", owner.error()));
    owner->bind(1, id);
    auto row = owner->step();
    if (!row) return std::unexpected(wrap("failed to query conversation", row.error()));
    if (!*row) return fail(kCode, "conversation not found");
    if (owner->column_text(0) != username) return fail(kCode, "access denied");
    jsontext::Out out;
    WriteMessages(out, messages);
    // Replaces all the fields, so an empty provider or an absent message list overwrites what was
    // stored. Only the title is conditional: it follows the messages until Rename sets
    // title_renamed to 1.
    auto stmt = db_.prepare(
        "UPDATE conversations SET title = CASE WHEN title_renamed = 1 THEN title ELSE ? END, provider = ?, "
        "model = ?, connection = ?, messages = ?, updated_at = ? WHERE id = ? AND username = ?");
    if (!stmt) return std::unexpected(wrap("failed to update conversation", stmt.error()));
    stmt->bind(1, DeriveTitle(messages)).bind(2, provider).bind(3, model).bind(4, connection).bind(5, out.Text());
    stmt->bind(6, FormatStoredInstant(clock_())).bind(7, id).bind(8, username);
    if (auto r = stmt->run(); !r) return std::unexpected(wrap("failed to update conversation", r.error()));
    // The row is read back because the stored title may differ from the derived one. Calling Get
    // here would lock mu_ a second time, which a shared_mutex does not allow.
    return getUnlocked(id, username);
}

tellan::Result<Conversation> Store::Get(const std::string& id, const std::string& username) {
    std::shared_lock lock(mu_);
    return getUnlocked(id, username);
}

// The caller must already hold mu_, shared or exclusive. Another user's conversation simply
// doesn't match the query and is reported as not found.
tellan::Result<Conversation> Store::getUnlocked(const std::string& id, const std::string& username) {
    auto stmt = db_.prepare(
        "SELECT id, username, title, provider, model, connection, messages, created_at, updated_at FROM "
        "conversations WHERE id = ? AND username = ?");
    if (!stmt) return std::unexpected(wrap("failed to query conversation", stmt.error()));
    stmt->bind(1, id).bind(2, username);
    auto row = stmt->step();
    if (!row) return std::unexpected(wrap("failed to query conversation", row.error()));
    if (!*row) return fail(kCode, "conversation not found");
    Conversation c;
    c.id = stmt->column_text(0), c.username = stmt->column_text(1), c.title = stmt->column_text(2);
    c.provider = stmt->column_text(3), c.model = stmt->column_text(4), c.connection = stmt->column_text(5);
    auto created = ParseStoredInstant(stmt->column_text(7));
    auto updated = ParseStoredInstant(stmt->column_text(8));
    if (!created || !updated) return fail(kCode, "failed to query conversation: unreadable time");
    c.created_at = *created, c.updated_at = *updated;
    auto parsed = json::parse(stmt->column_text(6));
    if (!parsed) return fail(kCode, "failed to unmarshal messages: " + parsed.error());
    auto messages = DecodeMessages(*parsed);
    // A message list that can't be decoded fails the read, whereas List only leaves that row's
    // preview empty.
    if (!messages) return fail(kCode, "failed to unmarshal messages: " + messages.error().message);
    c.messages = std::move(*messages);
    return c;
}

tellan::Result<std::vector<ConversationSummary>> Store::List(const std::string& username, std::int64_t limit,
                                                             std::int64_t offset) {
    std::shared_lock lock(mu_);
    // Zero or less means 50 and anything above 100 means 100. The lower check matters because
    // SQLite treats a negative LIMIT as no limit at all.
    if (limit <= 0) limit = 50;
    if (limit > 100) limit = 100;
    auto stmt = db_.prepare(
        "SELECT id, title, connection, messages, created_at, updated_at FROM conversations WHERE username = ? "
        "ORDER BY updated_at DESC LIMIT ? OFFSET ?");
    if (!stmt) return std::unexpected(wrap("failed to query conversations", stmt.error()));
    stmt->bind(1, username).bind(2, limit).bind(3, offset);
    std::vector<ConversationSummary> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(wrap("error iterating rows", row.error()));
        if (!*row) break;
        ConversationSummary s;
        s.id = stmt->column_text(0), s.title = stmt->column_text(1), s.connection = stmt->column_text(2);
        auto created = ParseStoredInstant(stmt->column_text(4));
        auto updated = ParseStoredInstant(stmt->column_text(5));
        // One row with an unreadable time fails the whole listing, not just that row.
        if (!created || !updated) return fail(kCode, "failed to scan row: unreadable time");
        s.created_at = *created, s.updated_at = *updated;
        if (auto parsed = json::parse(stmt->column_text(3))) {
            if (auto messages = DecodeMessages(*parsed)) s.preview = DerivePreview(*messages);
        }
        out.push_back(std::move(s));
    }
    return out;
}

tellan::Result<void> Store::Rename(const std::string& id, const std::string& username, const std::string& title) {
    std::unique_lock lock(mu_);
    auto stmt = db_.prepare(
        "UPDATE conversations SET title = ?, title_renamed = 1, updated_at = ? WHERE id = ? AND username = ?");
    if (!stmt) return std::unexpected(wrap("failed to rename conversation", stmt.error()));
    stmt->bind(1, title).bind(2, FormatStoredInstant(clock_())).bind(3, id).bind(4, username);
    if (auto r = stmt->run(); !r) return std::unexpected(wrap("failed to rename conversation", r.error()));
    // sqlite3_changes reports on the connection's latest write, so it has to be read while mu_ is
    // still held. SQLite counts matched rows even if the values stay the same, so 0 means no such
    // row for this user.
    if (sqlite3_changes(db_.handle()) == 0) return fail(kCode, "conversation not found or access denied");
    return {};
}

tellan::Result<void> Store::Delete(const std::string& id, const std::string& username) {
    std::unique_lock lock(mu_);
    auto stmt = db_.prepare("DELETE FROM conversations WHERE id = ? AND username = ?");
    if (!stmt) return std::unexpected(wrap("failed to delete conversation", stmt.error()));
    stmt->bind(1, id).bind(2, username);
    if (auto r = stmt->run(); !r) return std::unexpected(wrap("failed to delete conversation", r.error()));
    if (sqlite3_changes(db_.handle()) == 0) return fail(kCode, "conversation not found or access denied");
    return {};
}

// Having nothing to delete is a success with count 0, unlike Delete, which fails when no row
// matches.
tellan::Result<std::int64_t> Store::DeleteAll(const std::string& username) {
    std::unique_lock lock(mu_);
    auto stmt = db_.prepare("DELETE FROM conversations WHERE username = ?");
    if (!stmt) return std::unexpected(wrap("failed to delete conversations", stmt.error()));
    stmt->bind(1, username);
    if (auto r = stmt->run(); !r) return std::unexpected(wrap("failed to delete conversations", r.error()));
    return static_cast<std::int64_t>(sqlite3_changes64(db_.handle()));
}

tellan::Result<void> Store::Close() {
    // The exclusive lock waits for running operations to finish before the connection is replaced
    // by an empty one; a second call returns early.
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    db_ = tellan::sqlite::Database();
    return {};
}

}  // namespace movrel::conversations

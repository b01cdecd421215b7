// The signed-in users' chat conversations, kept in one SQLite file; every
// operation acts for one user name and never reaches another user's rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jsontext/jsontext.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace movrel::conversations {

namespace json = tellan::json;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using Clock = std::function<Instant()>;

struct Message {
    std::string role;
    json::Value content;  // any JSON value; null when absent
    std::string timestamp;
    std::string provider;
    std::string model;
    std::vector<json::Value> activity;  // JSON objects
    bool isError = false;
};

// An absent list is kept apart from an empty one: it is stored as null.
using Messages = std::optional<std::vector<Message>>;

struct Conversation {
    std::string id;
    std::string username;
    std::string title;
    std::string provider;
    std::string model;
    std::string connection;
    Messages messages;
    Instant created_at;
    Instant updated_at;
};

struct ConversationSummary {
    std::string id;
    std::string title;
    std::string connection;
    Instant created_at;
    Instant updated_at;
    std::string preview;
};

// The body of a create or an update.
struct ChangeRequest {
    std::string provider;
    std::string model;
    std::string connection;
    Messages messages;
};

// Reads a message list (null, or an array of message objects); keys outside
// the record are dropped. Fails on a value of the wrong type.
tellan::Result<Messages> DecodeMessages(const json::Value& v);
// Reads a create or update body (null or an object).
tellan::Result<ChangeRequest> DecodeChangeRequest(const json::Value& v);

void WriteMessages(jsontext::Out& out, const Messages& messages);
void WriteConversation(jsontext::Out& out, const Conversation& c);
void WriteSummary(jsontext::Out& out, const ConversationSummary& s);

// The title of the first user message's text, or "New conversation".
std::string DeriveTitle(const Messages& messages);
// The first user message whose content is a text, or empty.
std::string DerivePreview(const Messages& messages);
// Text longer than `max` bytes becomes its longest whole-character head of at
// most `max` - 3 bytes followed by "...".
std::string CutText(std::string_view text, std::size_t max);

// "YYYY-MM-DD hh:mm:ss[.fraction] +0000 UTC", and back.
std::string FormatStoredInstant(Instant t);
std::optional<Instant> ParseStoredInstant(std::string_view text);

class Store {
public:
    // Opens (and creates or migrates) conversations.db in the folder. The clock
    // defaults to the system clock.
    static tellan::Result<std::unique_ptr<Store>> NewStore(const std::string& folder, Clock clock = {});

    tellan::Result<Conversation> Create(const std::string& username, const std::string& provider,
                                        const std::string& model, const std::string& connection,
                                        const Messages& messages);
    tellan::Result<Conversation> Update(const std::string& id, const std::string& username,
                                        const std::string& provider, const std::string& model,
                                        const std::string& connection, const Messages& messages);
    tellan::Result<Conversation> Get(const std::string& id, const std::string& username);
    tellan::Result<std::vector<ConversationSummary>> List(const std::string& username, std::int64_t limit,
                                                          std::int64_t offset);
    tellan::Result<void> Rename(const std::string& id, const std::string& username, const std::string& title);
    tellan::Result<void> Delete(const std::string& id, const std::string& username);
    tellan::Result<std::int64_t> DeleteAll(const std::string& username);
    tellan::Result<void> Close();

    const std::string& Path() const { return path_; }

private:
    Store(tellan::sqlite::Database db, std::string path, Clock clock)
        : db_(std::move(db)), path_(std::move(path)), clock_(std::move(clock)) {}
    tellan::Result<void> initSchema();
    tellan::Result<Conversation> getUnlocked(const std::string& id, const std::string& username);
    std::int64_t nextIDNumber();

    tellan::sqlite::Database db_;  // opened in serialised mode: shared holders read at once
    std::shared_mutex mu_;
    std::string path_;
    Clock clock_;
    std::int64_t last_id_ = 0;  // under mu_ held exclusively
    bool closed_ = false;
};

}  // namespace movrel::conversations

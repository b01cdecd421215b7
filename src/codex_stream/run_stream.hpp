// The run-stream store: `run-streams.sqlite` with every agent turn's status, result and
// numbered events, the registry of the runs being written, and the replay a reconnecting
// page uses to catch up without gap or repeat.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"

namespace tellan::codex_stream {

inline constexpr std::string_view kStreamStorage = "无法保存会话恢复记录";
// A stored event that is no JSON, met by a replay.
inline constexpr std::string_view kStreamCorrupt = "会话恢复记录损坏";

// Passes one event to a page; an error means the page can no longer take events. A page that
// takes text gets the stored text itself (no second serialising, and a replay parses nothing);
// one that takes the value gets it parsed.
class Forwarder {
public:
    using OfValue = std::function<Result<void>(const json::Value& event)>;
    using OfText = std::function<Result<void>(std::string_view text)>;

    Forwarder() = default;
    Forwarder(std::nullptr_t) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Forwarder> &&
                 std::is_invocable_r_v<Result<void>, F&, const json::Value&>)
    Forwarder(F of_value) : of_value_(std::move(of_value)) {}
    static Forwarder of_text(OfText of_text) {
        Forwarder forwarder;
        forwarder.of_text_ = std::move(of_text);
        return forwarder;
    }

    // An event and the text it is stored as.
    Result<void> operator()(const json::Value& event, std::string_view text) const {
        return of_text_ ? of_text_(text) : of_value_(event);
    }
    // An event alone (its text made when the page takes text).
    Result<void> operator()(const json::Value& event) const;
    // A stored text alone; CODEX_STREAM_STORAGE when a value is wanted and the text is no JSON.
    Result<void> stored(std::string_view text) const;
    // A text read back from the store: as stored(), but one that is no JSON is refused for a
    // page that takes text too.
    Result<void> replayed(std::string_view text) const;
    explicit operator bool() const { return of_text_ || of_value_; }

private:
    OfValue of_value_;
    OfText of_text_;
};

// One event to store: a value, or an event object's members as written (the text between its
// braces, none of them "sequence", "runId", "conversationId", "emittedAt" or "requestId"),
// stored and forwarded without being parsed.
struct StreamEntry {
    json::Value value;
    std::string members;
    bool text = false;

    explicit StreamEntry(json::Value event) : value(std::move(event)) {}
    static StreamEntry of_members(std::string members) {
        StreamEntry entry(nullptr);
        entry.members = std::move(members);
        entry.text = true;
        return entry;
    }
    // The event as a value (members parsed); null when they are no JSON.
    json::Value to_value() &&;
};

// Numbers, stores and forwards the events of a run: one at a time, or several stored in one
// transaction and then forwarded in order.
class EventSink {
public:
    using One = std::function<Result<void>(json::Value event)>;
    using Many = std::function<Result<void>(std::vector<StreamEntry> events)>;

    EventSink() = default;
    EventSink(std::nullptr_t) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, EventSink> && std::is_invocable_r_v<Result<void>, F&, json::Value>)
    EventSink(F one) : one_(std::move(one)) {}
    EventSink(One one, Many many) : one_(std::move(one)), many_(std::move(many)) {}

    Result<void> operator()(json::Value event) const { return one_(std::move(event)); }
    // A sink without its own form for several takes them one by one, up to the first error.
    Result<void> all(std::vector<StreamEntry> events) const;
    Result<void> all(std::vector<json::Value> events) const;
    explicit operator bool() const { return static_cast<bool>(one_); }

private:
    One one_;
    Many many_;
};

struct RunStream;

// CODEX_STREAM_STORAGE "无法保存会话恢复记录".
std::unexpected<CommandError> storage();
// The same for a failure of the store's database, whose SQLite reason (given, or the
// connection's last) goes to standard error: the message is the fixed text the page shows.
std::unexpected<CommandError> storage(const sqlite::Error& cause);
std::unexpected<CommandError> storage(const sqlite::Database& db);
// A connection to the store, its tables made: an idle one the process keeps when there is one,
// so that a use never closes the file's last connection (which folds the log back each time).
Result<sqlite::KeptDatabase> open_stream_db(const std::filesystem::path& path);

class RunStreamStore {
public:
    explicit RunStreamStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    // The live run under owner:run, or null.
    std::shared_ptr<RunStream> live(const std::string& owner, const std::string& run) const;
    void insert(const std::string& owner, const std::string& run, std::shared_ptr<RunStream> stream);
    // Also forgets the run's secret replies.
    void remove(const std::string& owner, const std::string& run);

    // Replies holding secrets: kept in memory only, until their run leaves the registry.
    void keep_secret_reply(const std::string& owner, const std::string& run, const std::string& request,
                           json::Value response);
    std::optional<json::Value> secret_reply(const std::string& owner, const std::string& run,
                                            const std::string& request) const;

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<RunStream>> live_;
    std::map<std::string, std::map<std::string, json::Value>> secret_replies_;
};

// Records the run as "running" and gives its event sink. CODEX_RUN_CONFLICT for a run id the
// owner used before, whatever its status.
Result<EventSink> run_stream_begin(RunStreamStore& store, const std::string& owner, const std::string& run,
                                   const std::string& conversation, Forwarder forwarder);

// Records the outcome: the value's string "status" (else "completed") with the value, or
// "failed" with {code, message}; then the run leaves the registry.
Result<void> run_stream_finish(RunStreamStore& store, const std::string& owner, const std::string& run,
                               const Result<json::Value>& outcome);

// Runs `work` on the live run's own connection, no event being added meanwhile, with the run's
// "request" event of that id (null when there is none). Nullopt when the run is not live.
std::optional<Result<void>> run_stream_live_work(
    RunStreamStore& store, const std::string& owner, const std::string& run, const std::string& request,
    const std::function<Result<void>(sqlite::Database&, const json::Value&)>& work);

// Whether a page takes the live run's events: false once the page it sent them to is gone
// (until a page reconnects), and for a run that is not live.
bool run_stream_viewed(RunStreamStore& store, const std::string& owner, const std::string& run);

// Replays the events after `after_sequence` to `forwarder`, then (for a live run) makes it the
// run's forwarder: {status, result, error, repliedRequestIds, pendingCallbacks}.
Result<json::Value> run_stream_replay(RunStreamStore& store, const std::string& owner, const std::string& run,
                                      const std::string& conversation, std::uint64_t after_sequence,
                                      const Forwarder& forwarder, std::size_t page_size = 256);

}  // namespace tellan::codex_stream

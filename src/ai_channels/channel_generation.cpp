// One generation over a personal route: recorded as streaming, the key read, the worker run,
// the outcome stored; and the reader that notices generations whose writer is gone.
#include "ai_channels/channel_generation.hpp"

#include <unistd.h>

#include "ai_channels/provider_worker.hpp"
#include "ai_channels/routes.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "codex_runtime/codex_locate.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::ai_channels {
namespace {

// Runs one model request from a first stored row to its stored outcome, and reads such rows back.
// channel_generation_start fixes the account, saves a streaming record, then fetches the key, the
// worker script and the node path and runs the worker; the returned record or the error is saved
// last. Each save also stamps process id, time and writer start, and from these
// agent_generation_read judges whether a row still marked streaming has a live writer.
constexpr std::string_view kGenerationKind = "generation";
// This is 60 s more than the default total of 180 s in TransportLimits, so a run that uses its
// full time is not taken for silent even if its row was saved only at the start.
constexpr std::int64_t kSilentLimitSeconds = 240;

// The newline keeps the two parts apart: "a" with "bc" and "ab" with "c" would both give "abc"
// without it.
std::string generation_key(const std::string& owner, const std::string& id) { return owner + "\n" + id; }

// A record without a string id gives an empty one, so such records of one owner share a single row
// and the last save replaces the others.
std::string record_id(const json::Value& record) {
    const auto* id = record.find("generationId");
    return id && id->is_string() ? id->as_string() : std::string();
}

// The folder of the running program, or an empty path when the link cannot be read.
std::filesystem::path resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

// Replaces the whole row and stamps it with the saving process and the current time, so each save
// restarts the count of silent seconds.
Result<void> generation_record_save(const AiChannels& channels, const std::string& owner, const json::Value& record) {
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    const std::string id = record_id(record);
    // The writer's start goes first: once the row is stored the save has succeeded, and a
    // failure after it would report a stored generation as lost.
    if (!writer_start_record(*db, kGenerationKind, generation_key(owner, id))) return std::unexpected(channel_storage_error());
    // The values go in by position and must follow the column order of the generations table:
    // owner, id, body, pid, updated.
    auto st = db->cached("INSERT OR REPLACE INTO generations VALUES(?,?,?,?,?)");
    if (!st) return std::unexpected(channel_storage_error());
    st->bind(1, owner).bind(2, id).bind(3, json::to_text(record)).bind(4, static_cast<std::int64_t>(::getpid()))
        .bind(5, UtcTime::now().seconds);
    if (!st->run()) return std::unexpected(channel_storage_error());
    // Both tests are needed: the pointer may be null, and calling an empty std::function throws.
    if (channels.generation_saved && *channels.generation_saved) (*channels.generation_saved)(*db, owner, record);
    return {};
}

Result<std::optional<json::Value>> agent_generation_read(const AiChannels& channels, const std::string& owner,
                                                         const std::string& generation_id) {
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    std::string body;
    std::int64_t pid = 0, updated = 0;
    {
        // The braces release the statement before the row may be written again further down, which
        // is why the three values are copied out.
        auto st = db->cached("SELECT body,pid,updated FROM generations WHERE owner=? AND id=?");
        if (!st) return std::unexpected(channel_storage_error());
        st->bind(1, owner).bind(2, generation_id);
        auto row = st->step();
        if (!row) return std::unexpected(channel_storage_error());
        if (!*row) return std::nullopt;
        // SQLite does not hold a column to its declared type, so the types are checked before the
        // values are used.
        if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::integer ||
            st->column_type(2) != sqlite::ColumnType::integer)
            return std::unexpected(channel_storage_error());
        body = st->column_text(0);
        pid = st->column_int64(1);
        updated = st->column_int64(2);
    }
    auto record = json::parse(body);
    if (!record || !record->is_object()) return fail("AI_CHANNEL_STORAGE", "模型请求记录不可读");
    const auto* state = record->find("state");
    // Only streaming rows need a check of their writer; a record with no readable state is
    // returned as stored too.
    if (!state || !state->is_string() || state->as_string() != "streaming") return std::move(*record);
    // A reused process id is not the writer: its start time must match too.
    const auto start = writer_start_read(*db, kGenerationKind, generation_key(owner, generation_id), pid);
    // Both conditions must hold: a live writer whose row is 240 s old still counts, at 241 s it
    // does not. A start of 0 leaves only the process id to go by.
    if (process_alive(pid, start) && UtcTime::now().seconds - updated <= kSilentLimitSeconds) return std::move(*record);
    (*record)["state"] = "failed";
    (*record)["errorCode"] = "PROVIDER_INTERRUPTED";
    // Storing the failed state lets later reads stop at the state check above. The row now carries
    // the reader's process id.
    if (auto saved = generation_record_save(channels, owner, *record); !saved) return std::unexpected(saved.error());
    return std::move(*record);
}

Result<json::Value> channel_generation_start(const app::ManagedState& state, ChannelGenerationRequest request) {
    const auto* channels = state.try_get<AiChannels>();
    if (!channels) return fail("AI_CHANNEL_STORAGE", "模型配置记录不可用");
    // The lambda holds state by reference, which is enough because the overload calls it before
    // returning.
    return channel_generation_start(*channels, [&state] { return app::signed_in_user_id(state); }, std::move(request));
}

Result<json::Value> channel_generation_start(const AiChannels& channels_,
                                             const std::function<Result<std::string>()>& signed_in_user_id,
                                             ChannelGenerationRequest request) {
    const AiChannels* channels = &channels_;
    // The account is asked for once, and the key and every save use that answer, so a change of
    // account during the run does not split the record.
    auto owner = signed_in_user_id();
    if (!owner) return std::unexpected(owner.error());
    const auto& route = request.route;
    // Channel, model and revision come from the route as it was at the start, null where absent.
    // Null token counts with usageKnown false mean unknown usage, not zero.
    json::Value pending = json::Object{
        {"generationId", request.generation_id},
        {"conversationId", request.conversation_id},
        {"state", "streaming"},
        {"errorCode", nullptr},
        {"result", nullptr},
        {"billingScope", "personal"},
        {"channelId", route.channel ? json::Value(route.channel->id) : json::Value()},
        {"selectedModel", route.model ? json::Value(route.model->id) : json::Value()},
        {"channelRevision", route.channel ? json::Value(route.channel->revision) : json::Value()},
        {"inputTokens", nullptr},
        {"outputTokens", nullptr},
        {"usageKnown", false},
    };
    // Saved before the steps that can fail, so their failure has a row to land in; if this save
    // fails, no worker is started.
    if (auto saved = generation_record_save(*channels, *owner, pending); !saved) return std::unexpected(saved.error());

    // The lambda gathers all early returns into one result, so every failure below passes through
    // the single block that stores it.
    auto generation = [&]() -> Result<json::Value> {
        auto key = route_channel_key(*channels, *owner, route);
        if (!key) return std::unexpected(key.error());
        if (!route.model) return fail("AI_MODEL_MISSING", "所选模型已被移除，请重新选择");
        auto script = provider_worker_scripts_write(*channels);
        if (!script) return std::unexpected(script.error());
        auto paths = codex_runtime::codex_node_locate(resource_dir());
        if (!paths) return std::unexpected(paths.error());
        // Key, request body and event sink are moved into the run; afterwards only
        // request.conversation_id is still read, and that was not moved.
        WorkerRun run{paths->node, *script, std::move(*key), route, std::move(request.request), request.generation_id,
                      request.stop, std::move(request.events)};
        run.limit = channels->limits->total;
        return provider_worker_run(*channels, std::move(run), pending);
    }();

    if (!generation) {
        pending["state"] = "failed";
        pending["errorCode"] = generation.error().code;
        // If this save fails as well, the caller gets the storage error in place of the
        // generation's own.
        if (auto saved = generation_record_save(*channels, *owner, pending); !saved) return std::unexpected(saved.error());
        return std::unexpected(generation.error());
    }
    json::Value record = std::move(*generation);
    if (!record.is_object()) record = json::Object{};
    record["conversationId"] = request.conversation_id;
    auto& result = record["result"];
    // A null result, as in the pending record, becomes an object here so that it can carry the
    // role.
    if (!result.is_object()) result = json::Object{};
    result["role"] = "assistant";
    if (const auto* s = record.find("state"); s && s->is_string() && s->as_string() == "settled") record["errorCode"] = nullptr;
    // The revision the run began with, even if the channel was edited meanwhile.
    record["channelRevision"] = pending["channelRevision"];
    if (auto saved = generation_record_save(*channels, *owner, record); !saved) return std::unexpected(saved.error());
    return record;
}

}  // namespace tellan::ai_channels

// Route views, validation, selections and active routes.
#include "ai_channels/routes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "sponsored_channels/sponsor_catalogue.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::ai_channels {
namespace {

// The destructor of ActiveRouteGuard spells this value out in its SQL, so the two must stay equal
// or the writer_starts rows are not deleted.
constexpr std::string_view kRouteKind = "route";

json::Value modalities(const records::ChannelModel& m) { return json::to_value(m.inputModalities); }

// An unset `thinking`, or any other value, counts as no reasoning.
bool reasoning(const records::ChannelModel& m) {
    return m.thinking && (*m.thinking == "adaptive" || *m.thinking == "enabled");
}

std::unexpected<CommandError> storage_failure() { return std::unexpected(channel_storage_error()); }

// One selection row as (channel, model); none when there is no row.
Result<std::optional<std::pair<std::string, std::string>>> selection_row(sqlite::Database& db, const std::string& owner,
                                                                         const std::string& conversation) {
    auto st = db.cached("SELECT channel,model FROM selections WHERE owner=? AND conversation=?");
    if (!st) return storage_failure();
    st->bind(1, owner).bind(2, conversation);
    auto row = st->step();
    if (!row) return storage_failure();
    if (!*row) return std::nullopt;
    // A column that is not text counts as a storage failure and is not converted. Callers can so
    // tell a damaged row from a missing one.
    if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::text) return storage_failure();
    return std::make_pair(st->column_text(0), st->column_text(1));
}

}  // namespace

// The model must be set, and either the route is personal or it has a sponsor. A hosted snapshot
// has none of these and must not be passed. The sponsored channelId has the "sponsor:" form that
// route_validate accepts.
json::Value route_snapshot_to_json(const records::RouteSnapshot& r) {
    const auto& m = *r.model;
    const bool personal = route_is_personal(r);
    return json::Object{
        {"model", m.id},
        {"contextWindow", m.contextWindow},
        {"maxOutputTokens", m.maxOutputTokens},
        {"contextWindowSource", personal ? "channelConfiguration" : "gatewayConfigured"},
        {"reasoning", reasoning(m)},
        {"inputModalities", modalities(m)},
        {"protocol", personal ? r.channel->protocol : r.sponsor->protocol},
        {"providerName", personal ? r.channel->name : r.sponsor->name},
        {"billingScope", personal ? "personal" : "sponsored"},
        {"channelId", personal ? r.channel->id : "sponsor:" + r.sponsor->id},
        {"channelRevision", personal ? r.channel->revision : r.sponsor->revision},
    };
}

// Becomes the snapshot in the worker's start line. It needs both channel and model, and it carries
// the credential's reference, not the key itself.
json::Value route_provider_snapshot(const records::RouteSnapshot& r) {
    const auto& c = *r.channel;
    const auto& m = *r.model;
    return json::Object{{"id", c.id},
                        {"name", c.name},
                        {"baseUrl", c.baseUrl},
                        {"protocol", c.protocol},
                        {"model", m.id},
                        {"credentialRef", c.credentialRef},
                        {"contextWindow", m.contextWindow},
                        {"maxOutputTokens", m.maxOutputTokens},
                        {"inputModalities", modalities(m)},
                        {"thinking", m.thinking ? json::Value(*m.thinking) : json::Value(nullptr)},
                        {"billingScope", "personal"}};
}

std::string route_snapshot_text(const records::RouteSnapshot& route) { return json::to_text(route); }

// Reads back what route_snapshot_text stored in active_routes. Unreadable text gives none, and the
// caller chooses the error.
std::optional<records::RouteSnapshot> route_snapshot_read(std::string_view text) {
    auto route = json::from_text<records::RouteSnapshot>(text);
    if (!route) return std::nullopt;
    return std::move(*route);
}

// Channel, model and sponsor all stay empty, so code that takes any route must test them before
// use.
records::RouteSnapshot hosted_route_snapshot(const std::string& owner) { return {owner, "hosted", {}, {}, {}}; }

bool route_is_personal(const records::RouteSnapshot& r) { return r.billingScope == "personal" && r.channel.has_value(); }

Result<records::RouteSnapshot> route_validate(sqlite::Database& db, const std::string& owner,
                                              const std::string& channel_id, const std::string& model_id, UtcTime now) {
    // The hosted route needs no lookup, and the model id passed with it is ignored.
    if (channel_id == "hosted") return hosted_route_snapshot(owner);
    // The prefix has 8 characters, so "sponsor:abc" looks up the sponsor "abc" in the owner's
    // cached catalogue.
    if (channel_id.size() >= 8 && channel_id.starts_with("sponsor:")) {
        const std::string sponsor_id = channel_id.substr(8);
        auto cached = sponsored_channels::sponsor_catalogue_read(db, owner);
        if (!cached) return std::unexpected(cached.error());
        // The entry is found in the raw JSON and only that one is converted, so another sponsor's
        // malformed entry does not block this choice.
        const json::Value* entry = nullptr;
        for (const auto& s : cached->sponsors)
            if (const auto* id = s.find("id"); id && id->is_string() && id->as_string() == sponsor_id) {
                entry = &s;
                break;
            }
        if (!entry) return fail("SPONSOR_UNAVAILABLE", "赞助渠道不可用，请刷新渠道列表或选择其他模型");
        auto sponsor = json::from_value<records::Sponsor>(*entry);
        if (!sponsor) return fail("SPONSOR_CATALOG_INVALID", "赞助渠道缓存不可读");
        if (!sponsor->enabled) return fail("SPONSOR_DISABLED", "赞助渠道已停用，请选择其他模型");
        // The start is inclusive and the end exclusive: at exactly startsAt the sponsor can be
        // used, at exactly endsAt it has ended. A missing date sets no bound, nor does one that
        // cannot be parsed.
        if (sponsor->startsAt)
            if (auto t = parse_rfc3339(*sponsor->startsAt); t && now < *t)
                return fail("SPONSOR_NOT_STARTED", "赞助活动尚未开始，请稍后使用或选择其他模型");
        if (sponsor->endsAt)
            if (auto t = parse_rfc3339(*sponsor->endsAt); t && now >= *t)
                return fail("SPONSOR_ENDED", "赞助活动已结束，请选择其他模型");
        auto model = std::find_if(sponsor->models.begin(), sponsor->models.end(),
                                  [&](const records::ChannelModel& m) { return m.id == model_id; });
        if (model == sponsor->models.end()) return fail("SPONSOR_MODEL_MISSING", "赞助模型已移除，请选择其他模型");
        return records::RouteSnapshot{owner, "sponsored", std::nullopt, *model,
                                      records::SponsorRoute{sponsor->id, sponsor->name, sponsor->revision, sponsor->protocol}};
    }
    auto channel = channel_load(db, owner, channel_id);
    if (!channel) return std::unexpected(channel.error());
    if (!channel->enabled) return fail("AI_CHANNEL_DISABLED", "该渠道已停用，请选择其他模型");
    auto model = std::find_if(channel->models.begin(), channel->models.end(),
                              [&](const records::ChannelModel& m) { return m.id == model_id; });
    if (model == channel->models.end()) return fail("AI_MODEL_MISSING", "所选模型已被移除，请重新选择");
    // Copied out before the channel is moved into the snapshot, because `model` points into the
    // channel's own list.
    records::ChannelModel picked = *model;
    return records::RouteSnapshot{owner, "personal", std::move(*channel), std::move(picked), std::nullopt};
}

// "default", the key of the inherited selection, is not a UUID, so a valid conversation id cannot
// collide with it.
bool conversation_id_valid(std::string_view id) { return uuid_text_valid(id); }

Result<records::RouteSnapshot> selection_resolve(sqlite::Database& db, const std::string& owner,
                                                 const std::string& conversation) {
    auto own = selection_row(db, owner, conversation);
    if (!own) return std::unexpected(own.error());
    std::pair<std::string, std::string> choice;
    if (*own) {
        choice = std::move(**own);
    } else {
        // Without a row of its own, the conversation takes the owner's "default" row, or hosted if
        // that is missing too. The choice is then stored under the conversation, so a later change
        // of the default no longer affects it.
        auto inherited = selection_row(db, owner, "default");
        if (!inherited) return std::unexpected(inherited.error());
        choice = *inherited ? std::move(**inherited) : std::make_pair(std::string("hosted"), std::string("hosted"));
        // Kept before it is validated: an inherited choice that fails stays this conversation's.
        auto st = db.cached("INSERT OR IGNORE INTO selections VALUES (?,?,?,?)");
        if (!st) return storage_failure();
        st->bind(1, owner).bind(2, conversation).bind(3, choice.first).bind(4, choice.second);
        if (!st->run()) return storage_failure();
    }
    return route_validate(db, owner, choice.first, choice.second);
}

Result<records::RouteSnapshot> channel_route_resolve(const AiChannels& channels, const std::string& owner,
                                                     const std::string& conversation) {
    // Held over the read and the insert in selection_resolve, so callers sharing this lock cannot
    // come between the two.
    std::lock_guard lock(*channels.store_lock);
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    return selection_resolve(*db, owner, conversation);
}

Result<void> model_selection_copy(const AiChannels& channels, const std::string& conversation,
                                  const records::RouteSnapshot& route) {
    // Writes the ids in the form that route_validate reads back: "sponsor:" and the id, the plain
    // channel id, or "hosted". The REPLACE below overwrites an earlier selection, unlike the
    // insert in selection_resolve.
    const std::string channel = route.sponsor ? "sponsor:" + route.sponsor->id : route.channel ? route.channel->id : "hosted";
    const std::string model = route.model ? route.model->id : "hosted";
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    auto st = db->cached("INSERT OR REPLACE INTO selections VALUES(?,?,?,?)");
    if (!st) return storage_failure();
    st->bind(1, route.ownerId).bind(2, conversation).bind(3, channel).bind(4, model);
    if (!st->run()) return storage_failure();
    return {};
}

// Records the route twice: in the database for other processes and in live_routes for this one.
// The guard it returns removes both records when it is destroyed.
Result<ActiveRouteGuard> active_route_register(const AiChannels& channels, const std::string& run,
                                               const std::string& conversation, const records::RouteSnapshot& route) {
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    // The route and its writer's start go in one commit, which waits for the disk once.
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    if (!transaction) return storage_failure();
    {
        auto st = db->cached("INSERT OR REPLACE INTO active_routes VALUES(?,?,?,?,?,?)");
        if (!st) return storage_failure();
        // The process id and the time in seconds let active_routes_for_conversation judge whether
        // the row still counts.
        st->bind(1, route.ownerId).bind(2, run).bind(3, conversation).bind(4, route_snapshot_text(route))
            .bind(5, static_cast<std::int64_t>(::getpid())).bind(6, UtcTime::now().seconds);
        if (!st->run()) return storage_failure();
    }
    if (!writer_start_record(*db, kRouteKind, run) || !transaction->commit()) return storage_failure();
    {
        // The map is filled only after the commit, so a registration that failed does not show up
        // as a live route.
        std::lock_guard lock(channels.live_routes->lock);
        channels.live_routes->runs.insert_or_assign(run, std::make_pair(conversation, route));
    }
    return ActiveRouteGuard(channels, run);
}

ActiveRouteGuard::~ActiveRouteGuard() {
    if (run_.empty()) return;
    {
        // The live entry goes first, so this process stops finding the route even when the
        // database cannot be opened below.
        std::lock_guard lock(channels_.live_routes->lock);
        channels_.live_routes->runs.erase(run_);
    }
    auto db = channels_store_open(channels_);
    if (!db) return;
    // Both rows go in one commit; when the transaction cannot begin, each goes on its own.
    auto transaction = sqlite::Transaction::begin_immediate(*db);
    // Matching on the process id as well spares a row that another process wrote under the same
    // run id. A destructor cannot report errors, so failures are ignored.
    for (const char* sql : {"DELETE FROM active_routes WHERE run=? AND pid=?",
                            "DELETE FROM writer_starts WHERE kind='route' AND key=? AND pid=?"})
        if (auto st = db->cached(sql)) (void)st->bind(1, run_).bind(2, static_cast<std::int64_t>(::getpid())).run();
    if (transaction) (void)transaction->commit();
}

// Looks in three places: the live runs of this process, then recorded rows whose writer still
// runs, then the conversation's stored selection. The first two give the route a run really
// started with, even if the selection has changed since.
Result<records::RouteSnapshot> active_routes_for_conversation(const AiChannels& channels, const std::string& owner,
                                                              const std::string& conversation, std::int64_t now) {
    {
        std::lock_guard lock(channels.live_routes->lock);
        for (const auto& [run, entry] : channels.live_routes->runs)
            if (entry.first == conversation && entry.second.ownerId == owner) return entry.second;
    }
    auto db = channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    struct Row {
        std::string run, body;
        std::int64_t pid, created;
    };
    // The rows are collected first, so that this statement is finished before writer_start_read
    // uses the same database.
    std::vector<Row> rows;
    {
        auto st = db->cached("SELECT body,pid,created,run FROM active_routes WHERE owner=? AND conversation=? "
                             "ORDER BY created DESC");
        if (!st) return storage_failure();
        st->bind(1, owner).bind(2, conversation);
        while (true) {
            auto row = st->step();
            if (!row) return storage_failure();
            if (!*row) break;
            if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::integer ||
                st->column_type(2) != sqlite::ColumnType::integer)
                return storage_failure();
            rows.push_back({st->column_text(3), st->column_text(0), st->column_int64(1), st->column_int64(2)});
        }
    }
    // Rows come newest first, so the most recent one that passes all checks wins.
    for (const auto& row : rows) {
        // The writer must still run, and be the process that wrote the row, not a later one
        // that got its id.
        if (!process_alive(row.pid, writer_start_read(*db, kRouteKind, row.run, row.pid))) continue;
        // A row counts for up to 899 seconds. With `now` at 10000, one created at 9101 is still
        // used and one created at 9100 is skipped.
        if (now - row.created > 899) continue;
        auto route = route_snapshot_read(row.body);
        // An unreadable row from a live writer is an error. Falling through to the selection could
        // silently pick another channel than the one the run uses.
        if (!route) return fail("AI_CHANNEL_STORAGE", "父任务渠道不可读");
        if (route->ownerId == owner) return std::move(*route);
    }
    // This fallback can also write: selection_resolve stores an inherited choice for a
    // conversation that has none yet.
    return channel_route_resolve(channels, owner, conversation);
}

}  // namespace tellan::ai_channels

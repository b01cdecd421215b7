// Model routes: the JSON views of a route, route validation, per-conversation model
// selection, and the routes of running turns that work created meanwhile inherits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai_channels/channel_store.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::ai_channels {

// The route capabilities for the agent runtime; a personal route with channel or a complete
// sponsored route only.
json::Value route_snapshot_to_json(const records::RouteSnapshot& route);
// The provider worker's snapshot of a personal route with channel and model.
json::Value route_provider_snapshot(const records::RouteSnapshot& route);
std::string route_snapshot_text(const records::RouteSnapshot& route);
std::optional<records::RouteSnapshot> route_snapshot_read(std::string_view text);
records::RouteSnapshot hosted_route_snapshot(const std::string& owner);
bool route_is_personal(const records::RouteSnapshot& route);

// A channel and model choice turned into the owner's route, or the refusal that tells the
// user what to do. Takes no lock; never writes.
Result<records::RouteSnapshot> route_validate(sqlite::Database& db, const std::string& owner,
                                              const std::string& channel_id, const std::string& model_id,
                                              UtcTime now = UtcTime::now());

// A UUID in one of its usual text forms.
bool conversation_id_valid(std::string_view id);

// The conversation's route through its own row, else the default it now inherits, else the
// hosted route. The caller holds `store_lock`.
Result<records::RouteSnapshot> selection_resolve(sqlite::Database& db, const std::string& owner,
                                                 const std::string& conversation);
// The same under `store_lock`, on a connection of its own.
Result<records::RouteSnapshot> channel_route_resolve(const AiChannels& channels, const std::string& owner,
                                                     const std::string& conversation);
// Writes the selection that `route` stands for as the conversation's.
Result<void> model_selection_copy(const AiChannels& channels, const std::string& conversation,
                                  const records::RouteSnapshot& route);

// A running turn's route, held in memory and in active_routes until the guard goes away.
class ActiveRouteGuard {
public:
    ActiveRouteGuard(AiChannels channels, std::string run) : channels_(std::move(channels)), run_(std::move(run)) {}
    ActiveRouteGuard(ActiveRouteGuard&& other) noexcept
        : channels_(other.channels_), run_(std::exchange(other.run_, {})) {}
    ActiveRouteGuard& operator=(ActiveRouteGuard&&) = delete;
    ~ActiveRouteGuard();

private:
    AiChannels channels_;
    std::string run_;
};

Result<ActiveRouteGuard> active_route_register(const AiChannels& channels, const std::string& run,
                                               const std::string& conversation, const records::RouteSnapshot& route);
// The route of a running turn of the conversation (this process at any age; another
// process's while it runs and for 899 s), else the conversation's selection.
Result<records::RouteSnapshot> active_routes_for_conversation(const AiChannels& channels, const std::string& owner,
                                                              const std::string& conversation,
                                                              std::int64_t now_seconds = UtcTime::now().seconds);

}  // namespace tellan::ai_channels

/*
 * Turns a stored route snapshot into a ModelRoute that a turn can use, and registers the functions
 * that find and copy such routes. A personal route carries its own generate function, which calls
 * the user's channel directly; other routes carry only data. Resolving starts from the owner and
 * conversation, reads the snapshot from the channel store and passes it to snapshot_model_route.
 * Capabilities then come from the snapshot for personal and sponsored routes, and from the gateway
 * otherwise.
 */
#include "codex_runtime/channel_routes.hpp"

#include <memory>
#include <utility>

#include "ai_channels/channel_generation.hpp"
#include "ai_channels/routes.hpp"
#include "app/account.hpp"
#include "app/managed_state.hpp"
#include "codex_runtime/turn.hpp"
#include "services/gateway.hpp"

namespace tellan::codex_runtime {

namespace {

// The generation holds the channel store and the account source it uses: a model request's
// thread may outlive the turn and the state it came from.
ModelRoute personal_route(const app::ManagedState& state, const std::string& owner, records::RouteSnapshot snapshot) {
    ModelRoute route;
    route.owner = owner;
    route.billing_scope = "personal";
    // Capabilities and the stored copy are taken before the snapshot is moved into the closure
    // below; reversing this would read a moved-from value.
    route.capabilities = ai_channels::route_snapshot_to_json(snapshot);
    route.snapshot = snapshot;
    route.generate = [channels = state.shared<ai_channels::AiChannels>(), account = state.shared<app::AccountSource>(),
                      snapshot = std::move(snapshot)](const std::string& generation_id,
                                                      const std::string& conversation_id, json::Value request,
                                                      const RelayContext& relay) -> Result<json::Value> {
        // The store is looked up when the route is built, so a missing one surfaces only here, at
        // the first generation.
        if (!channels) return fail("AI_CHANNEL_STORAGE", "模型配置记录不可用");
        ai_channels::ChannelGenerationRequest generation;
        // Copied, not moved, because the same route may generate more than once.
        generation.route = snapshot;
        generation.generation_id = generation_id;
        generation.conversation_id = conversation_id;
        generation.request = std::move(request);
        // A borrowed pointer: the caller's relay has to stay alive until the generation returns.
        // The event callback keeps its own copy of the relay.
        generation.stop = relay.stop.get();
        generation.events = [relay](std::string_view event, const json::Value& payload) {
            relay_stream_event(relay, event, payload);
        };
        const std::string channel = snapshot.channel ? snapshot.channel->name : std::string();
        // Asks for the account at the time of the call, so a sign-out after the route was built is
        // noticed.
        auto signed_in = [&account]() -> Result<std::string> {
            if (account && account->signed_in_user_id) return account->signed_in_user_id();
            return fail("AUTH_REQUIRED", "请先登录 Tellan");
        };
        auto generated = ai_channels::channel_generation_start(*channels, signed_in, std::move(generation));
        // A channel that stopped answering is named: the user's own channel, not the service.
        if (!generated && generated.error().code == "PROVIDER_TIMEOUT")
            generated = fail("PROVIDER_TIMEOUT", "模型渠道“" + channel + "”响应超时，请重试");
        return generated;
    };
    return route;
}

}  // namespace

// The scope alone is not enough: a route without a generate function cannot reach the channel.
bool route_is_personal(const ModelRoute& route) { return route.billing_scope == "personal" && route.generate; }

bool route_is_sponsored(const ModelRoute& route) { return route.snapshot && route.snapshot->sponsored_complete(); }

json::Value sponsor_request_part(const ModelRoute& route) {
    // Gives null for other routes; the sponsor and model read below rely on sponsored_complete.
    if (!route_is_sponsored(route)) return json::Value();
    const auto& snapshot = *route.snapshot;
    return json::object({{"providerId", snapshot.sponsor->id},
                         {"revision", snapshot.sponsor->revision},
                         {"modelId", snapshot.model->id}});
}

Result<json::Value> route_capabilities(const app::ManagedState& state, const std::optional<ModelRoute>& route) {
    // These two kinds are answered without a network request. No route at all, or any other kind,
    // goes to the gateway.
    if (route && (route_is_personal(*route) || route_is_sponsored(*route))) return route->capabilities;
    const auto* services = state.try_get<services::ServiceState>();
    if (!services) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    return services::gateway_request_json(*services, "/api/agent/capabilities");
}

ModelRoute snapshot_model_route(const app::ManagedState& state, records::RouteSnapshot snapshot) {
    if (ai_channels::route_is_personal(snapshot)) {
        // The owner is copied first, since the snapshot it belongs to is moved away in the same
        // call.
        std::string owner = snapshot.ownerId;
        return personal_route(state, owner, std::move(snapshot));
    }
    ModelRoute route;
    route.owner = snapshot.ownerId;
    route.billing_scope = snapshot.billingScope;
    // Has to precede the move on the next line. Other routes keep their capabilities unset.
    if (snapshot.sponsored_complete()) route.capabilities = ai_channels::route_snapshot_to_json(snapshot);
    route.snapshot = std::move(snapshot);
    return route;
}

void install_channel_routes(app::ManagedState& state) {
    // The functions keep a plain pointer, so the state must outlive them and stay at its address.
    // They look up the channel store on each call, so it may be registered later than these
    // routes.
    const app::ManagedState* managed = &state;
    ModelRoutes routes;
    routes.resolve = [managed](const std::string& owner,
                               const std::string& conversation) -> Result<std::optional<ModelRoute>> {
        const auto* channels = managed->try_get<ai_channels::AiChannels>();
        // Without a store the answer is a successful "no route", whereas a failed lookup below is
        // passed on as an error.
        if (!channels) return std::optional<ModelRoute>();
        TELLAN_TRY(auto snapshot, ai_channels::channel_route_resolve(*channels, owner, conversation));
        return std::optional<ModelRoute>(snapshot_model_route(*managed, std::move(snapshot)));
    };
    routes.copy_selection = [managed](const records::RouteSnapshot& route, const std::string& target) -> Result<void> {
        const auto* channels = managed->try_get<ai_channels::AiChannels>();
        // With no store there is no selection to copy, which counts as success.
        if (!channels) return {};
        return ai_channels::model_selection_copy(*channels, target, route);
    };
    state.manage<ModelRoutes>(std::make_shared<ModelRoutes>(std::move(routes)));
}

}  // namespace tellan::codex_runtime

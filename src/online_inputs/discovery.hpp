// Discovery of the layers an online service offers (OGC API Features collections, ArcGIS
// REST services, layers and folders), each with a ready query address without credentials.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "online_inputs/online_client.hpp"
#include "online_inputs/saved_connections.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::online_inputs {

// The description of the service the client is bound to.
Result<json::Value> discover_online_service(OnlineClient& client);

// The proxy for an address (none: direct), or the settings' error text.
using ProxyFor = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view url)>;

// A client for exactly one of a data address or a saved connection of the owner, with the
// proxy the network settings choose for the service address.
Result<OnlineClient> open_online_client(const ConnectionStore& store, std::string_view owner,
                                        const std::optional<std::string>& url,
                                        const std::optional<std::string>& connectionId,
                                        OnlineClientOptions options = {}, const ProxyFor& proxy_for = {});

}  // namespace tellan::online_inputs

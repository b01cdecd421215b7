// The sponsor catalogue of the signed-in account: its checks, its written form, the cached
// copy in channels.sqlite, and the two commands that refresh it and open a sponsor's website.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai_channels/channel_store.hpp"
#include "app/command_table.hpp"
#include "services/service_state.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::sponsored_channels {

// The sponsors of a catalogue value, every rule checked (SPONSOR_CATALOG_INVALID).
Result<std::vector<records::Sponsor>> sponsor_catalogue_validate(const json::Value& value);

// The written form: all twelve members, objects in ascending order of their keys.
json::Value sponsor_to_json(const records::Sponsor& sponsor);

struct CachedCatalogue {
    json::Array sponsors;                   // written forms, in catalogue order
    std::optional<std::string> updated_at;  // none when nothing is cached
};

// The owner's cached copy, validated again; empty when none is cached.
Result<CachedCatalogue> sponsor_catalogue_read(sqlite::Database& db, const std::string& owner);

// The fetch behind a refresh; replaced in tests.
using CatalogueFetch = std::function<Result<json::Value>()>;

// The refresh with the owner, the fetch and the clock given: reads the cached copy first (an
// unreadable copy counts as stale), fetches when it is stale, forced or a monthly budget
// period has ended, and keeps what passes the checks.
Result<json::Value> sponsors_refresh(const ai_channels::AiChannels& channels,
                                     const std::function<Result<std::string>()>& owner_now,
                                     const CatalogueFetch& fetch, bool force, UtcTime now);

Result<json::Value> ai_sponsors_refresh(app::CommandContext& ctx, app::Managed<ai_channels::AiChannels> channels,
                                        app::Managed<services::ServiceState> state, std::optional<bool> force);
Result<json::Value> ai_sponsor_open_website(app::CommandContext& ctx, app::Managed<ai_channels::AiChannels> channels,
                                            app::Managed<services::ServiceState> state, std::string id);

void add_sponsor_commands(app::CommandTable& table);

}  // namespace tellan::sponsored_channels

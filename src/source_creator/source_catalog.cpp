/*
 * Reads the registered map sources and their credential status through the ledger and shapes them
 * as JSON in two forms. Both start with registered_sources, which joins the listing with a second
 * read of each source and its status. build_sources_model_catalog adds the presets and passes
 * errors on; collect_task_source_credentials adds the sources used by a turn's plans and turns
 * every error into one fixed answer. Each call opens the ledger anew.
 */
#include "source_creator/source_catalog.hpp"

#include <cstdint>

#include "source_creator/source_presets.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::source_creator {
namespace {

namespace engine = task_engine;

// Each registered source that still exists with its status, in ascending id order.
struct ListedSource {
    engine::SourceDescriptor descriptor;
    source_auth::SourceStatus status;
};
Result<std::vector<ListedSource>> registered_sources(const source_auth::SourceSecrets& secrets, engine::Ledger& ledger) {
    auto descriptors = engine::ledger_sources_list(ledger);
    if (!descriptors) return std::unexpected(descriptors.error());
    std::vector<ListedSource> out;
    for (auto& descriptor : *descriptors) {
        // The status is worked out from the endpoint of this second read, while the descriptor
        // comes from the listing. One failed read or status fails the whole list; a partial list
        // is not returned.
        auto registered = engine::ledger_source_get(ledger, descriptor.id);
        if (!registered) return std::unexpected(registered.error());
        if (!*registered) continue;  // removed since the listing
        auto status = source_auth::listed_source_status(secrets, (*registered)->endpoint);
        if (!status) return std::unexpected(status.error());
        out.push_back({std::move(descriptor), std::move(*status)});
    }
    return out;
}

}  // namespace

Result<json::Value> build_sources_model_catalog(const source_auth::SourceSecrets& secrets) {
    auto ledger = engine::ledger_open(secrets.ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto listed = registered_sources(secrets, *ledger);
    if (!listed) return std::unexpected(listed.error());
    json::Array sources;
    for (const auto& [descriptor, status] : *listed) {
        const json::Value state = json::to_value(status.state);
        sources.push_back(json::object({
            {"attribution", descriptor.attribution},
            {"credentialRevision", status.revision},
            {"credentialState", state},
            {"errorCode", status.errorCode ? json::Value(*status.errorCode) : json::Value()},
            {"id", descriptor.id},
            {"maxZoom", std::uint64_t{descriptor.maxZoom}},
            {"minZoom", std::uint64_t{descriptor.minZoom}},
            {"name", descriptor.displayName},
            {"ready", status.ready},
        }));
    }
    // A preset failure discards the sources already gathered: the answer is complete or an error.
    auto presets = load_source_presets();
    if (!presets) return std::unexpected(presets.error());
    return json::object({
        {"availablePresets", json::Value(std::move(*presets))},
        {"catalogScope", "registered_sources_and_map_tile_presets"},
        {"next", std::string(kCatalogNext)},
        {"onlineSearchScope", "ArcGIS public image and map services"},
        {"sources", json::Value(std::move(sources))},
    });
}

json::Value collect_task_source_credentials(const source_auth::SourceSecrets& secrets, const json::Value& task_state) {
    // The work sits in a lambda returning Result so that each early exit lands in the single check
    // after it, and partly built maps are dropped.
    auto gathered = [&]() -> Result<std::pair<json::Object, json::Object>> {
        auto ledger = engine::ledger_open(secrets.ledger_path);
        if (!ledger) return std::unexpected(ledger.error());
        auto listed = registered_sources(secrets, *ledger);
        if (!listed) return std::unexpected(listed.error());
        json::Object sources;
        for (const auto& [descriptor, status] : *listed) sources.insert_or_assign(descriptor.id, json::to_value(status));
        json::Object plans;
        // A task state without a `tasks` array is not a failure: plans stays empty and the sources
        // are still reported.
        const json::Value* tasks = task_state.is_object() ? task_state.find("tasks") : nullptr;
        if (tasks && tasks->is_array()) {
            for (const auto& task : tasks->as_array()) {
                const json::Value* plan_id = task.is_object() ? task.find("planId") : nullptr;
                // Tasks that share a plan need one read: with planIds p1, p1, p2 the second p1 is
                // skipped because the first is already in the map.
                if (!plan_id || !plan_id->is_string() || plans.contains(plan_id->as_string())) continue;
                auto plan = engine::ledger_plan_get(*ledger, plan_id->as_string());
                if (!plan) return std::unexpected(plan.error());
                // A plan id that the ledger does not know is left out without making the answer
                // unavailable.
                if (!*plan) continue;
                const auto& spec = (*plan)->plan.spec;
                // The plan's own source comes first and the overlays follow in their stored order;
                // a source used twice is listed twice.
                json::Array ids{json::Value(spec.sourceId)};
                if (spec.exportOptions)
                    for (const auto& overlay : spec.exportOptions->overlaySources) ids.push_back(json::Value(overlay.sourceId));
                plans.insert_or_assign(plan_id->as_string(), json::Value(std::move(ids)));
            }
        }
        return std::pair{std::move(plans), std::move(sources)};
    }();
    // The error itself is not passed on. `available` false is what tells this answer from a ledger
    // that has no sources and no plans.
    if (!gathered)
        return json::object({{"available", false}, {"plans", json::Object{}}, {"sources", json::Object{}}});
    return json::object({{"available", true},
                         {"plans", json::Value(std::move(gathered->first))},
                         {"sources", json::Value(std::move(gathered->second))}});
}

}  // namespace tellan::source_creator

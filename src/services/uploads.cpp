/*
 * Sends activity and download events to the gateway and fetches the sponsor list. An upload first
 * checks that the signed-in user is still the account the events belong to, then fits the events
 * to the detail level the gateway reports, and posts them in a shared envelope. If the level
 * cannot be learned, the lowest one is assumed, so events go out with less detail instead of being
 * held back. The events are taken by value, cut down in place and moved into the request.
 */
#include "services/uploads.hpp"

#include <array>

#include "services/account.hpp"
#include "services/gateway.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"

namespace tellan::services {
namespace {

// An unsigned integer member of the capability object, or nothing.
std::optional<std::uint64_t> capability(const Result<json::Value>& capabilities, std::string_view key) {
    // A failed request, an absent key and a value of another kind, such as a string or a negative
    // number, all give nothing. Callers treat that as the lowest level.
    if (!capabilities) return std::nullopt;
    const json::Value* v = capabilities->find(key);
    if (!v || v->kind() != json::Kind::unsigned_integer) return std::nullopt;
    return v->as_u64();
}

// A null pointer or a value that is not a string counts as no match, so the result of find() can
// be passed in directly.
bool is_one_of(const json::Value* v, std::initializer_list<std::string_view> texts) {
    if (!v || !v->is_string()) return false;
    for (auto t : texts)
        if (v->as_string() == t) return true;
    return false;
}

// The network cause of a failure, the record's and that of the try it ended on alike.
void drop_network_cause(json::Value& diagnostic) {
    diagnostic.as_object().erase("network_cause");
    if (json::Value* attempt = diagnostic.find("last_attempt"); attempt && attempt->is_object())
        attempt->as_object().erase("cause");
}

json::Value upload_body(const std::string& account_id, json::Value events) {
    return json::object({{"schema_version", 1}, {"accountId", account_id}, {"events", std::move(events)}});
}

// `changed` is the caller's own message for a switched account. A failure to read the current user
// is passed on as it is, so it is not mistaken for a switch.
Result<void> same_account(const ServiceState& state, const std::string& account_id, std::string_view changed) {
    auto user = current_user_id(state);
    if (!user) return std::unexpected(user.error());
    if (*user != account_id) return fail("ACCOUNT_CHANGED", std::string(changed));
    return {};
}

}  // namespace

Result<json::Value> upload_activity_events(const ServiceState& state, const std::string& account_id, json::Value events) {
    if (auto same = same_account(state, account_id, "使用统计账号已切换"); !same) return std::unexpected(same.error());
    if (events.is_array()) {
        const auto& list = events.as_array();
        // The capability request is made only if an event has a failure_detail; other batches save
        // that round trip.
        const bool detailed = std::any_of(list.begin(), list.end(), [](const json::Value& e) {
            return e.is_object() && e.find("failure_detail");
        });
        if (detailed) {
            auto level = capability(gateway_request_json(state, "/api/agent/capabilities"), "agentActivityEvents");
            // Level 1 is treated like no answer: both failure fields go, but the event itself is
            // still sent.
            if (!level || *level < 2) {
                for (auto& e : events.as_array()) {
                    if (!e.is_object()) continue;
                    e.as_object().erase("failure_detail");
                    e.as_object().erase("failure_http_status");
                }
            }
        }
    }
    return gateway_request_json(state, "/api/agent/activity", upload_body(account_id, std::move(events)));
}

// The cuts add up as the level falls. From 5 on, only the first loop applies. Level 4 also renames
// newer endpoints, and 3 also drops the network cause. Level 2 loses the diagnostic and client
// fields altogether, 1 also replaces some kinds and reasons with "unknown", and 0 has no
// download_kind at all.
void reduce_download_events(json::Value& events, std::uint64_t level) {
    if (!events.is_array()) return;
    for (auto& e : events.as_array()) {
        json::Value* diagnostic = e.is_object() ? e.find("diagnostic") : nullptr;
        if (!diagnostic || !diagnostic->is_object()) continue;
        // A diagnostic queued by a version that kept the addresses asked: they stay on this machine.
        core::drop_diagnostic_addresses(*diagnostic);
        // Only an imagery job's diagnostic names a network cause. A data download's (the kinds
        // that store one) keeps its cause in the try it ended on, which stays on this machine,
        // as does the cause a version also set on the record.
        if (is_one_of(e.find("download_kind"), {"vector", "tiles3d"})) drop_network_cause(*diagnostic);
    }
    if (level <= 4) {
        for (auto& e : events.as_array()) {
            if (!e.is_object()) continue;
            json::Value& diagnostic = e["diagnostic"];  // an absent member reads as null and stays
            if (!diagnostic.is_object()) continue;
            if (level != 4) drop_network_cause(diagnostic);
            if (json::Value* sources = diagnostic.find("sources"); sources && sources->is_array()) {
                for (auto& source : sources->as_array()) {
                    if (!source.is_object()) continue;
                    json::Value* endpoint = source.find("endpoint");
                    // For example, "poi" is sent as "external-protocol", while a name outside this
                    // list stays as it is.
                    if (is_one_of(endpoint, {"poi", "overpass", "3d-tiles", "vector-tiles", "ion-endpoint"}))
                        *endpoint = "external-protocol";
                }
            }
        }
    }
    if (level >= 3) return;
    for (auto& e : events.as_array()) {
        if (!e.is_object()) continue;
        auto& o = e.as_object();
        if (level <= 1) {
            // At level 0 the field itself goes. At level 1 it stays, and only "raster" is
            // replaced.
            if (level == 0) o.erase("download_kind");
            else if (json::Value* kind = e.find("download_kind"); kind && kind->is_string() && kind->as_string() == "raster")
                *kind = "unknown";
            if (json::Value* reason = e.find("reason");
                is_one_of(reason, {"backend", "provider", "processing", "verification"}))
                *reason = "unknown";
        }
        // Reached at levels 0 to 2, where the diagnostic is removed whole, whatever the steps
        // above changed in it.
        o.erase("diagnostic");
        o.erase("client_version");
        o.erase("diagnostic_status");
    }
}

Result<json::Value> upload_download_events(const ServiceState& state, const std::string& account_id, json::Value events) {
    if (auto same = same_account(state, account_id, "下载统计账号已切换"); !same) return std::unexpected(same.error());
    const std::uint64_t level =
        capability(gateway_request_json(state, "/api/agent/capabilities"), "downloadEventDetails").value_or(0);
    reduce_download_events(events, level);
    auto answer = gateway_request_json(state, "/api/agent/events", upload_body(account_id, std::move(events)));
    if (!answer) return answer;
    // Tells the caller which level the events were cut down to. An answer that is not an object
    // has no place for it and is returned unchanged.
    if (answer->is_object()) (*answer)["download_detail_version"] = json::Value(level);
    return answer;
}

Result<json::Value> sponsor_catalogue_fetch(const ServiceState& state) {
    auto catalogue = gateway_request_json(state, "/api/agent/sponsors");
    // Only this code becomes an empty list, so callers see a catalogue without sponsors; other
    // errors reach them unchanged.
    if (!catalogue && catalogue.error().code == "SPONSOR_CATALOG_UNAVAILABLE")
        return json::object({{"sponsors", json::Array{}}});
    return catalogue;
}

void serialize_sponsor_usage(const Usage& usage, json::Writer& writer) { json::Codec<Usage>::write(writer, usage); }

}  // namespace tellan::services

// AI channels as the web view sends them and as they are stored: models, channel drafts and
// probes, saved channels, the model route fixed for a run, and the sponsored catalogue; with
// the value checks the receiving commands apply before anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::records {

// In the array form `inputModalities` and `thinking` may be left off the end.
struct ChannelModel {
    std::string id;
    std::string name;
    std::uint32_t contextWindow = 0;
    std::uint32_t maxOutputTokens = 0;
    // A model built in code starts with the single entry "text", not with an empty list.
    std::vector<std::string> inputModalities{"text"};
    std::optional<std::string> thinking;
    friend bool operator==(const ChannelModel&, const ChannelModel&) = default;
};
// Strictness belongs to the type, not to its container: models inside a stored Channel are still
// read by this rejecting form, although the channel itself skips unknown members.
constexpr auto json_record(json::tag<ChannelModel>) {
    using namespace json::decl;
    using M = ChannelModel;
    // Both trailing fields may be absent on reading, but neither has skip_if_none(), so an empty
    // `thinking` is not left out on writing.
    return record<M>("Model", rejecting, field("id", &M::id), field("name", &M::name),
                     field("contextWindow", &M::contextWindow), field("maxOutputTokens", &M::maxOutputTokens),
                     field("inputModalities", &M::inputModalities).defaulted(),
                     field("thinking", &M::thinking).defaulted());
}

// What the web view sends for a channel. It carries the key itself, where the saved Channel holds
// only a reference to it, so the two types are not interchangeable.
struct ChannelDraft {
    // Optional here but required in Channel, so a draft has to be given an id before it can be
    // saved as one.
    std::optional<std::string> id;
    std::string name;
    std::string baseUrl;
    std::string protocol;
    bool enabled = false;
    std::vector<ChannelModel> models;
    // None and a text of blanks both count as no key once passed through usable_api_key.
    std::optional<std::string> apiKey;
    friend bool operator==(const ChannelDraft&, const ChannelDraft&) = default;
};
constexpr auto json_record(json::tag<ChannelDraft>) {
    using namespace json::decl;
    using D = ChannelDraft;
    // Rejecting, so a misspelt member name fails the read instead of being silently dropped.
    return record<D>("ChannelDraft", rejecting, field("id", &D::id), field("name", &D::name),
                     field("baseUrl", &D::baseUrl), field("protocol", &D::protocol), field("enabled", &D::enabled),
                     field("models", &D::models), field("apiKey", &D::apiKey));
}

// Only the address is required. The key and the channel id are independent optionals, so the type
// allows both, either or neither.
struct Probe {
    std::string baseUrl;
    std::optional<std::string> apiKey;
    std::optional<std::string> channelId;
    std::optional<std::string> protocol;
    friend bool operator==(const Probe&, const Probe&) = default;
};
constexpr auto json_record(json::tag<Probe>) {
    using namespace json::decl;
    return record<Probe>("Probe", rejecting, field("baseUrl", &Probe::baseUrl), field("apiKey", &Probe::apiKey),
                         field("channelId", &Probe::channelId), field("protocol", &Probe::protocol));
}

struct ContextPreferences {
    // None is distinct from 0, so test for presence before using the number.
    std::optional<std::uint32_t> contextWindowTokens;
    // The type itself admits 0 to 255, so a value above 100 can be held here; tighter limits are a
    // matter for check_context_preferences.
    std::uint8_t autoCompactPercent = 0;
    std::optional<std::uint32_t> maxModelRequests;
    friend bool operator==(const ContextPreferences&, const ContextPreferences&) = default;
};
constexpr auto json_record(json::tag<ContextPreferences>) {
    using namespace json::decl;
    using P = ContextPreferences;
    // The JSON side calls this record "Preferences", without the prefix of the C++ type.
    return record<P>("Preferences", rejecting, field("contextWindowTokens", &P::contextWindowTokens),
                     field("autoCompactPercent", &P::autoCompactPercent),
                     field("maxModelRequests", &P::maxModelRequests));
}

// Built-in comparison follows this order, geotiff first and tiles last, which is not the
// alphabetical order of the texts. Moving an enumerator changes the result of any sort that relies
// on it.
enum class PlanningOutputFormat { geotiff, mbtiles, png, jpeg, gpkg, tiles };
constexpr auto json_enum(json::tag<PlanningOutputFormat>) {
    using F = PlanningOutputFormat;
    // The table pairs enumerators with their JSON texts. A new enumerator needs its own pair here,
    // as the compiler does not derive the text from the name.
    return json::enumeration<F>("OutputFormat", {{F::geotiff, "geotiff"},
                                                 {F::mbtiles, "mbtiles"},
                                                 {F::png, "png"},
                                                 {F::jpeg, "jpeg"},
                                                 {F::gpkg, "gpkg"},
                                                 {F::tiles, "tiles"}});
}

struct Conditions {
    std::string taskOrigin;
    std::optional<std::string> targetCrs;
    // None means the formats were not stated, which differs from an empty list. After
    // normalize_conditions a list of png, geotiff, png holds geotiff and png once each.
    std::optional<std::vector<PlanningOutputFormat>> outputFormats;
    friend bool operator==(const Conditions&, const Conditions&) = default;
};
constexpr auto json_record(json::tag<Conditions>) {
    using namespace json::decl;
    using C = Conditions;
    return record<C>("Conditions", rejecting, field("taskOrigin", &C::taskOrigin), field("targetCrs", &C::targetCrs),
                     field("outputFormats", &C::outputFormats));
}

// One query type serves both the listing and the export; which rules apply is told to
// check_credit_history_query by its flag, not by a member here.
struct CreditHistoryQuery {
    std::string kind;
    // Signed and optional, so 0 and negative values are real bounds and only none means that no
    // bound was given.
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
    friend bool operator==(const CreditHistoryQuery&, const CreditHistoryQuery&) = default;
};
constexpr auto json_record(json::tag<CreditHistoryQuery>) {
    using namespace json::decl;
    using Q = CreditHistoryQuery;
    return record<Q>("CreditHistoryQuery", rejecting, field("kind", &Q::kind), field("from", &Q::from),
                     field("to", &Q::to), field("cursor", &Q::cursor), field("limit", &Q::limit));
}

// A saved channel; the key lives in the credential store under `credentialRef`.
struct Channel {
    std::string id;
    std::string name;
    std::string baseUrl;
    std::string protocol;
    bool enabled = false;
    std::vector<ChannelModel> models;
    // Text that refers to the key, so copying or comparing channels does not involve the key
    // itself.
    std::string credentialRef;
    std::string revision;
    friend bool operator==(const Channel&, const Channel&) = default;
};
// Unknown members are skipped on reading and have no place in the struct, so a channel that is
// read and written again loses them. Drafts, by contrast, refuse them.
constexpr auto json_record(json::tag<Channel>) {
    using namespace json::decl;
    using C = Channel;
    return record<C>("Channel", skipping, field("id", &C::id), field("name", &C::name), field("baseUrl", &C::baseUrl),
                     field("protocol", &C::protocol), field("enabled", &C::enabled), field("models", &C::models),
                     field("credentialRef", &C::credentialRef), field("revision", &C::revision));
}

struct SponsorRoute {
    std::string id;
    std::string name;
    std::string revision;
    // Sponsor below has the same initialiser; keep the two in step, or a route and its sponsor
    // will disagree when neither names a protocol.
    std::string protocol = "chatCompletions";
    friend bool operator==(const SponsorRoute&, const SponsorRoute&) = default;
};
constexpr auto json_record(json::tag<SponsorRoute>) {
    using namespace json::decl;
    using S = SponsorRoute;
    // Only `protocol` is marked defaulted(), so a text with just id, name and revision can still
    // be read.
    return record<S>("SponsorRoute", rejecting, field("id", &S::id), field("name", &S::name),
                     field("revision", &S::revision), field("protocol", &S::protocol).defaulted());
}

// The model route fixed for a run: hosted, over one of the user's channels, or sponsored.
struct RouteSnapshot {
    std::string ownerId;
    std::string billingScope;  // "hosted", "personal" or "sponsored"
    // Held by value, so later edits to the saved channel do not reach a route already fixed.
    std::optional<Channel> channel;
    std::optional<ChannelModel> model;
    // sponsored_complete() looks at the scope and at presence only: a sponsor without a model
    // gives false, and so does a hosted route that has both. It does not look inside either of
    // them.
    std::optional<SponsorRoute> sponsor;
    // A sponsored route names both its sponsor and its model.
    bool sponsored_complete() const { return billingScope == "sponsored" && sponsor && model; }
    friend bool operator==(const RouteSnapshot&, const RouteSnapshot&) = default;
};
// Empty parts are left out on writing, so a hosted route with nothing else is
// {"ownerId":"u","billingScope":"hosted"}, with no null members.
constexpr auto json_record(json::tag<RouteSnapshot>) {
    using namespace json::decl;
    using R = RouteSnapshot;
    return record<R>("RouteSnapshot", skipping, field("ownerId", &R::ownerId), field("billingScope", &R::billingScope),
                     field("channel", &R::channel).skip_if_none(), field("model", &R::model).skip_if_none(),
                     field("sponsor", &R::sponsor).skip_if_none());
}

// In the array form the members from `unknownUsageRequests` on may be left off the end.
struct Usage {
    bool quotaEnforced = false;
    // None and 0 are different answers: with 0 there is a limit and it is zero, with none there is
    // no figure at all.
    std::optional<std::uint64_t> limitTokens;
    std::optional<std::uint64_t> remainingTokens;
    std::uint64_t committedTokens = 0;
    std::uint64_t reservedTokens = 0;
    std::uint64_t pendingReconcile = 0;
    std::optional<std::uint64_t> totalLimitTokens;
    // May be missing on reading, but has no skip_if_none(), so a count of 0 is still written.
    std::uint64_t unknownUsageRequests = 0;
    std::optional<std::string> budgetPeriod;
    std::optional<std::string> periodStart;
    std::optional<std::string> periodEnd;
    std::optional<std::uint64_t> priorReservedTokens;
    friend bool operator==(const Usage&, const Usage&) = default;
};
constexpr auto json_record(json::tag<Usage>) {
    using namespace json::decl;
    using U = Usage;
    // The first seven fields are required and the last five are defaulted, so the array form may
    // have 7 to 12 elements. A field inserted in the middle would shift the positions of those
    // after it; add new ones at the end, marked defaulted().
    return record<U>("Usage", rejecting, field("quotaEnforced", &U::quotaEnforced),
                     field("limitTokens", &U::limitTokens), field("remainingTokens", &U::remainingTokens),
                     field("committedTokens", &U::committedTokens), field("reservedTokens", &U::reservedTokens),
                     field("pendingReconcile", &U::pendingReconcile), field("totalLimitTokens", &U::totalLimitTokens),
                     field("unknownUsageRequests", &U::unknownUsageRequests).defaulted(),
                     field("budgetPeriod", &U::budgetPeriod).defaulted().skip_if_none(),
                     field("periodStart", &U::periodStart).defaulted().skip_if_none(),
                     field("periodEnd", &U::periodEnd).defaulted().skip_if_none(),
                     field("priorReservedTokens", &U::priorReservedTokens).defaulted().skip_if_none());
}

// One catalogue entry: the sponsor's description, the models it offers and the usage figures, all
// held by value. SponsorRoute repeats only its id, name, revision and protocol.
struct Sponsor {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> website;
    std::string revision;
    bool enabled = false;
    std::string protocol = "chatCompletions";
    // Kept as text and not as a UtcTime, so reading the record does not parse it, and comparing
    // two sponsors compares spellings, not instants.
    std::optional<std::string> startsAt;
    std::optional<std::string> endsAt;
    std::vector<ChannelModel> models;
    std::string billingScope;
    Usage usage;
    friend bool operator==(const Sponsor&, const Sponsor&) = default;
};
constexpr auto json_record(json::tag<Sponsor>) {
    using namespace json::decl;
    using S = Sponsor;
    // Rejecting, as are the nested models and usage, so one unknown member at any of these depths
    // fails the read of the whole catalogue.
    return record<S>("Sponsor", rejecting, field("id", &S::id), field("name", &S::name),
                     field("description", &S::description), field("website", &S::website),
                     field("revision", &S::revision), field("enabled", &S::enabled),
                     field("protocol", &S::protocol).defaulted(), field("startsAt", &S::startsAt),
                     field("endsAt", &S::endsAt), field("models", &S::models),
                     field("billingScope", &S::billingScope), field("usage", &S::usage));
}

// Wraps the list in an object, so an empty catalogue is {"sponsors":[]} and not a bare array.
struct Catalogue {
    std::vector<Sponsor> sponsors;
    friend bool operator==(const Catalogue&, const Catalogue&) = default;
};
constexpr auto json_record(json::tag<Catalogue>) {
    using namespace json::decl;
    return record<Catalogue>("Catalogue", rejecting, field("sponsors", &Catalogue::sponsors));
}

// The value checks of the receiving commands, in their order; each names the failure's code.
Result<void> check_channel_draft(const ChannelDraft& draft);
// The accepted base address in its normalised form without trailing slashes (AI_CHANNEL_URL).
Result<std::string> normalize_channel_base_url(std::string_view text);
// AI_KEY_INVALID for a malformed key; none for an absent key or one of blanks only.
Result<std::optional<std::string>> usable_api_key(const std::optional<std::string>& key);
// Takes a const reference and returns no value, so it can only accept or refuse; a normalised
// address has to come from normalize_channel_base_url.
Result<void> check_probe(const Probe& probe);
// Takes loose values instead of a record, and the files only as a count, so the caller needs no
// draft type; the views must stay valid for the length of the call.
Result<void> check_agent_task_draft(std::string_view name, std::string_view prompt, std::size_t input_files,
                                    std::string_view idempotency_key);
Result<void> check_memory_draft(std::string_view scope, std::string_view title, std::string_view content);
// The budget is a separate argument because ContextPreferences has no member for it; none says
// that no budget was given.
Result<void> check_context_preferences(const ContextPreferences& preferences, std::optional<std::uint32_t> budget_credits);
// Sorts and de-duplicates the output formats; the CRS is checked by its owner.
Result<Conditions> normalize_conditions(Conditions conditions);
// The flag selects between listing and export, so a query accepted for one has to be checked again
// before it is used for the other.
Result<void> check_credit_history_query(const CreditHistoryQuery& query, bool for_export);

}  // namespace tellan::records

// Installed plug-ins and plug-in marketplaces as the extension store keeps them, with their
// hook groups, registered apps, marketplace origin, catalogue entries and repository files,
// and the metadata of a plug-in staged for review.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

// One registered app of a plug-in, as PluginRecord::registeredApps keeps it. An absent category
// and an empty one compare unequal.
struct Declaration {
    std::string name;
    std::string id;
    std::optional<std::string> category;
    friend bool operator==(const Declaration&, const Declaration&) = default;
};
constexpr auto json_record(json::tag<Declaration>) {
    using namespace json::decl;
    return record<Declaration>("Declaration", skipping, field("name", &Declaration::name),
                               field("id", &Declaration::id), field("category", &Declaration::category));
}

// One hook group; its handlers are kept as the values the package gave.
struct HookGroup {
    std::string event;
    // Absent is kept apart from the empty text, so a group without a matcher can be told from one
    // that gives an empty matcher.
    std::optional<std::string> matcher;
    std::vector<json::Value> handlers;
    friend bool operator==(const HookGroup&, const HookGroup&) = default;
};
constexpr auto json_record(json::tag<HookGroup>) {
    using namespace json::decl;
    // The record is named "Group", not HookGroup, so that is the name to look for in reading
    // errors. `handlers` has no default: a group must list them, even if the list is empty.
    return record<HookGroup>("Group", skipping, field("event", &HookGroup::event),
                             field("matcher", &HookGroup::matcher), field("handlers", &HookGroup::handlers));
}

// Where a marketplace plug-in was taken from. PluginRecord and StageMetadata both embed it, so a
// changed key here alters the stored plug-in records and stage.json together.
struct MarketSource {
    std::string repository;
    std::string commit;
    std::string path;
    std::string marketplace;
    friend bool operator==(const MarketSource&, const MarketSource&) = default;
};
constexpr auto json_record(json::tag<MarketSource>) {
    using namespace json::decl;
    using S = MarketSource;
    return record<S>("MarketSource", skipping, field("repository", &S::repository), field("commit", &S::commit),
                     field("path", &S::path), field("marketplace", &S::marketplace));
}

// An installed plug-in with the identifiers of what it brought along. The defaulted equality
// compares every member, so two records that differ only in `installedAt` or in the order of a
// list are unequal.
struct PluginRecord {
    std::string id;
    std::string owner;
    std::string name;
    std::string displayName;
    std::string description;
    std::string version;
    std::string format;
    std::string sha256;
    std::string installedAt;
    std::vector<std::string> skillIds;
    std::vector<std::string> connectorIds;
    // A map holds one value per key and sorts by key, so the order of insertion is lost and does
    // not affect equality, unlike in the identifier lists above.
    std::map<std::string, std::string> mcpServerIds;
    std::vector<Declaration> registeredApps;
    // Empty when no marketplace origin is recorded; test it before use. StageMetadata, by
    // contrast, always carries one.
    std::optional<MarketSource> source;
    std::vector<HookGroup> hooks;
    // Starts false, and the description below lets the member be missing, so a record that does
    // not mention it reads with its hooks off.
    bool hooksEnabled = false;
    std::optional<std::string> hooksReviewedSha256;
    std::map<std::string, std::string> resourceSha256;
    // Connectors of servers the package declared off: switching the plug-in on keeps them off.
    std::vector<std::string> disabledConnectorIds;
    friend bool operator==(const PluginRecord&, const PluginRecord&) = default;
};
constexpr auto json_record(json::tag<PluginRecord>) {
    using namespace json::decl;
    using P = PluginRecord;
    // The defaulted members may be missing from stored text and then keep their initial values,
    // such as an empty map or false. The others, apart from the optionals, must be present: a
    // record without `skillIds` fails, one without `hooks` reads with none. Give a new
    // non-optional member a default too, or records already stored without it stop reading. The
    // quoted keys are the stored format; renaming a C++ member leaves them unchanged.
    return record<P>("Record", skipping, field("id", &P::id), field("owner", &P::owner), field("name", &P::name),
                     field("displayName", &P::displayName), field("description", &P::description),
                     field("version", &P::version), field("format", &P::format), field("sha256", &P::sha256),
                     field("installedAt", &P::installedAt), field("skillIds", &P::skillIds),
                     field("connectorIds", &P::connectorIds), field("mcpServerIds", &P::mcpServerIds).defaulted(),
                     field("registeredApps", &P::registeredApps).defaulted(), field("source", &P::source),
                     field("hooks", &P::hooks).defaulted(), field("hooksEnabled", &P::hooksEnabled).defaulted(),
                     field("hooksReviewedSha256", &P::hooksReviewedSha256),
                     field("resourceSha256", &P::resourceSha256).defaulted(),
                     field("disabledConnectorIds", &P::disabledConnectorIds).defaulted());
}

struct RepoFile {
    std::string path;
    std::uint64_t size = 0;
    // Kept as text, so its digits stay exactly as given, leading zeros included.
    std::string mode;
    friend bool operator==(const RepoFile&, const RepoFile&) = default;
};
constexpr auto json_record(json::tag<RepoFile>) {
    using namespace json::decl;
    return record<RepoFile>("RepoFile", skipping, field("path", &RepoFile::path), field("size", &RepoFile::size),
                            field("mode", &RepoFile::mode));
}

// One plug-in offered by a marketplace. `path` and `unavailableReason` are independent optionals:
// the type itself does not stop both from being set or both from being empty, so code must test
// each one.
struct MarketplaceEntry {
    std::string name;
    std::string displayName;
    std::string version;
    std::string developerName;
    std::string description;
    std::string category;
    std::optional<std::string> path;
    std::vector<std::string> components;
    std::optional<std::string> unavailableReason;
    std::vector<RepoFile> files;
    friend bool operator==(const MarketplaceEntry&, const MarketplaceEntry&) = default;
};
constexpr auto json_record(json::tag<MarketplaceEntry>) {
    using namespace json::decl;
    using E = MarketplaceEntry;
    // Only the display name, version and developer name may be missing, and they then read as
    // empty text; code that shows them has to expect that. `components` and `files` must be
    // present even when empty.
    return record<E>("Entry", skipping, field("name", &E::name), field("displayName", &E::displayName).defaulted(),
                     field("version", &E::version).defaulted(), field("developerName", &E::developerName).defaulted(),
                     field("description", &E::description), field("category", &E::category), field("path", &E::path),
                     field("components", &E::components), field("unavailableReason", &E::unavailableReason),
                     field("files", &E::files));
}

struct MarketplaceRecord {
    std::string owner;
    std::string id;
    std::string repository;
    std::string reference;
    std::string name;
    std::string displayName;
    bool builtin = false;
    // This and `refreshedAt` can each be empty, so a marketplace can be stored before either is
    // known, with an empty `entries` list.
    std::optional<std::string> commit;
    std::optional<std::string> refreshedAt;
    std::vector<MarketplaceEntry> entries;
    friend bool operator==(const MarketplaceRecord&, const MarketplaceRecord&) = default;
};
constexpr auto json_record(json::tag<MarketplaceRecord>) {
    using namespace json::decl;
    using M = MarketplaceRecord;
    // Shares the record name "Record" with PluginRecord, so that name in a reading error does not
    // tell which of the two failed. No member here is defaulted: `builtin` must be present in the
    // text although the struct initialises it.
    return record<M>("Record", skipping, field("owner", &M::owner), field("id", &M::id),
                     field("repository", &M::repository), field("reference", &M::reference), field("name", &M::name),
                     field("displayName", &M::displayName), field("builtin", &M::builtin), field("commit", &M::commit),
                     field("refreshedAt", &M::refreshedAt), field("entries", &M::entries));
}

// The content of stage.json, written compact.
struct StageMetadata {
    std::string owner;
    std::string pluginName;
    // Not optional, so stage.json without a source does not read. It has the same type as
    // PluginRecord::source and can be assigned to it directly.
    MarketSource source;
    friend bool operator==(const StageMetadata&, const StageMetadata&) = default;
};
constexpr auto json_record(json::tag<StageMetadata>) {
    using namespace json::decl;
    using S = StageMetadata;
    return record<S>("StageMetadata", skipping, field("owner", &S::owner), field("pluginName", &S::pluginName),
                     field("source", &S::source));
}

}  // namespace tellan::records

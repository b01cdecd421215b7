// Plug-in marketplaces as an account sees them: a source naming a public repository, the
// catalogue file read against the commit's file listing, the path rule every repository
// path passes before anything is written, and the listing forms of the web view.
#pragma once

#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/plugin_records.hpp"

namespace tellan::marketplace {

struct RepositoryRef {
    std::string repository;  // owner/repo, lower case
    std::string reference;
};

Result<RepositoryRef> parse_marketplace_source(std::string_view source, std::string_view web_host);

struct MarketplaceCatalogue {
    std::string name;
    std::string displayName;
    std::vector<records::MarketplaceEntry> entries;
};

Result<std::string> catalogue_text(const json::Value& object, std::string_view key, std::size_t limit);
Result<MarketplaceCatalogue> read_marketplace_catalogue(const json::Value& catalogue, const json::Value& tree);

// Whether a repository path can be saved as a file on every desktop system.
Result<void> marketplace_path_check(std::string_view path);

// The first 24 hex digits of SHA-256("repository@reference").
std::string marketplace_id(std::string_view repository, std::string_view reference);
records::MarketplaceRecord new_marketplace_record(std::string owner, std::string repository, std::string reference,
                                                  bool builtin, std::string display_name);

json::Value entry_listing(const records::MarketplaceEntry& entry);
json::Value marketplace_listing(const records::MarketplaceRecord& record);

}  // namespace tellan::marketplace

// The record of cache-location.json: where the shared tile cache lives after a move.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"

namespace tellan::core {

struct CacheLocation {
    std::string directory;
    std::optional<std::string> previousDirectory;
    friend bool operator==(const CacheLocation&, const CacheLocation&) = default;
};

// Members of other names are skipped; `previousDirectory` is written as null when none.
constexpr auto json_record(json::tag<CacheLocation>) {
    using namespace json::decl;
    return record<CacheLocation>("CacheLocation", skipping, field("directory", &CacheLocation::directory),
                                 field("previousDirectory", &CacheLocation::previousDirectory));
}

std::expected<CacheLocation, std::string> read_cache_location(std::string_view text);
// Compact text with both members.
std::string write_cache_location(const CacheLocation& location);

}  // namespace tellan::core

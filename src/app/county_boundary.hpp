// us_county_boundary: the boundary of one United States county from the Census Bureau's
// TIGERweb map service, answered as a boundary import and stored nowhere.
#pragma once

#include <string>
#include <string_view>

#include "command_table.hpp"
#include "tellan/records/boundary.hpp"

namespace tellan::app {

inline constexpr std::string_view kCountyQueryPath = "/arcgis/rest/services/TIGERweb/State_County/MapServer/11/query";

// The county as asked for: Manhattan (any case, state 36) is New York County; other names
// lose their surrounding white space.
std::string county_in_use(std::string_view state_fips, std::string_view county_name);
// The query text of the lookup: where, outFields, returnGeometry, outSR and f, form-encoded.
std::string county_query(std::string_view state_fips, std::string_view county);

Result<records::BoundaryImport> us_county_boundary(const ManagedState& state, const std::string& stateFips,
                                                   const std::string& countyName);
Result<records::BoundaryImport> us_county_boundary(CommandContext& ctx, std::string stateFips, std::string countyName);

void add_county_boundary_command(CommandTable& table);

}  // namespace tellan::app

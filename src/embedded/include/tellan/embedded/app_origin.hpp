// Where the shell serves the embedded front end, and the names that the permission check
// and the shell share.
#pragma once

#include <array>
#include <string_view>

namespace tellan::embedded {

// Only pages of this origin are local to the permission check.
inline constexpr std::string_view kAppScheme = "tellan";
inline constexpr std::string_view kAppOrigin = "tellan://localhost";
// The program's data schemes; their pages never reach the program's commands.
inline constexpr std::array<std::string_view, 3> kDataSchemes = {"tellan-raster", "tellan-data",
                                                                 "tellan-terrain"};
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace tellan::embedded

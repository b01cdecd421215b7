// The built-in GIS skills: each one's id, texts, components, GDAL tools and SKILL.md.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"

namespace tellan::gis_components {

struct GisSkill {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::vector<std::string> components;
    std::vector<std::string> tools;
    std::string skillMarkdown;
};

// The five skills, in the order of the status list.
std::span<const GisSkill> gis_skills();
// Exact id; GIS_SKILL_UNKNOWN otherwise.
Result<const GisSkill*> gis_skill_definition(std::string_view id);

}  // namespace tellan::gis_components

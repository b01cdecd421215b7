// The views the extension commands and tools answer with: the account's extensions summary,
// a staged remote skill, MCP registry and skill catalogue results, the skills at a link and
// in the workspace; with the checks that pick catalogue results and repository skill files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

struct SkillSummary {
    std::string id;
    std::string name;
    std::string description;
    bool enabled = false;
    std::optional<std::string> sourceUrl;
    std::optional<std::string> contentSha256;
    friend bool operator==(const SkillSummary&, const SkillSummary&) = default;
};
constexpr auto json_record(json::tag<SkillSummary>) {
    using namespace json::decl;
    using S = SkillSummary;
    return record<S>("SkillSummary", skipping, field("id", &S::id), field("name", &S::name),
                     field("description", &S::description), field("enabled", &S::enabled),
                     field("sourceUrl", &S::sourceUrl), field("contentSha256", &S::contentSha256));
}

struct ExtensionsSummary {
    std::vector<SkillSummary> skills;
    std::vector<json::Value> connectors;      // connector values with their settings' keys
    std::vector<json::Value> registeredApps;  // as the plug-ins list them
    friend bool operator==(const ExtensionsSummary&, const ExtensionsSummary&) = default;
};
constexpr auto json_record(json::tag<ExtensionsSummary>) {
    using namespace json::decl;
    using E = ExtensionsSummary;
    return record<E>("ExtensionsSummary", skipping, field("skills", &E::skills), field("connectors", &E::connectors),
                     field("registeredApps", &E::registeredApps));
}

// A skill fetched from a link, before import; `enabled` comes last here.
struct StagedSkill {
    std::string id;
    std::string name;
    std::string description;
    std::string sourceUrl;
    std::string contentSha256;
    bool enabled = false;
    friend bool operator==(const StagedSkill&, const StagedSkill&) = default;
};
constexpr auto json_record(json::tag<StagedSkill>) {
    using namespace json::decl;
    using S = StagedSkill;
    return record<S>("StagedSkill", skipping, field("id", &S::id), field("name", &S::name),
                     field("description", &S::description), field("sourceUrl", &S::sourceUrl),
                     field("contentSha256", &S::contentSha256), field("enabled", &S::enabled));
}

inline constexpr std::string_view kRegistrySource = "registry";
inline constexpr std::string_view kOfficialPresetSource = "officialPreset";

struct RegistryServer {
    std::string name;
    std::string title;
    std::string description;
    std::string url;     // streamable HTTP address
    std::string source;  // kRegistrySource or kOfficialPresetSource
    std::optional<std::string> documentationUrl;
    friend bool operator==(const RegistryServer&, const RegistryServer&) = default;
};
constexpr auto json_record(json::tag<RegistryServer>) {
    using namespace json::decl;
    using S = RegistryServer;
    return record<S>("RegistryServer", skipping, field("name", &S::name), field("title", &S::title),
                     field("description", &S::description), field("url", &S::url), field("source", &S::source),
                     field("documentationUrl", &S::documentationUrl));
}

struct CatalogSkill {
    std::string id;      // owner/repository/skill
    std::string name;
    std::string source;  // owner/repository
    std::optional<std::uint64_t> installs;
    friend bool operator==(const CatalogSkill&, const CatalogSkill&) = default;
};
constexpr auto json_record(json::tag<CatalogSkill>) {
    using namespace json::decl;
    using S = CatalogSkill;
    return record<S>("CatalogSkill", skipping, field("id", &S::id), field("name", &S::name),
                     field("source", &S::source), field("installs", &S::installs));
}

struct InspectedSkill {
    std::string id;
    std::string name;
    std::string source;
    friend bool operator==(const InspectedSkill&, const InspectedSkill&) = default;
};
constexpr auto json_record(json::tag<InspectedSkill>) {
    using namespace json::decl;
    using S = InspectedSkill;
    return record<S>("InspectedSkill", skipping, field("id", &S::id), field("name", &S::name),
                     field("source", &S::source));
}

struct WorkspaceSkill {
    std::string name;
    std::string description;
    std::string relativePath;  // within the workspace folder
    friend bool operator==(const WorkspaceSkill&, const WorkspaceSkill&) = default;
};
constexpr auto json_record(json::tag<WorkspaceSkill>) {
    using namespace json::decl;
    using S = WorkspaceSkill;
    return record<S>("WorkspaceSkill", skipping, field("name", &S::name), field("description", &S::description),
                     field("relativePath", &S::relativePath));
}

// Owner, repository and skill of a catalogue identifier; none unless it is exactly three
// parts of 1 to 100 bytes of [A-Za-z0-9._-], none of them "." or "..".
std::optional<std::array<std::string, 3>> split_skill_identifier(std::string_view text);

// One element of a catalogue answer's `skills`, or none when it is not usable.
std::optional<CatalogSkill> catalog_skill_from_result(const json::Value& element);

// The usable elements of a catalogue answer's `skills`, in order, at most 12.
std::vector<CatalogSkill> catalog_skills_from_answer(const json::Value& answer);

// The registry answer's `servers` elements that `entry` accepts, in order.
std::vector<RegistryServer> registry_servers_from_answer(
    const json::Value& answer, const std::function<std::optional<RegistryServer>(const json::Value&)>& entry);

// The path of a repository tree entry when it names a skill file (a blob at SKILL.md or
// ending in /SKILL.md, without "%", "?", "#" or "..", at most 400 bytes).
std::optional<std::string> skill_file_path(const json::Value& entry);

}  // namespace tellan::records

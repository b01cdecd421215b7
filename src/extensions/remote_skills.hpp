// Skills taken from the internet: the link rules, GitHub's commit, tree and raw files, the
// inspection of a source and the staging of one skill for the signed-in account.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "extensions/extension_listing.hpp"
#include "extensions/extension_network.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::extensions {

struct CatalogSource {
    std::string owner, repository, name;
};
struct SkillFileSource {
    std::string url;
};
struct RepositorySource {
    std::string owner, repository;
};
using SkillSource = std::variant<CatalogSource, SkillFileSource, RepositorySource>;

// Public HTTPS only: no credentials, query, fragment, port, IP or local host, dot segments
// or percent signs in the path, at most 2048 bytes.
Result<http::Url> skill_url_check(std::string_view text);
Result<SkillSource> skill_source_parse(const ExtensionNetwork& network, std::string_view text);

struct RepositorySkills {
    std::string commit;
    std::vector<std::string> paths;  // SKILL.md files, tree order, at most 100
};
Result<RepositorySkills> repository_skill_paths(const ExtensionNetwork& network, const std::string& owner,
                                                const std::string& repository);
Result<std::string> skill_markdown_download(const ExtensionNetwork& network, const std::string& address);

Result<std::vector<records::InspectedSkill>> skill_source_inspect(const ExtensionNetwork& network, std::string_view url);
Result<records::StagedSkill> skill_remote_stage(const ExtensionNetwork& network, ExtensionState& state,
                                                const AccountLookup& account, std::string_view source);

// The SHA-256 of the compact JSON array [content, files].
std::string remote_skill_digest(const records::Skill& skill);

// Adds the staged skill unless a visible one of its name exists; the same skill again (same
// digest, same source up to the commit it was pinned to) is handed back as stored.
Result<records::Skill> remote_skills_add(const ExtensionNetwork& network, ExtensionState& state, records::Skill skill,
                                         const std::optional<std::string>& account);

}  // namespace tellan::extensions

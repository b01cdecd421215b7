// Catalogue identifiers and results, registry answers and repository skill files.
#include "tellan/records/extension_views.hpp"

namespace tellan::records {

namespace {

// Turns JSON answers about skills, servers and repository files into typed results. An element
// that does not fit is dropped and the rest of the answer still counts, while an answer without
// the expected array gives an empty list. Catalogue elements must first pass the identifier split,
// whose parts also supply the source name.
constexpr std::size_t kCatalogResults = 12;
constexpr std::size_t kNameBytes = 100;
constexpr std::size_t kSkillPathBytes = 400;

bool identifier_part(std::string_view part) {
    // The two dot names consist of permitted characters, so the loop below would let them through;
    // they are refused here.
    if (part.empty() || part.size() > kNameBytes || part == "." || part == "..") return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::array<std::string, 3>> split_skill_identifier(std::string_view text) {
    std::array<std::string, 3> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t slash = text.find('/', start);
        const bool last = i + 1 == parts.size();
        // The first two parts must end at a slash and the third must not: "a/b" fails on its
        // second part, "a/b/c/d" on its third.
        if (last != (slash == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(start, last ? std::string_view::npos : slash - start);
        if (!identifier_part(part)) return std::nullopt;
        parts[i] = std::string(part);
        // After the last part slash is npos and this wraps to 0, which is harmless because the
        // loop ends.
        start = slash + 1;
    }
    return parts;
}

std::optional<CatalogSkill> catalog_skill_from_result(const json::Value& element) {
    const json::Value* id = element.find("id");
    if (!id || !id->is_string()) return std::nullopt;
    auto parts = split_skill_identifier(id->as_string());
    if (!parts) return std::nullopt;
    const json::Value* name = element.find("name");
    if (!name || !name->is_string() || name->as_string().empty() || name->as_string().size() > kNameBytes)
        return std::nullopt;
    // For the identifier "a/b/c" the source becomes "a/b".
    CatalogSkill skill{id->as_string(), name->as_string(), (*parts)[0] + "/" + (*parts)[1], std::nullopt};
    const json::Value* installs = element.find("installs");
    // A missing count or one of another kind leaves installs empty and keeps the skill.
    if (installs && installs->kind() == json::Kind::unsigned_integer) skill.installs = installs->as_u64();
    return skill;
}

std::vector<CatalogSkill> catalog_skills_from_answer(const json::Value& answer) {
    std::vector<CatalogSkill> out;
    const json::Value* skills = answer.find("skills");
    if (!skills || !skills->is_array()) return out;
    for (const json::Value& element : skills->as_array()) {
        if (auto skill = catalog_skill_from_result(element)) out.push_back(std::move(*skill));
        // The limit counts accepted skills, so rejected elements take no place in the list.
        if (out.size() == kCatalogResults) break;
    }
    return out;
}

// The callback decides which elements become servers; their order is kept and no limit applies
// here.
std::vector<RegistryServer> registry_servers_from_answer(
    const json::Value& answer, const std::function<std::optional<RegistryServer>(const json::Value&)>& entry) {
    std::vector<RegistryServer> out;
    const json::Value* servers = answer.find("servers");
    if (!servers || !servers->is_array()) return out;
    for (const json::Value& element : servers->as_array())
        if (auto server = entry(element)) out.push_back(std::move(*server));
    return out;
}

std::optional<std::string> skill_file_path(const json::Value& entry) {
    const json::Value* path = entry.find("path");
    const json::Value* type = entry.find("type");
    if (!path || !path->is_string() || !type || !type->is_string() || type->as_string() != "blob") return std::nullopt;
    const std::string& p = path->as_string();
    // The slash in the suffix makes the whole file name match: "a/SKILL.md" passes, "mySKILL.md"
    // does not.
    if (p != "SKILL.md" && !p.ends_with("/SKILL.md")) return std::nullopt;
    // Two dots in a row are refused anywhere, even inside a name such as "a..b/SKILL.md".
    if (p.find_first_of("%?#") != std::string::npos || p.find("..") != std::string::npos) return std::nullopt;
    if (p.size() > kSkillPathBytes) return std::nullopt;
    return p;
}

}  // namespace tellan::records

/*
 * Turns a SKILL.md, alone or with its folder, into a skill record. The path route checks size and
 * encoding, derives the expected name from the folder, parses the markdown and only then walks the
 * folder for resource files. Parsing splits off the YAML front matter, takes the name and
 * description from it and keeps the whole text as the content. Resource files are held in memory
 * under their relative paths, within limits on count and size. The first failure ends the work
 * with an error, so no partial skill is returned.
 */
#include "extensions/skill_package.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace {

namespace fs = std::filesystem;

std::unexpected<CommandError> invalid(std::string message) { return fail("INVALID_SKILL", std::move(message)); }

constexpr std::string_view kFormat = "Skill 的名称、描述或正文不符合 Agent Skills 格式";

// Accepts 1 to 64 lowercase ASCII letters, digits and single inner hyphens: "pdf-tools2" passes,
// while "-pdf", "pdf--x" and "PDF" do not.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
    if (name.find("--") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The text of a top-level key when the front matter is a mapping and the value a string.
std::string scalar_of(const YAML::Node& root, const char* key) {
    // An empty result stands for a missing key as well as an unsuitable value; skill_from_markdown
    // refuses both. The first entry with the key decides.
    if (!root.IsMap()) return {};
    for (const auto& entry : root) {
        if (!entry.first.IsScalar() || entry.first.Scalar() != key) continue;
        if (!entry.second.IsScalar()) return {};
        // A plain scalar that YAML reads as a number, boolean or null is not a string.
        const std::string& value = entry.second.Scalar();
        // yaml-cpp gives unquoted scalars the tag "?". So name: 123 is refused as a number, while
        // name: "123" is kept as text.
        if (entry.second.Tag() == "?") {
            // The conversion throws when the text is not a number, and that is the good case: the
            // empty handler lets the value go on to the next check.
            try {
                (void)entry.second.as<double>();
                return {};
            } catch (...) {
            }
            static constexpr std::string_view others[] = {"",     "true", "True", "TRUE", "false", "False",
                                                          "FALSE", "null", "Null", "NULL", "~"};
            if (std::ranges::find(others, value) != std::end(others)) return {};
        }
        return value;
    }
    return {};
}

}  // namespace

// Both views point into the caller's text, which must outlive them. For "name: a\n---\nBody" they
// are "name: a" and "\nBody"; the 4 skips the line feed and the three dashes.
std::optional<std::pair<std::string_view, std::string_view>> skill_front_matter_split(std::string_view text) {
    auto at = text.find("\n---");
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + 4)};
}

Result<records::Skill> skill_from_markdown(std::string text, const std::optional<std::string>& expected_name) {
    if (text.size() > kSkillTextLimit) return invalid("SKILL.md 不能超过 64 KiB");
    std::string_view rest = text;
    if (rest.starts_with("---\n")) rest.remove_prefix(4);
    else if (rest.starts_with("---\r\n")) rest.remove_prefix(5);
    else return invalid("SKILL.md 缺少 YAML 元信息");
    auto split = skill_front_matter_split(rest);
    if (!split) return invalid("SKILL.md 缺少元信息结束标记");
    auto [front, body] = *split;

    // The CR of a CR LF closing line is a line break, which the YAML reader does not take
    // at the very end.
    if (front.ends_with('\r')) front.remove_suffix(1);
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(front));
    } catch (const YAML::Exception&) {
        return invalid("SKILL.md 元信息格式无效");
    }
    // Exactly one YAML document with content is accepted. Blank front matter gives none or a null
    // one.
    if (documents.size() != 1 || !documents[0].IsDefined() || documents[0].IsNull())
        return invalid("SKILL.md 元信息格式无效");
    std::string name = scalar_of(documents[0], "name");
    std::string description = scalar_of(documents[0], "description");

    bool body_has_text = !text::trim(body).empty();
    // The description limit counts bytes, not characters, so 1024 bytes hold fewer characters of
    // Chinese text.
    if (!valid_name(name) || (expected_name && *expected_name != name) || description.empty() ||
        description.size() > 1024 || !body_has_text)
        return invalid(std::string(kFormat));

    records::Skill skill;
    skill.id = random_uuid_v4();
    skill.name = std::move(name);
    skill.description = std::move(description);
    // The text is moved only here because front and body are views into it. The stored content
    // keeps the front matter too.
    skill.content = std::move(text);
    // A new skill stays off until skill_set_enabled switches it on.
    skill.enabled = false;
    return skill;
}

// Judges the text alone and never looks at the disk. A ".." is refused as a whole part anywhere,
// so "docs/../x" fails and "a..b" passes; a "." is refused only as the first part.
Result<void> package_relative_path_check(std::string_view path) {
    auto bad = [] { return invalid("Skill 资源路径无效"); };
    if (path.empty() || path.size() > 400) return bad();
    // Backslashes and colons are refused on every platform, because Windows reads them as
    // separators and drive or stream marks.
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return bad();
    if (path.front() == '/') return bad();
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        auto end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == ".." || (first && part == ".")) return bad();
        first = false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

Result<void> skill_resources_collect(const fs::path& folder, std::map<std::string, records::SkillFileBytes>& files) {
    auto unreadable = [] { return invalid("无法读取 Skill 资源"); };
    // Folders wait on an explicit stack instead of recursion. The running total spans all of them,
    // so the size limit holds for the whole package.
    std::vector<fs::path> stack{folder};
    std::uint64_t total = 0;
    while (!stack.empty()) {
        fs::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) return unreadable();
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return unreadable();
            const fs::path& entry = it->path();
            auto leaf = entry.filename().string();
            // These names are skipped at any depth, before the link check, so even a link called
            // node_modules is passed over instead of refused.
            if (leaf == ".git" || leaf == "__pycache__" || leaf == "node_modules") continue;
            // The status is that of the entry itself. Following a link could bring in files from
            // outside the folder or loop forever.
            auto status = fs::symlink_status(entry, ec);
            if (ec) return unreadable();
            if (fs::is_symlink(status)) return invalid("Skill 资源不能包含符号链接");
            if (fs::is_directory(status)) {
                stack.push_back(entry);
                continue;
            }
            std::string relative = text::replace_invalid_utf8(entry.lexically_relative(folder).generic_string());
            std::replace(relative.begin(), relative.end(), '\\', '/');
            if (auto checked = package_relative_path_check(relative); !checked) return checked;
            // Only the top-level SKILL.md is left out, as the skill's content already holds it.
            // One in a subfolder is kept as a resource.
            if (relative == "SKILL.md") continue;
            auto size = fs::file_size(entry, ec);
            if (ec) return unreadable();
            // Tested before the file is read, so an oversize file is never loaded here. With 256
            // files held the next one is refused; a total of exactly 16 MiB still passes.
            if (size > kSkillFileLimit || files.size() >= kSkillFileCount || total + size > kSkillFilesLimit)
                return fail("SKILL_TOO_LARGE", "Skill 资源超过 256 个文件或 16 MiB");
            auto bytes = tellan::fs::read_file(entry);
            if (!bytes) return unreadable();
            total += size;
            files[relative] = records::SkillFileBytes{std::move(*bytes)};
        }
        // A failed increment turns the iterator into the end iterator and leaves the loop, so the
        // error has to be checked here. Otherwise a half-read folder would pass as complete.
        if (ec) return unreadable();
    }
    return {};
}

Result<records::Skill> skill_from_path(const fs::path& path) {
    std::error_code ec;
    fs::path file = fs::is_directory(path, ec) ? path / "SKILL.md" : path;
    if (file.filename() != "SKILL.md") return invalid("请选择 Skill 文件夹或其中的 SKILL.md");
    auto size = fs::file_size(file, ec);
    if (ec) return invalid("无法读取 SKILL.md");
    // Checked ahead of reading to avoid loading a huge file; skill_from_markdown repeats the limit
    // for text from elsewhere.
    if (size > kSkillTextLimit) return invalid("SKILL.md 不能超过 64 KiB");
    auto text = tellan::fs::read_file(file);
    if (!text) return invalid("无法读取 SKILL.md");
    if (!text::valid_utf8(*text)) return invalid("SKILL.md 必须采用 UTF-8");
    fs::path folder = file.parent_path();
    std::optional<std::string> expected;
    // For "skills/pdf/SKILL.md" the front matter must name the skill "pdf". If no folder name can
    // be derived, or it is not valid UTF-8, the comparison is left out.
    if (auto leaf = fs::absolute(folder, ec).lexically_normal().filename(); !ec && !leaf.empty()) {
        std::string name = leaf.string();
        if (text::valid_utf8(name)) expected = std::move(name);
    }
    auto skill = skill_from_markdown(std::move(*text), expected);
    if (!skill) return skill;
    // A bare "SKILL.md" has an empty parent path, which cannot be iterated, so "." takes its
    // place.
    if (auto collected = skill_resources_collect(folder.empty() ? fs::path(".") : folder, skill->files); !collected)
        return std::unexpected(collected.error());
    return skill;
}

}  // namespace tellan::extensions

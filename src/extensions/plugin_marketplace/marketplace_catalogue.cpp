/*
 * Turns a GitHub repository reference and two JSON documents, a plug-in catalogue and the
 * repository's file listing, into marketplace data, and turns stored records into JSON for
 * display. A source text is parsed into a lower-cased repository and a reference, from which a
 * record's id is hashed. Reading a catalogue takes its items in order and matches each local
 * folder against the listing to collect files, sizes and component kinds. Problems have two
 * levels: an error ends the whole read, while an `unavailableReason` keeps the entry in the list
 * and says why it cannot be installed.
 */
#include "extensions/plugin_marketplace/marketplace_catalogue.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "extensions/skill_package.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"

namespace tellan::marketplace {
namespace {

std::unexpected<CommandError> source_error(std::string message) {
    return fail("PLUGIN_MARKETPLACE_SOURCE", std::move(message));
}
std::unexpected<CommandError> invalid(std::string message) { return fail("PLUGIN_MARKETPLACE_INVALID", std::move(message)); }

// The character test alone would let "." and ".." through, so both are refused by name.
bool repo_part(std::string_view part) {
    if (part.empty() || part.size() > 100 || part == "." || part == "..") return false;
    return std::ranges::all_of(part, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

// Slashes are allowed so that a branch such as release/1.2 passes, but a..b fails although each of
// its characters is allowed.
bool reference_ok(std::string_view ref) {
    if (ref.empty() || ref.size() > 128 || ref.find("..") != std::string_view::npos) return false;
    return std::ranges::all_of(ref, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '_';
    });
}

// Repeats until no suffix is left, so repo.git.git gives repo. A bare .git becomes empty, which
// repo_part then refuses.
std::string strip_git(std::string text) {
    while (text.ends_with(".git")) text.resize(text.size() - 4);
    return text;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Needs a non-empty segment, because back() on an empty view is undefined.
bool windows_safe(std::string_view segment) {
    if (segment == "." || segment == ".." || segment.back() == ' ' || segment.back() == '.') return false;
    if (text::has_control_char(segment)) return false;
    if (segment.find_first_of("*<>?|") != std::string_view::npos) return false;
    // Windows reserves device names whatever their case or extension, so only the part before the
    // first dot is compared: aux.tar.gz gives AUX and is refused, while console.txt gives CONSOLE
    // and passes.
    std::string stem(segment.substr(0, segment.find('.')));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return false;
    return true;
}

// Compares whole segments, so lib/node_modules/x.js is passed over but node_modules_old/x.js is
// not.
bool passed_over(std::string_view relative) {
    std::size_t start = 0;
    for (;;) {
        auto end = relative.find('/', start);
        auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == ".git" || part == ".venv" || part == "__pycache__" || part == "node_modules") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// Tests before adding, because unsigned addition wraps: two huge sizes could otherwise sum to a
// small number and slip under the package limit in read_entry.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads one catalogue item and gathers its files from the listing. When several reasons make it
// unavailable, the last one assigned is kept, since each replaces the one before.
Result<records::MarketplaceEntry> read_entry(const json::Value& item, const json::Value& tree, std::set<std::string>& names) {
    auto name = catalogue_text(item, "name", 128);
    if (!name) return std::unexpected(name.error());
    // insert reports false for a name already in the set, so the second of two equal names ends
    // the whole read.
    if (name->empty() || !names.insert(*name).second) return invalid("插件目录含重复或缺失的名称");
    std::optional<std::string> folder;
    const json::Value* source = item.is_object() ? item.find("source") : nullptr;
    if (source && source->is_object()) {
        const json::Value* kind = source->find("source");
        const json::Value* path = source->find("path");
        if (kind && kind->is_string() && kind->as_string() == "local" && path && path->is_string()) {
            // Both source forms end as the same bare folder: "./plugins/roads/" gives
            // plugins/roads. The object form may leave out the leading "./", but a plain string
            // without it counts as an external source.
            std::string p = path->as_string();
            if (p.size() >= 2 && p.starts_with("./")) p.erase(0, 2);
            while (p.ends_with('/')) p.pop_back();
            folder = p;
        }
    } else if (source && source->is_string() && source->as_string().size() >= 2 && source->as_string().starts_with("./")) {
        std::string p = source->as_string().substr(2);
        while (p.ends_with('/')) p.pop_back();
        folder = p;
    }
    if (folder)
        if (auto checked = marketplace_path_check(*folder); !checked) return std::unexpected(checked.error());
    auto description = catalogue_text(item, "description", 1024);
    if (!description) return std::unexpected(description.error());
    auto category = catalogue_text(item, "category", 120);
    if (!category) return std::unexpected(category.error());
    records::MarketplaceEntry entry{*name, "", "", "", *description, *category, folder, {}, std::nullopt, {}};
    // `item` needs no object test here: catalogue_text gives a non-empty name only for an object.
    // A missing policy, or an installation value that is not a string, leaves the entry available.
    if (const json::Value* policy = item.find("policy"); policy && policy->is_object())
        if (const json::Value* installation = policy->find("installation"); installation && installation->is_string() &&
                                                                            installation->as_string() != "AVAILABLE" &&
                                                                            installation->as_string() != "INSTALLED_BY_DEFAULT")
            entry.unavailableReason = "来源未开放此插件的安装";
    if (!folder) {
        entry.unavailableReason = "此条目引用外部来源；请导入对应仓库中的插件包";
        return entry;
    }
    // The trailing slash keeps siblings out: for the folder plugins/road, the path
    // plugins/roads/x.md does not match.
    const std::string prefix = *folder + "/";
    std::set<std::string> lowered;
    std::uint64_t total = 0, largest = 0;
    for (const auto& node : tree.as_array()) {
        // In a git listing only blobs have content of their own; folders appear as trees and
        // submodules as commits, and both are skipped.
        const json::Value* type = node.is_object() ? node.find("type") : nullptr;
        const json::Value* path = node.is_object() ? node.find("path") : nullptr;
        if (!type || !type->is_string() || type->as_string() != "blob" || !path || !path->is_string() ||
            !path->as_string().starts_with(prefix))
            continue;
        std::string relative = path->as_string().substr(prefix.size());
        // Comes before the path check and the counting, so a bad name or a large file under
        // node_modules neither ends the read nor uses up the limits.
        if (passed_over(relative)) continue;
        if (auto checked = marketplace_path_check(relative); !checked) return std::unexpected(checked.error());
        // Readme.md and README.md both become readme.md, and the second insert fails. On a Windows
        // disk one of the two would overwrite the other.
        if (!lowered.insert(ascii_lower(relative)).second)
            return fail("PLUGIN_MARKETPLACE_PATH", "插件资源含 Windows 下重名的路径");
        const json::Value* mode = node.find("mode");
        const std::string mode_text = mode && mode->is_string() ? mode->as_string() : "";
        // Git stores a symbolic link as a blob too, with mode 120000, so the type test above lets
        // it in and the mode has to tell it apart. A missing mode also makes the entry
        // unavailable.
        if (mode_text != "100644" && mode_text != "100755") entry.unavailableReason = "插件包含目录链接，无法保存为独立本机包";
        const json::Value* size = node.find("size");
        // A missing, negative or fractional size is an error and is not read as zero, which would
        // understate the total checked below.
        if (!size || size->kind() != json::Kind::unsigned_integer) return invalid("插件资源缺少有效大小");
        total = add_saturating(total, size->as_u64());
        largest = std::max(largest, size->as_u64());
        entry.files.push_back({std::move(relative), size->as_u64(), mode_text});
    }
    if (entry.files.empty()) {
        entry.unavailableReason = "目录声明的插件文件夹不存在";
        return entry;
    }
    // The limits themselves still pass: 512 files, 4194304 bytes (4 MiB) for one file and 16777216
    // bytes (16 MiB) in total. An oversized entry goes on to get its components, so it can still
    // be described.
    if (entry.files.size() > 512 || largest > 4194304 || total > 16777216)
        entry.unavailableReason = "插件包超过 512 个文件或 16 MiB";
    auto any = [&](auto test) { return std::ranges::any_of(entry.files, [&](const records::RepoFile& f) { return test(f.path); }); };
    // The slash in the suffix demands a folder: skills/roads/SKILL.md counts, but a SKILL.md at
    // the package root does not. The other kinds are matched by their exact path from the root.
    if (any([](const std::string& p) { return p.size() > 8 && p.ends_with("/SKILL.md"); })) entry.components.push_back("skills");
    if (any([](const std::string& p) { return p == "mcp.json" || p == ".mcp.json"; })) entry.components.push_back("mcp");
    if (any([](const std::string& p) { return p == ".app.json"; })) entry.components.push_back("apps");
    if (any([](const std::string& p) { return p == "hooks/hooks.json"; })) entry.components.push_back("hooks");
    return entry;
}

}  // namespace

Result<RepositoryRef> parse_marketplace_source(std::string_view source, std::string_view web_host) {
    const std::string text(text::trim(source));
    std::string repository, reference = "HEAD";
    if (text.size() >= 8 && text.starts_with("https://")) {
        auto url = http::parse_url(text);
        if (!url) return source_error("请填写 GitHub 仓库链接或 owner/repo");
        // Extra parts of a link are refused rather than dropped, except an explicit port 443,
        // which is the https default anyway.
        if (url->host != web_host || !url->username.empty() || url->password || (url->port && *url->port != 443) ||
            url->query || url->fragment)
            return source_error("插件目录目前使用公开 GitHub 仓库");
        std::string_view path = url->path;
        while (path.starts_with('/')) path.remove_prefix(1);
        while (path.ends_with('/')) path.remove_suffix(1);
        auto slash = path.find('/');
        // Exactly one slash may remain after the trimming: owner/repo passes, owner/repo/tree/main
        // is refused.
        if (path.empty() || slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos)
            return source_error("请使用仓库根链接；指定版本可填写 owner/repo@分支或提交");
        repository = std::string(path.substr(0, slash)) + "/" + strip_git(std::string(path.substr(slash + 1)));
    } else {
        auto at = text.find('@');
        // Without an '@' the position is npos and substr takes the whole text. The split is at the
        // first '@'; a second one, or nothing after the first, leaves a reference that
        // reference_ok refuses.
        repository = strip_git(text.substr(0, at));
        if (at != std::string::npos) reference = text.substr(at + 1);
    }
    auto slash = repository.find('/');
    const bool ok = slash != std::string::npos && repository.find('/', slash + 1) == std::string::npos &&
                    repo_part(std::string_view(repository).substr(0, slash)) &&
                    repo_part(std::string_view(repository).substr(slash + 1)) && reference_ok(reference);
    if (!ok) return source_error("GitHub 仓库或版本格式无效");
    // Only the repository is lower-cased: GitHub ignores case in owner and repository names, while
    // git references are case-sensitive.
    return RepositoryRef{ascii_lower(repository), reference};
}

// A missing or non-string value reads as empty and not as an error, so callers that need the text
// must test for empty themselves.
Result<std::string> catalogue_text(const json::Value& object, std::string_view key, std::size_t limit) {
    const json::Value* value = object.is_object() ? object.find(key) : nullptr;
    if (!value || !value->is_string()) return std::string();
    const std::string& s = value->as_string();
    if (text::char_count(s) > limit || text::has_control_char(s)) return invalid("插件目录包含无效或过长的文字");
    return s;
}

Result<MarketplaceCatalogue> read_marketplace_catalogue(const json::Value& catalogue, const json::Value& listing) {
    auto name = catalogue_text(catalogue, "name", 120);
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return invalid("插件目录缺少名称");
    const json::Value* face = catalogue.is_object() ? catalogue.find("interface") : nullptr;
    auto display = face ? catalogue_text(*face, "displayName", 120) : Result<std::string>(std::string());
    if (!display) return std::unexpected(display.error());
    const json::Value* plugins = catalogue.is_object() ? catalogue.find("plugins") : nullptr;
    if (!plugins || !plugins->is_array() || plugins->as_array().size() > 1500)
        return invalid("插件目录缺少可读取的 plugins 列表");
    const json::Value* truncated = listing.is_object() ? listing.find("truncated") : nullptr;
    // A truncated listing lacks some paths, so a plug-in folder could look smaller than it is, or
    // absent. It is refused before an entry is matched against it.
    if (truncated && truncated->is_bool() && truncated->as_bool())
        return fail("PLUGIN_MARKETPLACE_TOO_LARGE", "GitHub 仓库资源列表被截断，无法完整核验插件");
    const json::Value* tree = listing.is_object() ? listing.find("tree") : nullptr;
    if (!tree || !tree->is_array()) return invalid("GitHub 仓库资源列表无效");
    MarketplaceCatalogue out{*name, display->empty() ? *name : *display, {}};
    // One set serves the whole read, so duplicates are found however far apart they stand.
    std::set<std::string> names;
    for (const auto& item : plugins->as_array()) {
        auto entry = read_entry(item, *tree, names);
        if (!entry) return std::unexpected(entry.error());
        out.entries.push_back(std::move(*entry));
    }
    return out;
}

Result<void> marketplace_path_check(std::string_view path) {
    if (!extensions::package_relative_path_check(path)) return fail("PLUGIN_MARKETPLACE_PATH", "插件目录的资源路径无效");
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty segments are skipped because windows_safe reads the last character.
        if (!segment.empty() && !windows_safe(segment))
            return fail("PLUGIN_MARKETPLACE_PATH", "插件目录的资源路径不能在 Windows 中安全保存");
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

// Keeps 24 of the 64 hex digits, which is 96 bits. parse_marketplace_source lets no '@' into
// either part, so two different parsed sources cannot join into the same text. Nothing is
// lower-cased here: callers must pass the parsed spelling to get the same id again.
std::string marketplace_id(std::string_view repository, std::string_view reference) {
    return sha256_hex(std::string(repository) + "@" + std::string(reference)).substr(0, 24);
}

records::MarketplaceRecord new_marketplace_record(std::string owner, std::string repository, std::string reference,
                                                  bool builtin, std::string display_name) {
    records::MarketplaceRecord record;
    record.owner = std::move(owner);
    // The id and the name are taken before the repository string is moved away; after the move its
    // content is unspecified.
    record.id = marketplace_id(repository, reference);
    record.name = repository;
    record.repository = std::move(repository);
    record.reference = std::move(reference);
    record.builtin = builtin;
    record.displayName = std::move(display_name);
    return record;
}

// Files are reduced to a count and a byte total, so an entry with an external source shows zero
// for both.
json::Value entry_listing(const records::MarketplaceEntry& e) {
    std::uint64_t bytes = 0;
    for (const auto& f : e.files) bytes = add_saturating(bytes, f.size);
    json::Array components;
    for (const auto& c : e.components) components.emplace_back(c);
    return json::Object{{"name", e.name},
                        {"displayName", e.displayName.empty() ? e.name : e.displayName},
                        {"version", e.version},
                        {"developerName", e.developerName},
                        {"description", e.description},
                        {"category", e.category},
                        {"components", std::move(components)},
                        {"unavailableReason", e.unavailableReason ? json::Value(*e.unavailableReason) : json::Value()},
                        {"fileCount", static_cast<std::uint64_t>(e.files.size())},
                        {"bytes", bytes}};
}

// An unset commit or refresh time becomes null, so the keys are present in every listing.
json::Value marketplace_listing(const records::MarketplaceRecord& r) {
    json::Array entries;
    for (const auto& e : r.entries) entries.push_back(entry_listing(e));
    return json::Object{{"id", r.id},
                        {"repository", r.repository},
                        {"reference", r.reference},
                        {"name", r.name},
                        {"displayName", r.displayName},
                        {"builtin", r.builtin},
                        {"commit", r.commit ? json::Value(*r.commit) : json::Value()},
                        {"refreshedAt", r.refreshedAt ? json::Value(*r.refreshedAt) : json::Value()},
                        {"entries", std::move(entries)}};
}

}  // namespace tellan::marketplace

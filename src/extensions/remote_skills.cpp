/*
 * Turns a link or a catalogue identifier into a skill in the extension store. The text is first
 * parsed into one of three sources: a catalogue entry, a repository or a single SKILL.md.
 * Inspection lists what a source offers without storing anything, while staging downloads the
 * file, ties it to a commit when it comes from the raw-content host, collects the files beside it
 * and adds the result in one store transaction. Requests go through one helper that checks the
 * host's addresses, pins the connection to them and caps the size of the answer.
 */
#include "extensions/remote_skills.hpp"

#include <algorithm>

#include "extensions/skill_package.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace {

// The four limits ending in Body are in bytes: 256 KiB for a commit, 2 MiB for a tree when listing
// skills, 8 MiB for a tree when staging and 64 KiB for a SKILL.md.
constexpr std::size_t kCommitBody = 262144;
constexpr std::size_t kTreeBody = 2097152;
constexpr std::size_t kStageTreeBody = 8388608;
constexpr std::size_t kMarkdownBody = 65536;
// The next three are counts. A listing keeps the first 100 skill paths, an inspection offers at
// most 30 of them, and the search for a catalogue entry downloads at most 20.
constexpr std::size_t kRepositoryPaths = 100;
constexpr std::size_t kInspectCandidates = 30;
constexpr std::size_t kCatalogTries = 20;
constexpr std::string_view kUserAgent = "User-Agent: Tellan-Agent";

// Returns the bare error rather than a Result, so functions with different result types can return
// it directly.
std::unexpected<CommandError> bad_url(std::string message) { return fail("INVALID_SKILL_URL", std::move(message)); }

// Accepts 1 to 100 characters from letters, digits, "-", "." and "_". Owner and repository of a
// web link are pasted into request paths, so a name made only of dots that means a folder step
// must not get through.
bool valid_segment(std::string_view s) {
    return !s.empty() && s.size() <= 100 && s != "." && s != ".." && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

// Drops one leading slash and splits at the rest, keeping empty parts: "/a/b/" gives "a", "b" and
// "". Even an empty path gives one empty part, which is why callers may use back() without a size
// check.
std::vector<std::string> segments_of(const http::Url& url) {
    std::vector<std::string> out;
    std::string_view path = url.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Joins the parts from `from` up to but not including `to`, which must not exceed the number of
// parts. With "o", "r", "main", "x", "SKILL.md" and the range 3 to 5 the result is "x/SKILL.md";
// an empty range gives an empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i == from ? "" : "/") + parts[i];
    return out;
}

// Callers append the owner straight to this, so the configured address gets a closing slash if it
// has none.
std::string raw_base(const ExtensionNetwork& network) {
    std::string base = network.github_raw;
    if (!base.ends_with('/')) base += '/';
    return base;
}

std::string api_base(const ExtensionNetwork& network) {
    std::string base = network.github_api;
    if (!base.ends_with('/')) base += '/';
    return base;
}

// A setting that cannot be parsed gives an empty host. Addresses that passed skill_url_check have
// a non-empty one, so none of them is then taken for raw content.
std::string raw_host(const ExtensionNetwork& network) {
    auto url = http::parse_url(network.github_raw);
    return url ? url->host : std::string();
}

// The folder name of a SKILL.md path: the part before the final SKILL.md, empty at the root.
std::string folder_name(std::string_view path) {
    // The path must end in SKILL.md, because that many characters are cut off by length.
    // "skills/trace/SKILL.md" becomes "skills/trace" and then "trace".
    std::string_view dir = path.substr(0, path.size() - std::string_view("SKILL.md").size());
    if (dir.ends_with('/')) dir.remove_suffix(1);
    auto cut = dir.rfind('/');
    return std::string(cut == std::string_view::npos ? dir : dir.substr(cut + 1));
}

// Takes the pointer from a JSON lookup as it is, null included. The value is pasted into further
// addresses, so anything but exactly 40 hexadecimal digits is refused.
bool is_sha(const json::Value* sha) {
    return sha && sha->is_string() && sha->as_string().size() == 40 &&
           std::ranges::all_of(sha->as_string(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Sends one request and returns its body, up to `limit` bytes. The client options are made for
// `target`, while `url` is what is resolved and read; for resource files the two differ.
// `no_answer` is the caller's wording for a source that cannot be reached, so the same helper can
// report a missing commit, tree or file.
Result<std::string> fetch_limited(const ExtensionNetwork& network, const std::string& target, const std::string& url,
                                  std::vector<std::string> headers, std::size_t limit, const CommandError& no_answer) {
    auto options = extension_http_client(network, target);
    if (!options) return std::unexpected(options.error());
    options->headers = std::move(headers);
    // The host text was checked; its addresses are checked here and the connection pinned to them.
    auto address = http::parse_url(url);
    if (!address) return fail("INVALID_SKILL_URL", "Skill 链接无效");
    http::GuardedFetchOptions guard;
    guard.lookup = network.lookup;
    // A private address is reported as a fault of the link, since the user has to choose another
    // one. Other failures here, such as a name that does not resolve, count as an unreachable
    // source.
    auto pin = http::public_address_pin(*address, guard);
    if (!pin && pin.error().code == "SOURCE_PRIVATE_ADDRESS")
        return fail("INVALID_SKILL_URL", "仅允许不含凭证、查询参数的公开 HTTPS Skill 链接");
    if (!pin) return std::unexpected(no_answer);
    // The pin has to be in the options before the client is created from them. Without it the name
    // could be resolved again for the connection and give an address other than the checked one.
    http::pin_client_addresses(*options, *pin);
    auto client = http::Client::create(*options);
    if (!client) return fail("MCP_CONNECT_FAILED", "无法初始化 MCP 网络连接");
    return read_body_limited(*client, url, limit, no_answer);
}

// A raw-content address split into owner, repository, reference and file path.
struct RawAddress {
    std::string owner, repository, reference, path;
};
// Splits "/o/r/main/skills/a/SKILL.md" into "o", "r", "main" and "skills/a/SKILL.md". The
// reference is taken to be a single segment. Another host, or fewer than four segments, gives no
// address.
std::optional<RawAddress> raw_address(const ExtensionNetwork& network, const http::Url& url) {
    if (url.host != raw_host(network)) return std::nullopt;
    auto parts = segments_of(url);
    if (parts.size() < 4) return std::nullopt;
    return RawAddress{parts[0], parts[1], parts[2], join(parts, 3, parts.size())};
}

}  // namespace

// Judges an address by its text alone and makes no request; fetch_limited looks at the resolved
// addresses later. It is applied to what the user typed and again to addresses put together from
// repository paths.
Result<http::Url> skill_url_check(std::string_view text) {
    // The dot segments are looked for in the raw text, so the answer does not depend on what the
    // parser does with them.
    if (text.size() > 2048 || text.find("/../") != std::string_view::npos || text.find("/./") != std::string_view::npos)
        return bad_url("Skill 链接无效");
    auto url = http::parse_url(text);
    if (!url) return bad_url("Skill 链接无效");
    auto refused = [] { return bad_url("仅允许不含凭证、查询参数的公开 HTTPS Skill 链接"); };
    const std::string& host = url->host;
    bool ip = host.starts_with('[') ||
              (!host.empty() && std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
    // A written port is accepted if it is 443. Refusing "%" in the path means that segments can be
    // read literally: "%2e%2e" or "%2f" cannot bring in a folder step or a slash after the path
    // was split.
    if (url->scheme != "https" || host.empty() || !url->username.empty() || url->password || url->query ||
        url->fragment || (url->port && *url->port != 443) || ip || host == "localhost" || host.ends_with(".localhost") ||
        host.ends_with(".local") || host.ends_with(".internal") ||
        std::ranges::any_of(url->path, [](char c) { return c == '%' || c <= ' ' || static_cast<unsigned char>(c) >= 0x7f; }))
        return refused();
    return *url;
}

// Tries the readings from the most specific to the most general: a bare identifier, a page of the
// catalogue site, a GitHub web link and last any public HTTPS address ending in SKILL.md. No
// request is made, so callers can also use it just to test an address.
Result<SkillSource> skill_source_parse(const ExtensionNetwork& network, std::string_view text) {
    // This must come before the URL check, which would refuse a bare identifier for having no
    // scheme.
    if (auto id = records::split_skill_identifier(text)) return CatalogSource{(*id)[0], (*id)[1], (*id)[2]};
    auto url = skill_url_check(text);
    if (!url) return std::unexpected(url.error());
    auto parts = segments_of(*url);
    const std::string& host = url->host;
    // Three path segments on the catalogue site are read as an identifier. Other lengths go on to
    // the general rule at the end.
    if ((host == network.catalog_site_host || host == "www." + network.catalog_site_host) && parts.size() == 3) {
        if (auto id = records::split_skill_identifier(join(parts, 0, 3))) return CatalogSource{(*id)[0], (*id)[1], (*id)[2]};
        return bad_url("Skill 商店链接无效");
    }
    if (host == network.github_web_host && parts.size() >= 2) {
        if (!valid_segment(parts[0]) || !valid_segment(parts[1])) return bad_url("GitHub 仓库链接无效");
        if (parts.size() == 2) return RepositorySource{parts[0], parts[1]};
        if (parts.size() >= 5 && (parts[2] == "blob" || parts[2] == "tree")) {
            std::string path = join(parts, 4, parts.size());
            // A folder link is completed to the file in it: "/o/r/tree/main/skills/trace" gives
            // the path "skills/trace/SKILL.md", which is then addressed on the raw-content host as
            // "o/r/main/skills/trace/SKILL.md".
            if (parts[2] == "tree" && !path.ends_with("/SKILL.md")) path += "/SKILL.md";
            // The second comparison is for a file at the repository root, whose path has no slash
            // before its name.
            if (!path.ends_with("/SKILL.md") && path != "SKILL.md")
                return bad_url("请提供具体的 SKILL.md 或 Skill 文件夹链接");
            return SkillFileSource{raw_base(network) + parts[0] + "/" + parts[1] + "/" + parts[3] + "/" + path};
        }
    }
    if (parts.back() == "SKILL.md") return SkillFileSource{http::url_serialize(*url)};
    return bad_url("请提供 Skill 页面、GitHub 仓库或 SKILL.md 链接");
}

// Asks for the newest commit first and then for the tree of exactly that commit. The returned
// paths and commit therefore belong together, even if the branch moves between the two requests.
Result<RepositorySkills> repository_skill_paths(const ExtensionNetwork& network, const std::string& owner,
                                                const std::string& repository) {
    const std::string api = api_base(network);
    const std::vector<std::string> headers = {std::string(kUserAgent), "Accept: application/vnd.github+json"};
    // HEAD stands for the default branch, so its name need not be known.
    auto commit_body = fetch_limited(network, api, api + "repos/" + owner + "/" + repository + "/commits/HEAD", headers,
                                     kCommitBody, CommandError("SKILL_SOURCE_UNAVAILABLE", "无法读取 GitHub 仓库版本"));
    if (!commit_body) return std::unexpected(commit_body.error());
    auto commit = json::parse(*commit_body);
    if (!commit) return fail("SKILL_SOURCE_INVALID", "GitHub 返回了无效的仓库版本");
    const json::Value* sha = commit->find("sha");
    if (!is_sha(sha)) return fail("SKILL_SOURCE_INVALID", "GitHub 仓库版本无效");
    RepositorySkills out{sha->as_string(), {}};
    auto tree_body = fetch_limited(network, api, api + "repos/" + owner + "/" + repository + "/git/trees/" + out.commit +
                                                     "?recursive=1",
                                   headers, kTreeBody, CommandError("SKILL_SOURCE_UNAVAILABLE", "无法读取 GitHub Skill 仓库"));
    if (!tree_body) return std::unexpected(tree_body.error());
    auto tree = json::parse(*tree_body);
    if (!tree) return fail("SKILL_SOURCE_INVALID", "GitHub 返回了无效的仓库目录");
    // A cut-off tree is an error and not a short list, because a skill beyond the cut would look
    // as if it did not exist.
    if (const json::Value* truncated = tree->find("truncated"); truncated && truncated->is_bool() && truncated->as_bool())
        return fail("SKILL_SOURCE_TOO_LARGE", "仓库目录过大，请提供具体 SKILL.md 链接");
    const json::Value* entries = tree->find("tree");
    if (!entries || !entries->is_array()) return fail("SKILL_SOURCE_INVALID", "仓库目录中没有文件列表");
    for (const auto& entry : entries->as_array()) {
        // Reaching the limit ends the listing without an error; the paths kept are the first ones
        // in tree order.
        if (out.paths.size() == kRepositoryPaths) break;
        if (auto path = records::skill_file_path(entry)) out.paths.push_back(std::move(*path));
    }
    return out;
}

// Checks the address itself, as callers also pass addresses they assembled from repository paths.
// The result is text of at most 64 KiB that is valid UTF-8; its front matter is left to the caller
// to parse.
Result<std::string> skill_markdown_download(const ExtensionNetwork& network, const std::string& address) {
    auto url = skill_url_check(address);
    if (!url) return std::unexpected(url.error());
    if (segments_of(*url).back() != "SKILL.md") return bad_url("链接必须指向 SKILL.md");
    auto text = fetch_limited(network, address, http::url_serialize(*url),
                              {"Accept: text/plain, text/markdown, application/octet-stream"}, kMarkdownBody,
                              CommandError("SKILL_SOURCE_UNAVAILABLE", "无法下载 SKILL.md"));
    if (!text) return text;
    if (!text::valid_utf8(*text)) return fail("INVALID_SKILL", "远程 SKILL.md 必须采用 UTF-8");
    return text;
}

// Only a repository needs requests here. A catalogue entry or a single file gives one candidate
// made from the link alone, so its presence in the list does not mean that the file exists.
Result<std::vector<records::InspectedSkill>> skill_source_inspect(const ExtensionNetwork& network, std::string_view url) {
    auto source = skill_source_parse(network, url);
    if (!source) return std::unexpected(source.error());
    std::vector<records::InspectedSkill> out;
    if (auto* c = std::get_if<CatalogSource>(&*source)) {
        out.push_back({c->owner + "/" + c->repository + "/" + c->name, c->name, c->owner + "/" + c->repository});
    } else if (auto* f = std::get_if<SkillFileSource>(&*source)) {
        std::string_view u = f->url;
        std::string_view dir = u.substr(0, u.rfind('/'));
        auto cut = dir.rfind('/');
        std::string name = cut == std::string_view::npos || dir.substr(cut + 1).empty() ? "SKILL.md" : std::string(dir.substr(cut + 1));
        out.push_back({f->url, name, f->url});
    } else {
        const auto& r = std::get<RepositorySource>(*source);
        auto found = repository_skill_paths(network, r.owner, r.repository);
        if (!found) return std::unexpected(found.error());
        for (const auto& path : found->paths) {
            if (out.size() == kInspectCandidates) break;
            // The id is a full address with the listed commit in it, so staging a chosen candidate
            // reads the version the user was shown.
            std::string id = raw_base(network) + r.owner + "/" + r.repository + "/" + found->commit + "/" + path;
            // A folder that staging would refuse (a blank in its name, for one) is not offered.
            if (!skill_source_parse(network, id)) continue;
            std::string name = folder_name(path);
            // A SKILL.md at the top of the repository has no folder to be named after.
            out.push_back({id, name.empty() ? "root" : name, r.owner + "/" + r.repository});
        }
    }
    return out;
}

// Hashes the JSON text of a two-element array of content and files, so a change in either alters
// the digest and text cannot shift from one to the other unnoticed. The files must already be set
// when this is called.
std::string remote_skill_digest(const records::Skill& skill) {
    json::Array pair{json::Value(skill.content), json::to_value(skill.files)};
    return sha256_hex(json::to_text(json::Value(std::move(pair))));
}

// Looks for the name and inserts the skill within one store transaction, so nothing can take the
// name in between. Adding the same skill twice is harmless: the stored one is handed back with its
// id and enabled state. The same name with another source or content is a conflict.
Result<records::Skill> remote_skills_add(const ExtensionNetwork& network, ExtensionState& state, records::Skill skill,
                                         const std::optional<std::string>& account) {
    // Two addresses of one file that differ only in the commit they were pinned to.
    auto same_source = [&](const std::string& stored, const std::string& fresh) {
        if (stored == fresh) return true;
        auto a = http::parse_url(stored), b = http::parse_url(fresh);
        if (!a || !b) return false;
        auto ra = raw_address(network, *a), rb = raw_address(network, *b);
        return ra && rb && ra->owner == rb->owner && ra->repository == rb->repository && ra->path == rb->path;
    };
    records::Skill handed;
    auto store = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
        // The narrowing to the account's own view is done on a copy. Doing it on `s` would drop
        // the other accounts' entries from the store that is saved.
        ExtensionStore visible = s;
        retain_owned(visible, account);
        auto existing = std::ranges::find(visible.skills, skill.name, &records::Skill::name);
        if (existing != visible.skills.end()) {
            // The stored digest is tested for presence first, because two absent optionals compare
            // equal and would pass as the same content.
            if (existing->sourceUrl && skill.sourceUrl && same_source(*existing->sourceUrl, *skill.sourceUrl) &&
                existing->contentSha256 && existing->contentSha256 == skill.contentSha256) {
                handed = *existing;
                return {};
            }
            return fail("SKILL_CONFLICT", "同名 Skill 已存在，来源或内容不同，请先核对");
        }
        if (account) s.skillOwners[skill.id] = *account;
        s.skills.push_back(skill);
        handed = skill;
        return {};
    });
    if (!store) return std::unexpected(store.error());
    return handed;
}

// Takes a source through download, pinning, resource files and parsing, and touches the store in
// the last step alone, so an error on the way leaves the store as it was. The account is asked for
// first, which ends the call before any request if that lookup fails.
Result<records::StagedSkill> skill_remote_stage(const ExtensionNetwork& network, ExtensionState& state,
                                                const AccountLookup& account, std::string_view source_text) {
    auto user = account();
    if (!user) return std::unexpected(user.error());
    auto source = skill_source_parse(network, source_text);
    if (!source) return std::unexpected(source.error());
    // A repository is refused rather than guessed at; the caller lists it with
    // skill_source_inspect and stages one of the returned ids.
    if (std::holds_alternative<RepositorySource>(*source))
        return fail("SKILL_NEEDS_SELECTION", "仓库可能包含多个 Skill，请先列出并选择一个");

    // Both branches below fill the address and the text. The wanted name is set for a catalogue
    // entry alone, as a direct link promises no particular name.
    std::string address, text;
    std::optional<std::string> wanted;
    if (auto* f = std::get_if<SkillFileSource>(&*source)) {
        address = f->url;
        auto downloaded = skill_markdown_download(network, address);
        if (!downloaded) return std::unexpected(downloaded.error());
        text = std::move(*downloaded);
    } else {
        const auto& c = std::get<CatalogSource>(*source);
        wanted = c.name;
        auto found = repository_skill_paths(network, c.owner, c.repository);
        if (!found) return std::unexpected(found.error());
        // Ranks paths by folder so that likely ones are downloaded first. For "trace", the folder
        // "trace" gets 0, "road-trace" gets 1 because one name contains the other, and "notes"
        // gets 2. A file at the root has an empty folder name, which is contained in any name, and
        // so gets 1.
        auto priority = [&](const std::string& path) {
            std::string folder = folder_name(path);
            if (folder == c.name) return 0;
            if (c.name.find(folder) != std::string::npos || folder.find(c.name) != std::string::npos) return 1;
            return 2;
        };
        std::vector<std::string> paths = found->paths;
        // The stable sort keeps the tree order among paths of equal rank, so the same commit gives
        // the same order of tries.
        std::ranges::stable_sort(paths, {}, priority);
        bool chosen = false;
        for (std::size_t i = 0; i < paths.size() && i < kCatalogTries && !chosen; ++i) {
            std::string candidate = raw_base(network) + c.owner + "/" + c.repository + "/" + found->commit + "/" + paths[i];
            auto downloaded = skill_markdown_download(network, candidate);
            // One unreadable file does not end the search, but it does use up one of the 20 tries.
            if (!downloaded) continue;
            auto read = skill_from_markdown(*downloaded, std::nullopt);
            // The folder only set the order; the name written in the file decides.
            if (!read || read->name != c.name) continue;
            address = candidate;
            text = std::move(*downloaded);
            chosen = true;
        }
        if (!chosen) return fail("SKILL_SOURCE_STALE", "目录条目与当前仓库不一致，未找到对应 SKILL.md");
    }

    auto checked = skill_url_check(address);
    if (!checked) return std::unexpected(checked.error());
    std::map<std::string, records::SkillFileBytes> files;
    std::string source_address = address;
    // Pinning and resource files depend on the repository API. A SKILL.md from another host is
    // stored as a single file, under the address it was given by.
    if (checked->host == raw_host(network)) {
        auto raw = raw_address(network, *checked);
        if (!raw) return bad_url("GitHub Skill 路径无效");
        const std::string api = api_base(network);
        // Resolves the link's reference, be it a branch, a tag or a commit, to a full commit hash.
        // The text, the tree and the resource files are then read at that hash and fit together.
        auto commit_body = fetch_limited(network, api, api + "repos/" + raw->owner + "/" + raw->repository + "/commits/" + raw->reference,
                                         {std::string(kUserAgent)}, kCommitBody,
                                         CommandError("SKILL_SOURCE_UNAVAILABLE", "无法固定 Skill 仓库版本"));
        if (!commit_body) return std::unexpected(commit_body.error());
        auto commit = json::parse(*commit_body);
        const json::Value* sha = commit ? commit->find("sha") : nullptr;
        if (!is_sha(sha)) return fail("SKILL_SOURCE_INVALID", "Skill 仓库版本无效");
        const std::string c = sha->as_string();
        if (!raw->path.ends_with("SKILL.md")) return bad_url("Skill 链接必须指向 SKILL.md");
        // Eight is the length of "SKILL.md", and the test above makes sure it is there to cut.
        // "skills/trace/SKILL.md" leaves "skills/trace/"; for a file at the root the prefix is
        // empty, so the whole repository counts as the skill's resources.
        const std::string prefix = raw->path.substr(0, raw->path.size() - 8);
        const std::string pinned = raw_base(network) + raw->owner + "/" + raw->repository + "/" + c + "/" + raw->path;
        auto pinned_text = skill_markdown_download(network, pinned);
        if (!pinned_text) return std::unexpected(pinned_text.error());
        // A reference holding "/" is cut at its first segment and may name another branch:
        // the pinned file must be the one the link showed.
        if (*pinned_text != text)
            return fail("SKILL_SOURCE_MISMATCH", "固定版本的 SKILL.md 与链接内容不一致，请使用具体提交的链接");
        text = std::move(*pinned_text);
        auto tree_body = fetch_limited(network, api, api + "repos/" + raw->owner + "/" + raw->repository + "/git/trees/" + c + "?recursive=1",
                                       {std::string(kUserAgent)}, kStageTreeBody,
                                       CommandError("SKILL_SOURCE_UNAVAILABLE", "无法读取 Skill 资源目录"));
        if (!tree_body) return std::unexpected(tree_body.error());
        auto tree = json::parse(*tree_body);
        if (!tree) return fail("SKILL_SOURCE_INVALID", "Skill 资源目录无效");
        if (const json::Value* t = tree->find("truncated"); t && t->is_bool() && t->as_bool())
            return fail("SKILL_SOURCE_TOO_LARGE", "Skill 资源目录不完整");
        const json::Value* entries = tree->find("tree");
        if (!entries || !entries->is_array()) return fail("SKILL_SOURCE_INVALID", "Skill 资源目录无效");
        std::uint64_t total = 0;
        for (const auto& entry : entries->as_array()) {
            const json::Value* path = entry.find("path");
            const json::Value* type = entry.find("type");
            // Folders and submodules are also listed in the tree but have no content of their own
            // to download; the files within folders appear as separate entries.
            if (!path || !path->is_string() || !type || !type->is_string() || type->as_string() != "blob") continue;
            if (!path->as_string().starts_with(prefix)) continue;
            std::string relative = path->as_string().substr(prefix.size());
            // The skill's own text is already held. A SKILL.md deeper down, such as
            // "sub/SKILL.md", is kept as an ordinary resource.
            if (relative == "SKILL.md") continue;
            // The path is checked before the download and before it becomes a key of the file map.
            // One refused path fails the whole skill instead of leaving a file out silently.
            if (auto ok = package_relative_path_check(relative); !ok) return std::unexpected(ok.error());
            // Git marks a symbolic link with mode 120000 and stores the target path as its
            // content, so downloading it would give a file holding a path.
            if (const json::Value* mode = entry.find("mode"); mode && mode->is_string() && mode->as_string() == "120000")
                return fail("INVALID_SKILL", "Skill 资源不能包含符号链接");
            auto bytes = fetch_limited(network, pinned, raw_base(network) + raw->owner + "/" + raw->repository + "/" + c + "/" + path->as_string(),
                                       {}, kSkillFileLimit, CommandError("SKILL_SOURCE_UNAVAILABLE", "无法获取 Skill 资源"));
            if (!bytes) return std::unexpected(bytes.error());
            // Checked before the file is added, so neither limit is exceeded in the map. The file
            // just read is itself capped by kSkillFileLimit.
            if (files.size() >= kSkillFileCount || total + bytes->size() > kSkillFilesLimit)
                return fail("SKILL_TOO_LARGE", "Skill 资源超过 256 个文件或 16 MiB");
            total += bytes->size();
            files[relative] = records::SkillFileBytes{std::move(*bytes)};
        }
        // The stored source names the commit and not the branch, so it keeps pointing to the
        // content that was staged.
        source_address = pinned;
    }

    auto skill = skill_from_markdown(text, std::nullopt);
    if (!skill) return std::unexpected(skill.error());
    if (wanted && skill->name != *wanted) return fail("SKILL_SOURCE_MISMATCH", "Skill 名称与目录条目不一致");
    skill->files = std::move(files);
    skill->sourceUrl = source_address;
    // This has to follow the assignment of the files, which are part of the digest, and precede
    // the adding, which compares digests.
    skill->contentSha256 = remote_skill_digest(*skill);
    auto added = remote_skills_add(network, state, std::move(*skill), *user);
    if (!added) return std::unexpected(added.error());
    // The answer is built from what the store handed back. For a skill that was there before, that
    // is the older record with its own id, pinned address and enabled state.
    return records::StagedSkill{added->id, added->name, added->description, added->sourceUrl.value_or(""),
                                added->contentSha256.value_or(""), added->enabled};
}

}  // namespace tellan::extensions

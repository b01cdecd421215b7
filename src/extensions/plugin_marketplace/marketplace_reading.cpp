/*
 * Turns a marketplace record into a snapshot of its repository at one commit.
 * RepositoryReader::fetch does the network reads, holding each to a size cap and to the deadline
 * shared by the whole command, and maps failures to coded errors. fetch_marketplace_snapshot
 * resolves the reference to a commit first, then reads the file tree, the catalogue and the
 * plug-in manifests at that commit, so they describe the same state. A failure before the
 * manifests fails the snapshot, while a bad manifest only marks its own entry as unavailable.
 */
#include "extensions/plugin_marketplace/marketplace_reading.hpp"

#include <algorithm>
#include <future>

#include "extensions/plugin_marketplace/marketplace_catalogue.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::marketplace {
namespace {

constexpr std::size_t kParallelReads = 6;

// The characters RFC 3986 allows unescaped in a path segment. '/', '?', '#' and '%' are not among
// them, so text in a segment cannot begin another segment, a query or a fragment.
bool path_segment_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes byte by byte, so a space becomes %20 and a two-byte UTF-8 character such as C3 A9
// becomes %C3%A9. The loop variable is unsigned to keep c >> 4 within 0 to 15 for bytes above 7F.
std::string encode_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (path_segment_char(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A full SHA-1 commit id in either letter case; abbreviated ids do not pass.
bool hex_commit(const std::string& s) {
    return s.size() == 40 && std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Splits at the first slash, "a/b" into "a" and "b". The caller must pass a name with a slash:
// without one, both halves would be the whole string.
std::pair<std::string, std::string> split_repository(const std::string& repository) {
    auto slash = repository.find('/');
    return {repository.substr(0, slash), repository.substr(slash + 1)};
}

}  // namespace

// The receiver callbacks can only answer true or false, so they leave the reason for stopping in
// refused, which is turned into the returned error once the stream has ended.
Result<std::string> RepositoryReader::fetch(const std::string& url, std::uint64_t cap) const {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (remaining.count() <= 0) {
        // Callers read this flag through timed_out() to replace the general connection message
        // with one about the time limit.
        timed_out_ = true;
        return fail("PLUGIN_MARKETPLACE_UNAVAILABLE", "无法连接插件来源，请检查网络设置");
    }
    auto options = extensions::extension_http_client(network_, url);
    if (!options) return std::unexpected(options.error());
    // A configured timeout of zero counts as unset. Otherwise the shorter one wins: 30 s
    // configured with 12 s left before the deadline gives 12 s.
    options->timeout = std::min(options->timeout.count() ? options->timeout : remaining, remaining);
    options->headers = {"Accept: application/vnd.github+json"};
    options->user_agent = "Tellan-Agent";
    auto client = http::Client::create(*options);
    if (!client) return fail("PLUGIN_MARKETPLACE_UNAVAILABLE", "无法连接插件来源，请检查网络设置");
    std::string body;
    std::optional<CommandError> refused;
    http::StreamReceiver receiver;
    receiver.head = [&](long status, const http::StreamReceiver::Headers& headers) {
        auto header = [&](std::string_view name) -> const std::string* {
            for (const auto& [n, v] : headers)
                if (n == name) return &v;
            return nullptr;
        };
        const std::string* remaining_calls = header("x-ratelimit-remaining");
        // A 403 means an exhausted quota only when the remaining-calls header is "0"; any other
        // 403 falls through to the general unavailable error. A 429 needs no header.
        if ((status == 403 && remaining_calls && *remaining_calls == "0") || status == 429)
            refused = CommandError("PLUGIN_MARKETPLACE_RATE_LIMIT", "GitHub 请求额度已用完，请稍后重试");
        else if (status == 404)
            refused = CommandError("PLUGIN_MARKETPLACE_NOT_FOUND", "插件目录、版本或资源不存在");
        else if (status < 200 || status > 299)
            refused = CommandError("PLUGIN_MARKETPLACE_UNAVAILABLE", "无法读取公开插件来源，请检查网络与仓库地址");
        else if (const std::string* length = header("content-length")) {
            // A declared length over the cap is refused without collecting the body. std::stoull
            // throws on text that is not a number; such a header is ignored and the count of
            // received bytes decides.
            try {
                if (std::stoull(*length) > cap) refused = CommandError("PLUGIN_MARKETPLACE_TOO_LARGE", "插件目录或资源超过大小限制");
            } catch (...) {
            }
        }
        return !refused;
    };
    receiver.body = [&](std::string_view piece) {
        // Checked before appending, so body never grows past cap even when no length was declared.
        // With a cap of 131072 and 131000 bytes held, a piece of 100 bytes is refused.
        if (body.size() + piece.size() > cap) {
            refused = CommandError("PLUGIN_MARKETPLACE_TOO_LARGE", "插件目录或资源超过大小限制");
            return false;
        }
        body.append(piece);
        return true;
    };
    auto end = client->stream("GET", url, nullptr, receiver);
    // Tested before end.error, since a stream stopped by a callback may also report an error, and
    // the specific reason would be lost behind the general one.
    if (refused) return std::unexpected(*refused);
    if (end.error) {
        // A transfer that breaks at or after the deadline is counted as a timeout, whatever the
        // client reports as its cause.
        if (Clock::now() >= deadline_) timed_out_ = true;
        // Status 0 means no response status was received, so this is a connection failure; with a
        // status, the transfer broke off partway.
        if (end.status == 0) return fail("PLUGIN_MARKETPLACE_UNAVAILABLE", "无法连接插件来源，请检查网络设置");
        return fail("PLUGIN_MARKETPLACE_UNAVAILABLE", "插件资源下载中断，可重新检查");
    }
    return body;
}

// Appends the segments to the path of the base address, each escaped on its own. A base path of
// "/x" with "a" and "b c" gives "/x/a/b%20c".
Result<std::string> repository_url(std::string_view base, const std::vector<std::string>& segments) {
    auto url = http::parse_url(base);
    if (!url || !url->special()) return fail("PLUGIN_MARKETPLACE_SOURCE", "插件来源无效");
    std::string path = url->path;
    if (!path.ends_with('/')) path.push_back('/');
    bool first = true;
    for (const auto& segment : segments) {
        // Dot segments are left out because URL handling would resolve them, and ".." would climb
        // out of the intended repository or commit. A folder path of "." therefore adds nothing to
        // the address.
        if (segment == "." || segment == "..") continue;
        if (!first) path.push_back('/');
        first = false;
        path += encode_segment(segment);
    }
    url->path = std::move(path);
    // Any query or fragment of the base is dropped, so a caller that needs a query appends it to
    // the finished address, as the tree read does.
    url->query.reset();
    url->fragment.reset();
    return http::url_serialize(*url);
}

// Keeps empty parts: "a/b" gives two parts, "a/" gives "a" and an empty one, and empty text gives
// one empty part. The result thus always has a last element, which write_under relies on.
std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Replaces the parser's own error with the coded one, so callers pass on a uniform failure.
Result<json::Value> parse_repository_json(const std::string& bytes) {
    auto value = json::parse(bytes);
    if (!value) return fail("PLUGIN_MARKETPLACE_INVALID", "插件来源没有返回有效 JSON");
    return std::move(*value);
}

// Pins a reference such as a branch name or HEAD to a commit id, so later reads do not shift when
// the branch moves. The reference is one segment, so "feature/x" is sent as "feature%2Fx".
Result<std::string> resolve_commit(const RepositoryReader& reader, const std::string& owner, const std::string& repo,
                                   const std::string& reference) {
    auto url = repository_url(reader.network().github_api, {"repos", owner, repo, "commits", reference});
    if (!url) return url;
    auto bytes = reader.fetch(*url, kCommitCap);
    if (!bytes) return bytes;
    auto value = parse_repository_json(*bytes);
    if (!value) return std::unexpected(value.error());
    const json::Value* sha = value->is_object() ? value->find("sha") : nullptr;
    // The id is placed in later addresses and kept in the record, so anything other than 40 hex
    // digits stops here.
    if (!sha || !sha->is_string() || !hex_commit(sha->as_string()))
        return fail("PLUGIN_MARKETPLACE_INVALID", "GitHub 返回的提交版本无效");
    return sha->as_string();
}

Result<std::string> fetch_repository_file(const RepositoryReader& reader, const std::string& url, std::uint64_t size) {
    auto bytes = reader.fetch(url, kFileCap);
    if (!bytes) return bytes;
    // The size comes from the stored file listing. A shorter or longer body means the content no
    // longer matches the snapshot, and the user has to refresh.
    if (bytes->size() != size) return fail("PLUGIN_MARKETPLACE_CHANGED", "插件资源与目录快照不一致，请重新刷新");
    return bytes;
}

// Works on its own copy of the entry and reports trouble through unavailableReason instead of an
// error, so one broken plug-in does not cost the user the whole marketplace. An entry without a
// path comes back unchanged, with no request made.
records::MarketplaceEntry read_entry_manifest(const RepositoryReader& reader, const std::string& repository,
                                              const std::string& commit, records::MarketplaceEntry entry) {
    if (!entry.path) return entry;
    // Entry file paths are relative to the plug-in folder. A plugin.json listed directly there
    // takes precedence over the one in .codex-plugin, and the listing decides this without a trial
    // request.
    const bool root_manifest = std::ranges::any_of(entry.files, [](const records::RepoFile& f) { return f.path == "plugin.json"; });
    auto [owner, repo] = split_repository(repository);
    std::vector<std::string> segments{owner, repo, commit};
    for (auto& s : path_segments(*entry.path)) segments.push_back(std::move(s));
    for (auto& s : path_segments(root_manifest ? "plugin.json" : ".codex-plugin/plugin.json")) segments.push_back(std::move(s));
    // Fields are assigned as they are read, so a failure keeps the earlier ones: an invalid
    // version still leaves the display name filled in.
    auto apply = [&]() -> Result<void> {
        auto url = repository_url(reader.network().github_raw, segments);
        if (!url) return std::unexpected(url.error());
        auto bytes = reader.fetch(*url, kManifestCap);
        if (!bytes) return std::unexpected(bytes.error());
        auto manifest = parse_repository_json(*bytes);
        if (!manifest) return std::unexpected(manifest.error());
        const json::Value* name = manifest->is_object() ? manifest->find("name") : nullptr;
        // The entry is later looked up and installed by its catalogue name, so a manifest that
        // names itself differently makes the entry unavailable.
        if (!name || !name->is_string() || name->as_string() != entry.name)
            return fail("PLUGIN_MARKETPLACE_INVALID", "插件名称与目录声明不一致");
        // Stays an empty object when the manifest has no interface section. A "com.openai" object
        // under extensions settles the choice by its presence: if it lacks "interface", the
        // top-level one is not consulted.
        json::Value face = json::Object{};
        const json::Value* extensions = manifest->find("extensions");
        const json::Value* codex = extensions && extensions->is_object() ? extensions->find("com.openai") : nullptr;
        if (codex && codex->is_object()) {
            if (const json::Value* inner = codex->find("interface")) face = *inner;
        } else if (const json::Value* top = manifest->find("interface")) {
            face = *top;
        }
        auto text = [](const json::Value& o, std::string_view key, std::size_t limit) { return catalogue_text(o, key, limit); };
        auto display = text(face, "displayName", 120);
        if (!display) return std::unexpected(display.error());
        entry.displayName = *display;
        auto version = text(*manifest, "version", 64);
        if (!version) return std::unexpected(version.error());
        entry.version = *version;
        auto developer = text(face, "developerName", 120);
        if (!developer) return std::unexpected(developer.error());
        // The interface's developer name comes first; the manifest's author is asked only when
        // that is empty.
        if (developer->empty())
            if (const json::Value* author = manifest->find("author")) {
                developer = text(*author, "name", 120);
                if (!developer) return std::unexpected(developer.error());
            }
        entry.developerName = *developer;
        auto description = text(face, "shortDescription", 1024);
        if (!description) return std::unexpected(description.error());
        if (description->empty()) {
            description = text(*manifest, "description", 1024);
            if (!description) return std::unexpected(description.error());
        }
        entry.description = *description;
        // A category given by the catalogue wins over the plug-in's own.
        if (entry.category.empty()) {
            auto category = text(face, "category", 120);
            if (!category) return std::unexpected(category.error());
            entry.category = *category;
        }
        return {};
    };
    if (auto applied = apply(); !applied) entry.unavailableReason = applied.error().message;
    return entry;
}

// Takes the record by value and returns the filled copy, so the caller's stored record is
// untouched when a read fails.
Result<records::MarketplaceRecord> fetch_marketplace_snapshot(const RepositoryReader& reader,
                                                              records::MarketplaceRecord record) {
    // The record's source passes through the same parser as a newly typed one, and the parsed form
    // is used for the addresses below.
    auto source = parse_marketplace_source(record.repository + "@" + record.reference, reader.network().github_web_host);
    if (!source) return std::unexpected(source.error());
    auto [owner, repo] = split_repository(source->repository);
    auto commit = resolve_commit(reader, owner, repo, source->reference);
    if (!commit) return std::unexpected(commit.error());
    auto tree_url = repository_url(reader.network().github_api, {"repos", owner, repo, "git", "trees", *commit});
    if (!tree_url) return std::unexpected(tree_url.error());
    // The recursive form lists files in nested folders too, which spares a request for each
    // folder.
    auto tree_bytes = reader.fetch(*tree_url + "?recursive=1", kTreeCap);
    if (!tree_bytes) return std::unexpected(tree_bytes.error());
    auto tree = parse_repository_json(*tree_bytes);
    if (!tree) return std::unexpected(tree.error());
    Result<std::string> catalogue_bytes = fail("PLUGIN_MARKETPLACE_NOT_FOUND", "");
    // The second location is tried only when the first does not exist. Another failure, such as a
    // spent quota, ends the search and is the one reported.
    for (const char* place : {".agents/plugins/marketplace.json", ".claude-plugin/marketplace.json"}) {
        std::vector<std::string> segments{owner, repo, *commit};
        for (auto& s : path_segments(place)) segments.push_back(std::move(s));
        auto url = repository_url(reader.network().github_raw, segments);
        if (!url) return std::unexpected(url.error());
        catalogue_bytes = reader.fetch(*url, kCatalogueCap);
        if (catalogue_bytes || catalogue_bytes.error().code != "PLUGIN_MARKETPLACE_NOT_FOUND") break;
    }
    if (!catalogue_bytes) return std::unexpected(catalogue_bytes.error());
    auto catalogue_value = parse_repository_json(*catalogue_bytes);
    if (!catalogue_value) return std::unexpected(catalogue_value.error());
    auto catalogue = read_marketplace_catalogue(*catalogue_value, *tree);
    if (!catalogue) return std::unexpected(catalogue.error());

    // Up to six manifest reads at once; results keep the catalogue's order.
    std::vector<records::MarketplaceEntry> entries = std::move(catalogue->entries);
    // Runs in batches, each waiting for its slowest read: 14 entries go as 6, 6 and 2.
    for (std::size_t start = 0; start < entries.size(); start += kParallelReads) {
        std::vector<std::future<records::MarketplaceEntry>> reads;
        for (std::size_t i = start; i < std::min(entries.size(), start + kParallelReads); ++i)
            reads.push_back(std::async(std::launch::async, [&, i, repository = source->repository, c = *commit] {
                return read_entry_manifest(reader, repository, c, entries[i]);
            }));
        for (std::size_t i = 0; i < reads.size(); ++i) entries[start + i] = reads[i].get();
    }
    // Filled in only after the reads above have finished. The id, owner, repository and reference
    // stay as they were, so the result replaces the same stored record.
    record.name = catalogue->name;
    record.displayName = catalogue->displayName;
    record.entries = std::move(entries);
    record.commit = *commit;
    record.refreshedAt = format_rfc3339(UtcTime::now(), UtcOffset::plus_zero);
    return record;
}

}  // namespace tellan::marketplace

// The rules an update index must meet before the runtime components use it.
#include "tellan/records/update_records.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "tellan/base/http/url.hpp"

namespace tellan::records {
namespace {

// Decides whether an update index may be used: schema, platform and version must match, and the
// application and each runtime must carry a plausible artifact. It judges the index alone and
// downloads nothing.
constexpr std::array<std::string_view, 6> kRuntimeIds = {"codex-runtime",  "audio-runtime", "dbhub-runtime",
                                                         "python-runtime", "movrel-runtime", "document-runtime"};

bool hex_digest(std::string_view s) {
    // Capital hex digits are refused, so digests have one spelling.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool usable_artifact(const Artifact& a) {
    auto url = http::parse_url(a.url);
    // Addresses with a user name or password are refused, as are artifacts of zero bytes or more
    // than 1,000,000,000.
    return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && !url->password &&
           !a.signature.empty() && hex_digest(a.sha256) && a.bytes >= 1 && a.bytes <= 1'000'000'000;
}

}  // namespace

bool update_index_usable(const UpdateIndex& index, std::string_view release_version) {
    if (index.schema != 1 || index.platform != kUpdatePlatform || index.version != release_version) return false;
    // Equal counts, known ids and no repeats together mean that each runtime occurs exactly once.
    if (!usable_artifact(index.application) || index.runtimes.size() != kRuntimeIds.size()) return false;
    std::set<std::string_view> seen;
    for (const auto& p : index.runtimes) {
        const bool known = std::find(kRuntimeIds.begin(), kRuntimeIds.end(), p.id) != kRuntimeIds.end();
        // insert reports false for an id already seen, which rejects duplicates.
        if (!known || !seen.insert(p.id).second || !hex_digest(p.manifestSha256) || p.installedBytes < 1 ||
            p.installedBytes > 2'000'000'000 || !usable_artifact(p.artifact))
            return false;
    }
    return true;
}

}  // namespace tellan::records

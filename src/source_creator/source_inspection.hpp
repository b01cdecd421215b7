// The source creator's `inspect_source`: what a public HTTPS map service publishes about
// itself at one address (a national-map layer, an XYZ/TMS template with one sample tile, an
// ArcGIS REST service, a WMTS capabilities document or a page), answered as one JSON object
// with the parameters a source could be registered with. It stores nothing but the short-lived
// capabilities cache.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tellan/base/command_error.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::source_creator {

inline constexpr std::size_t kInspectionCap = 1'048'576;
inline constexpr std::size_t kCapabilitiesCap = 8'388'608;
inline constexpr std::string_view kTiandituDomain = "tianditu.gov.cn";

// Answers of capabilities fetches with status 200, by the full address text: reused for 300
// seconds, at most 4 held (the map is emptied before a fifth is stored). The lock is held only
// for the lookup and the store, never across a request.
class CapabilitiesCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kLifetime{300};
    static constexpr std::size_t kMaxEntries = 4;

    explicit CapabilitiesCache(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}
    std::optional<http::FetchedSource> find(const std::string& key) const;
    void store(const std::string& key, const http::FetchedSource& answer);

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored_at;
        http::FetchedSource answer;
    };
    Clock now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The one cache of the process.
CapabilitiesCache& capabilities_cache();

// `inspect_source` with the tool's arguments {url, subdomains, sampleZ, sampleX, sampleY,
// thumbnail, query, offset, limit, time}.
Result<json::Value> inspect_source(const json::Value& arguments, const http::GuardedFetchOptions& fetch,
                                   CapabilitiesCache& cache = capabilities_cache());

// The ArcGIS branch: `checked` is the accepted address, `service_path` its path without
// trailing "/" and one trailing "/exportImage", `url_argument` the caller's text.
Result<json::Value> inspect_arcgis_service(const http::Url& checked, const std::string& service_path,
                                           const std::string& url_argument, bool thumbnail,
                                           const http::GuardedFetchOptions& fetch);

}  // namespace tellan::source_creator

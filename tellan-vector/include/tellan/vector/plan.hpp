// Checking and planning a vector request: the normalised request, its plan hash and the
// number of tiles the user approves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/http/url.hpp"
#include "tellan/records/vector_request.hpp"
#include "tellan/vector/error.hpp"

namespace tellan::vector {

using records::VectorRequest;

struct VectorPlan {
    VectorRequest request;
    std::string planHash;
    std::uint64_t tileCount = 0;
    std::uint64_t estimatedBytes = 0;
};

inline constexpr std::uint64_t kEstimatedTileBytes = 262'144;

// The compact JSON text of a request, the input of the plan hash.
VResult<std::string> write_vector_request_json(const VectorRequest& request);

VResult<VectorPlan> validate_vector_request(VectorRequest request);

// The URL checks shared with the downloader: absolute, no credentials or fragment, https
// (or, when allowed, http to a host reached directly on this machine), no credential query key.
VResult<http::Url> check_source_url(std::string_view url, bool allow_loopback_http);
bool url_has_credential_query(const http::Url& url);

// Shortest decimal text that reads back as the same double, never in exponent form and
// without a fraction when whole (40, -0.5, 0.0000001).
std::string plain_number(double value);

}  // namespace tellan::vector

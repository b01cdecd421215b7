// POST /api/chat/compact: one compaction per request, nothing kept between them.
#pragma once

#include <expected>
#include <string>

#include "compactor/types.hpp"
#include "web/web.hpp"

namespace movrel::compactor {

void HandleCompact(web::ResponseWriter& w, web::Request& r);

// The request record of a decoded body: member names match without regard to
// case, unknown members are ignored, integers must be JSON integers. The
// error is the reason to report.
std::expected<CompactRequest, std::string> DecodeCompactRequest(const json::Value& body);

}  // namespace movrel::compactor

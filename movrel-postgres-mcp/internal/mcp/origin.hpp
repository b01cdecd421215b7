// Which browser origins may call the HTTP front.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"

namespace movrel::mcp {

class OriginPolicy {
public:
    // An empty origin (no header, a non-browser client) passes; "null" never does.
    bool Allow(std::string_view origin) const;
    std::string Describe() const;

    friend tellan::Result<OriginPolicy> NewOriginPolicy(const std::vector<std::string>& entries);

private:
    std::set<std::string> allowed_;
    bool loopback_ = true;
};

// An empty list admits loopback origins only.
tellan::Result<OriginPolicy> NewOriginPolicy(const std::vector<std::string>& entries);
// scheme://host:port, lower case, the scheme's port when none is written.
tellan::Result<std::string> normaliseOrigin(std::string_view origin);

}  // namespace movrel::mcp

// What the historical-imagery client keeps of the globe service: the database root and
// the dated imagery versions of quadtree cells, as compact JSON with fixed key orders.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tellan::earth_history {

struct Root {
    std::string id;  // SHA-256 of the root response as received, 64 lower-case hex digits
    std::uint32_t epoch = 0;
    std::vector<std::uint8_t> key;  // packet unscrambling key, in the order received
    std::map<std::uint32_t, std::string> providers;  // provider number -> credit text
};

struct DateRecord {
    std::string date;  // "YYYY-MM-DD"
    std::uint32_t packed = 0;  // year * 512 + month * 32 + day
    std::uint32_t epoch = 0;
    std::uint32_t provider = 0;
};

std::string write_root_text(const Root& root);
// Appends the record as one JSON object to `out`.
void write_date_record_text(const DateRecord& record, std::string& out);

}  // namespace tellan::earth_history

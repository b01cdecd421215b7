/*
 * Writes roots and dated records as compact JSON text, appending punctuation by hand so that
 * members come out in a fixed order. Strings go through the JSON writer, numbers through its
 * integer call.
 */
#include "tellan/earth_history/keyhole_records.hpp"

#include "tellan/base/json/writer.hpp"

namespace tellan::earth_history {

std::string write_root_text(const Root& root) {
    std::string out = "{\"id\":";
    json::append_string(out, root.id);
    out += ",\"epoch\":";
    json::append_u64(out, root.epoch);
    out += ",\"key\":[";
    for (std::size_t i = 0; i < root.key.size(); ++i) {
        if (i > 0) out += ',';
        json::append_u64(out, root.key[i]);
    }
    out += "],\"providers\":{";
    bool first = true;
    // JSON member names must be strings, so provider 12 is written as "12".
    for (const auto& [number, credit] : root.providers) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, std::to_string(number));
        out += ':';
        json::append_string(out, credit);
    }
    out += "}}";
    return out;
}

// Appends to the caller's text, keeping what it already holds.
void write_date_record_text(const DateRecord& record, std::string& out) {
    out += "{\"date\":";
    json::append_string(out, record.date);
    out += ",\"packed\":";
    json::append_u64(out, record.packed);
    out += ",\"epoch\":";
    json::append_u64(out, record.epoch);
    out += ",\"provider\":";
    json::append_u64(out, record.provider);
    out += '}';
}

}  // namespace tellan::earth_history

// The command record's time form, output text and answer form.
#include "background_commands/command_record.hpp"

#include "tellan/base/utc_time.hpp"

namespace tellan::background_commands {
namespace {

// The length of the valid prefix of a UTF-8 sequence starting at `i`, and the length the
// sequence needs (0 for a byte that starts none).
struct SequenceScan {
    std::size_t valid = 0;
    std::size_t needed = 0;
};

SequenceScan scan_sequence(std::string_view bytes, std::size_t i) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) needed = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t valid = 1;
    while (valid < needed && i + valid < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i + valid]);
        if (valid == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++valid;
    }
    return {valid, needed};
}

}  // namespace

std::string command_time_now() { return format_rfc3339(UtcTime::now(), UtcOffset::plus_zero); }

std::string decode_command_output(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        auto scan = scan_sequence(bytes, i);
        if (scan.needed != 0 && scan.valid == scan.needed) {
            out.append(bytes.substr(i, scan.needed));
            i += scan.needed;
            continue;
        }
        // A sequence cut by the end of the kept bytes is dropped, not replaced.
        if (scan.needed != 0 && i + scan.valid == bytes.size()) break;
        out.append("\xEF\xBF\xBD");
        i += scan.valid == 0 ? 1 : scan.valid;
    }
    return out;
}

json::Value command_to_json(const BackgroundCommandRecord& record) { return json::to_value(record); }

}  // namespace tellan::background_commands

// The extension store text and the byte arrays of skill files.
#include "tellan/records/extension_records.hpp"

namespace tellan::records {

std::string write_extension_store_text(const ExtensionStore& store) { return json::to_pretty(store); }

std::expected<ExtensionStore, std::string> read_extension_store_text(std::string_view text) {
    return json::from_text<ExtensionStore>(text);
}

}  // namespace tellan::records

namespace tellan::json {

using records::SkillFileBytes;

void Codec<SkillFileBytes>::read(TextReader& r, SkillFileBytes& out) {
    std::vector<std::uint8_t> bytes;
    Codec<std::vector<std::uint8_t>>::read(r, bytes);
    out.bytes.assign(bytes.begin(), bytes.end());
}

void Codec<SkillFileBytes>::read(const Value& v, SkillFileBytes& out) {
    std::vector<std::uint8_t> bytes;
    Codec<std::vector<std::uint8_t>>::read(v, bytes);
    out.bytes.assign(bytes.begin(), bytes.end());
}

void Codec<SkillFileBytes>::write(Writer& w, const SkillFileBytes& x) {
    w.begin_array();
    for (unsigned char b : x.bytes) w.u64(b);
    w.end_array();
}

Value Codec<SkillFileBytes>::to_value(const SkillFileBytes& x) {
    Array a;
    a.reserve(x.bytes.size());
    for (unsigned char b : x.bytes) a.emplace_back(static_cast<std::uint64_t>(b));
    return Value(std::move(a));
}

}  // namespace tellan::json

// The extension store text and the byte arrays of skill files.
#include "tellan/records/extension_records.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tellan::records {

// The store's skill files hold megabytes written one number per line. Inside the store text
// their indentation is fixed (store, skills, skill, files, array), so the store writer lets
// the byte arrays write themselves whole instead of value by value.
static thread_local int store_file_indent = -1;
constexpr std::size_t kStoreFileBytesIndent = 10;

namespace {

struct ByteTexts {
    std::array<char, 4 * 256> digits{};
    std::array<std::uint8_t, 256> lengths{};
    ByteTexts() {
        for (int b = 0; b < 256; ++b) {
            char* p = &digits[static_cast<std::size_t>(b) * 4];
            if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
            if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
            *p++ = static_cast<char>('0' + b % 10);
            lengths[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(p - &digits[static_cast<std::size_t>(b) * 4]);
        }
    }
};

}  // namespace

// "[", then each byte on a line of its own at the store's file indentation, then "]" two
// spaces less indented.
static std::string_view pretty_byte_array(std::string_view bytes) {
    static const ByteTexts texts;
    if (bytes.empty()) return "[]";
    constexpr std::size_t kIndent = kStoreFileBytesIndent;
    // ",", a line feed and the indentation before every element; the first skips the comma.
    static constexpr auto kSeparator = [] {
        std::array<char, kIndent + 2> sep{};
        sep[0] = ',';
        sep[1] = '\n';
        for (std::size_t i = 2; i < sep.size(); ++i) sep[i] = ' ';
        return sep;
    }();
    // One buffer per thread, kept between arrays: fresh large buffers would fault in their
    // pages again for every file.
    static thread_local std::string out;
    const std::size_t most = 2 + bytes.size() * (kIndent + 5) + kIndent;
    if (out.size() < most) out.resize(most);
    char* p = out.data();
    *p++ = '[';
    std::memcpy(p, kSeparator.data() + 1, kIndent + 1);
    p += kIndent + 1;
    bool first = true;
    for (unsigned char b : bytes) {
        if (!first) {
            std::memcpy(p, kSeparator.data(), kIndent + 2);
            p += kIndent + 2;
        }
        first = false;
        std::memcpy(p, &texts.digits[static_cast<std::size_t>(b) * 4], 4);
        p += texts.lengths[b];
    }
    std::memcpy(p, kSeparator.data() + 1, kIndent - 1);
    p += kIndent - 1;
    *p++ = ']';
    return std::string_view(out.data(), static_cast<std::size_t>(p - out.data()));
}

Result<std::chrono::nanoseconds> mcp_timeout(double seconds) {
    constexpr double kSecondsLimit = 18446744073709551616.0;  // 2^64
    // Rounded to the nearest nanosecond, ties to even.
    const double nanos = std::nearbyint(seconds * 1e9);
    if (!(seconds >= 0) || !(seconds < kSecondsLimit) || !(nanos > 0))
        return fail("MCP_CONFIG_INVALID", "MCP 超时须为有效的正数秒");
    using N = std::chrono::nanoseconds;
    if (nanos >= static_cast<double>(N::max().count())) return N::max();
    return N(static_cast<N::rep>(nanos));
}

std::string write_extension_store_text(const ExtensionStore& store) {
    // The text is reserved whole up front: growing a buffer of tens of megabytes step by step
    // costs more than writing it.
    std::size_t estimate = 64 * 1024;
    for (const auto& skill : store.skills) {
        estimate += skill.content.size() + skill.description.size() + 256;
        for (const auto& [path, file] : skill.files) estimate += path.size() + file.bytes.size() * (kStoreFileBytesIndent + 5);
    }
    std::string text;
    text.reserve(estimate);
    store_file_indent = static_cast<int>(kStoreFileBytesIndent);
    {
        json::Writer writer(text, true);
        json::Codec<ExtensionStore>::write(writer, store);
    }
    store_file_indent = -1;
    return text;
}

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
    if (records::store_file_indent >= 0) return w.raw(records::pretty_byte_array(x.bytes));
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

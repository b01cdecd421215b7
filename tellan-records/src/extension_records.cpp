// The extension store text and the byte arrays of skill files.
#include "tellan/records/extension_records.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tellan::records {

// The store's skill files hold megabytes written one number per line. Inside the store text
// their indentation is fixed (store, skills, skill, files, array). The store writer first
// writes the text with a one-byte mark in place of each non-empty byte array, then writes the
// final text once, copying the rest and writing each array straight into its place.
static thread_local std::vector<std::string_view>* store_file_arrays = nullptr;
constexpr char kArrayMark = '\x01';  // never raw in JSON text: strings escape it
constexpr std::size_t kStoreFileBytesIndent = 10;

namespace {

// Per byte value: ",", a line feed, the indentation and the digits, in 16 bytes.
constexpr std::size_t kLineHead = 2 + kStoreFileBytesIndent;
struct ByteLines {
    std::array<std::array<char, 16>, 256> text{};
    std::array<std::uint8_t, 256> length{};
    ByteLines() {
        for (int b = 0; b < 256; ++b) {
            auto& t = text[static_cast<std::size_t>(b)];
            t.fill(' ');
            t[0] = ',';
            t[1] = '\n';
            char* p = t.data() + kLineHead;
            if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
            if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
            *p++ = static_cast<char>('0' + b % 10);
            length[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(p - t.data());
        }
    }
};

// Room for a non-empty array; the last element's line is copied whole, hence the slack.
constexpr std::size_t pretty_array_bound(std::size_t count) {
    return 2 + count * (kLineHead + 3) + kStoreFileBytesIndent + 16;
}

// "[", each byte on a line of its own at the store's file indentation, then "]" two spaces
// less indented; `bytes` is not empty.
char* write_pretty_array(char* p, std::string_view bytes) {
    static const ByteLines lines;
    *p++ = '[';
    const auto first = static_cast<unsigned char>(bytes.front());
    std::memcpy(p, lines.text[first].data() + 1, 15);
    p += lines.length[first] - 1;
    for (unsigned char b : bytes.substr(1)) {
        std::memcpy(p, lines.text[b].data(), 16);
        p += lines.length[b];
    }
    *p++ = '\n';
    std::memset(p, ' ', kStoreFileBytesIndent - 2);
    p += kStoreFileBytesIndent - 2;
    *p++ = ']';
    return p;
}

}  // namespace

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
    std::vector<std::string_view> arrays;
    std::string skeleton;
    store_file_arrays = &arrays;
    struct Reset {
        ~Reset() { store_file_arrays = nullptr; }
    } reset;
    {
        json::Writer writer(skeleton, true);
        json::Codec<ExtensionStore>::write(writer, store);
    }
    if (arrays.empty()) return skeleton;
    std::size_t bound = skeleton.size();
    for (std::string_view a : arrays) bound += pretty_array_bound(a.size());
    std::string text;
    text.resize_and_overwrite(bound, [&](char* out, std::size_t) {
        char* p = out;
        std::size_t from = 0;
        for (std::string_view a : arrays) {
            const std::size_t mark = skeleton.find(kArrayMark, from);
            std::memcpy(p, skeleton.data() + from, mark - from);
            p = write_pretty_array(p + (mark - from), a);
            from = mark + 1;
        }
        std::memcpy(p, skeleton.data() + from, skeleton.size() - from);
        return static_cast<std::size_t>(p - out) + (skeleton.size() - from);
    });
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
    if (records::store_file_arrays) {
        if (x.bytes.empty()) return w.raw("[]");
        records::store_file_arrays->push_back(x.bytes);
        return w.raw(std::string_view(&records::kArrayMark, 1));
    }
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

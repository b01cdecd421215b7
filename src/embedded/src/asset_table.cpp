// Lookup, decompression and serving of the embedded front end.
#include "tellan/embedded/asset_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <brotli/decode.h>

#include "tellan/embedded/csp.hpp"

namespace tellan::embedded {
namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Where `key` would sit in a table indexed by `index`; the caller compares the key found there.
template <class Entry>
const Entry* phf_lookup(std::span<const Entry> entries, std::span<const Displacement> index,
                        std::uint64_t hash_key, std::string_view key) {
    if (entries.empty() || index.empty()) return nullptr;
    auto hash = phf_hash(key, hash_key);
    const auto& d = index[hash.g % index.size()];
    std::uint32_t slot = (d.d2 + hash.f1 * d.d1 + hash.f2) % static_cast<std::uint32_t>(entries.size());
    const Entry& entry = entries[slot];
    return entry.path == key ? &entry : nullptr;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view prefix) {
    return body.size() >= prefix.size() && std::memcmp(body.data(), prefix.data(), prefix.size()) == 0;
}

bool starts_with_text_ci(std::span<const std::uint8_t> body, std::string_view prefix) {
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
    if (body.size() - i < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        auto c = static_cast<char>(body[i + k]);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[k]) return false;
    }
    return true;
}

std::string_view sniff(std::span<const std::uint8_t> body) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(body, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(body, "GIF87a"sv) || starts_with_bytes(body, "GIF89a"sv)) return "image/gif";
    if (body.size() >= 12 && starts_with_bytes(body, "RIFF"sv) && std::memcmp(body.data() + 8, "WEBP", 4) == 0)
        return "image/webp";
    if (starts_with_bytes(body, "wOFF"sv) || starts_with_bytes(body, "wOF2"sv)) return "application/font-woff";
    if (starts_with_bytes(body, "\x00\x01\x00\x00"sv) || starts_with_bytes(body, "OTTO"sv))
        return "application/font-sfnt";
    if (starts_with_bytes(body, "\x00" "asm\x01\x00\x00\x00"sv)) return "application/wasm";
    if (starts_with_text_ci(body, "<!doctype html") || starts_with_text_ci(body, "<html")) return "text/html";
    if (starts_with_text_ci(body, "<?xml")) return "text/xml";
    return {};
}

std::string_view type_for_extension(std::string_view path) {
    auto dot = path.rfind('.');
    auto ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    struct Mapping {
        std::string_view ext, type;
    };
    static constexpr std::array<Mapping, 16> kTypes = {{
        {"bin", "application/octet-stream"}, {"css", "text/css"},         {"less", "text/css"},
        {"sass", "text/css"},                {"styl", "text/css"},        {"csv", "text/csv"},
        {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},           {"mjs", "text/javascript"},  {"json", "application/json"},
        {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},            {"txt", "text/plain"},
    }};
    for (const auto& m : kTypes)
        if (m.ext == ext) return m.type;
    return "text/html";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead < 0xe0 ? 2 : 0;
    if (length == 0 || (lead >= 0xf5) || i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    unsigned char second = byte(i + 1);
    if (lead == 0xe0 && second < 0xa0) return 0;  // overlong
    if (lead == 0xed && second >= 0xa0) return 0;  // surrogate
    if (lead == 0xf0 && second < 0x90) return 0;   // overlong
    if (lead == 0xf4 && second >= 0x90) return 0;  // above U+10FFFF
    return length;
}

}  // namespace

PhfHash phf_hash(std::string_view key, std::uint64_t hash_key) {
    std::uint64_t h = kFnvBasis ^ hash_key;
    for (unsigned char c : key) {
        h ^= c;
        h *= kFnvPrime;
    }
    std::uint64_t a = mix64(h);
    std::uint64_t b = mix64(a ^ kGolden);
    return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
    std::size_t produced = 0;
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    BrotliDecoderResult result;
    for (;;) {
        std::uint8_t* next_out = out.data() + produced;
        std::size_t available_out = out.size() - produced;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        out.resize(out.size() * 2);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream, or bytes after its end, count as damage.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<std::span<const std::uint8_t>> AssetTable::find_asset(std::string_view path) const {
    const StoredAsset* asset = phf_lookup(data_.assets, data_.asset_index, data_.hash_key, path);
    if (!asset) return std::nullopt;
    return std::span<const std::uint8_t>(data_.blob + asset->offset, asset->size);
}

std::optional<std::vector<std::uint8_t>> AssetTable::read_asset(std::string_view path) const {
    auto data = find_asset(path);
    if (!data) return std::nullopt;
    return brotli_decompress(*data);
}

std::vector<std::string_view> AssetTable::page_digests(std::string_view path) const {
    std::vector<std::string_view> digests(data_.script_digests.begin(), data_.script_digests.end());
    if (const PageDigests* page = phf_lookup(data_.pages, data_.page_index, data_.hash_key, path))
        digests.insert(digests.end(), page->digests.begin(), page->digests.end());
    return digests;
}

std::vector<AssetEntry> AssetTable::entries() const {
    std::vector<AssetEntry> out;
    out.reserve(data_.assets.size());
    for (const auto& asset : data_.assets)
        out.push_back({asset.path, std::span<const std::uint8_t>(data_.blob + asset.offset, asset.size)});
    return out;
}

std::string decode_request_path(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = utf8_sequence(bytes, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(bytes, i, length);
            i += length;
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
    if (!ends_with(path, ".svg")) {
        auto sniffed = sniff(body);
        if (!sniffed.empty()) return sniffed;
    }
    return type_for_extension(path);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string decoded = decode_request_path(request_path);
    std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(1);

    const std::string candidates[] = {"/" + name, "/" + name + "/index.html", "/" + name + ".html",
                                      "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = table.read_asset(candidate);
        if (!body) continue;
        ServedAsset served;
        served.content_type = std::string(content_type_for(request_path, *body));
        if (candidate.ends_with(".html")) {
            auto digests = table.page_digests(candidate);
            served.policy = apply_policy_digests(policy, digests, {});
        }
        served.body = std::move(*body);
        return served;
    }
    return std::nullopt;
}

}  // namespace tellan::embedded

// Modern-protocol header checks.
#include "mcp/modern.hpp"

#include <algorithm>

#include "jsontext/jsontext.hpp"
#include "mcp/server.hpp"

namespace movrel::mcp {
namespace {

namespace json = tellan::json;

// An empty version stands for one that is missing or not a string. capabilities is true for any
// value but null, so an empty object counts as given.
struct MetaView {
    std::string version;
    bool capabilities = false;
};

// Gives nullopt when params or _meta is missing or not an object. Both callers treat that like an
// empty version.
std::optional<MetaView> meta_of(const json::Value* params) {
    if (params == nullptr || !params->is_object()) return std::nullopt;
    const auto* meta = params->find("_meta");
    if (meta == nullptr || !meta->is_object()) return std::nullopt;
    MetaView m;
    if (const auto* v = meta->find("io.modelcontextprotocol/protocolVersion"); v && v->is_string()) {
        m.version = v->as_string();
    }
    const auto* caps = meta->find("io.modelcontextprotocol/clientCapabilities");
    m.capabilities = caps != nullptr && !caps->is_null();
    return m;
}

ModernError mismatch(const std::string& text) { return {-32020, "Header mismatch: " + text, std::nullopt}; }

// The text is encoded because the data member holds JSON, not plain text.
ModernError invalid_params(const std::string& text) {
    return {-32602, "Invalid params", jsontext::Encode(json::Value(text))};
}

// Finds the value that the Mcp-Name header has to repeat. A non-empty name wins over uri; with
// neither, the result is empty.
std::string name_or_uri(const json::Value* params) {
    if (params == nullptr || !params->is_object()) return {};
    const auto* name = params->find("name");
    if (name && name->is_string() && !name->as_string().empty()) return name->as_string();
    const auto* uri = params->find("uri");
    if (uri && uri->is_string()) return uri->as_string();
    return {};
}

// Gives the six-bit value of a Base64 character, for example 'S' is 18, or -1 for anything else.
// Padding is also -1, so the caller must handle '=' before calling this.
int b64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Unpacks a header value of the form "=?base64?...?=". A value without that frame is returned
// unchanged, and nullopt means that the framed text is not valid Base64.
std::optional<std::string> decodeHeaderValue(std::string_view value) {
    // The frame takes 9 characters in front and 2 behind. The length test is needed because
    // "=?base64?=" has 10 characters and passes both other tests by sharing a question mark;
    // size() - 11 would then wrap around.
    if (value.size() < 11 || !value.starts_with("=?base64?") || !value.ends_with("?=")) return std::string(value);
    // Padding left out by the sender is added next, so "SGk" becomes "SGk=". A single leftover
    // character would need three signs and is refused in the loop.
    std::string text(value.substr(9, value.size() - 11));
    while (text.size() % 4 != 0) text += '=';
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding only at the very end, and never more than two.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
                continue;
            }
            // A character after padding in the same group, as in "QQ=A", is an error.
            if (pad > 0) return std::nullopt;
            v[k] = b64(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Joins four six-bit values into 24 bits and emits one byte less per padding sign. "SGk="
        // gives 18, 6, 36 and 0, so n is 0x486900; with pad 1 the bytes 0x48 and 0x69 are written,
        // which is "Hi".
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

bool isModernHTTP(const web::Headers& headers, const json::Value* params) {
    // A version in the body is enough to make the request modern, whatever the header says.
    // Without one, a header counts as modern only if it names a version outside the initialize
    // list, so older clients that send the header keep the older handling.
    if (auto m = meta_of(params); m && !m->version.empty()) return true;
    auto header = headers.Get("MCP-Protocol-Version");
    if (header.empty()) return false;
    return std::find(kInitializeProtocolVersions.begin(), kInitializeProtocolVersions.end(), header) ==
           kInitializeProtocolVersions.end();
}

std::optional<ModernError> validateModernRequestHTTP(const web::Headers& headers, const std::string& method,
                                                     const json::Value* params) {
    // The checks run in a fixed order and the first failure is the one reported; nullopt means
    // that all passed. The header is required even if the body's version made the request modern.
    auto version = headers.Get("MCP-Protocol-Version");
    if (version.empty()) return mismatch("MCP-Protocol-Version header is required");
    auto meta = meta_of(params);
    if (!meta || meta->version.empty()) {
        return invalid_params(
            "io.modelcontextprotocol/protocolVersion is required in _meta when the MCP-Protocol-Version header is "
            "present");
    }
    if (version != meta->version) {
        return mismatch("MCP-Protocol-Version header value '" + version + "' does not match body value '" +
                        meta->version + "'");
    }
    auto header_method = headers.Get("Mcp-Method");
    if (header_method.empty()) return mismatch("Mcp-Method header is required");
    if (header_method != method) {
        return mismatch("Mcp-Method header value '" + header_method + "' does not match body value '" + method + "'");
    }
    // These methods address one named item, so the header must repeat it. The header value is
    // decoded before it is compared with the body.
    if (method == "tools/call" || method == "resources/read" || method == "prompts/get") {
        auto raw = headers.Get("Mcp-Name");
        if (raw.empty()) return mismatch("Mcp-Name header is required for " + method);
        auto decoded = decodeHeaderValue(raw);
        if (!decoded) return mismatch("Mcp-Name header is not validly Base64-encoded");
        auto body = name_or_uri(params);
        if (*decoded != body) {
            return mismatch("Mcp-Name header value '" + *decoded + "' does not match body value '" + body + "'");
        }
    }
    if (!meta->capabilities) {
        return invalid_params("io.modelcontextprotocol/clientCapabilities is required in _meta for a modern request");
    }
    // Header and body are known to agree here, so testing the body's version covers both.
    if (std::find(kModernProtocolVersions.begin(), kModernProtocolVersions.end(), meta->version) ==
        kModernProtocolVersions.end()) {
        return ModernError{-32022, "Unsupported protocol version", UnsupportedVersionData(meta->version)};
    }
    return std::nullopt;
}

}  // namespace movrel::mcp

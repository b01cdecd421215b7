// Envelopes, requests, the endpoint record, the token and the build fingerprint.
#include "background_runtime/protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "app/capabilities.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::background_runtime {

// The complete text of this module's sources, compiled in for the fingerprint's fallback.
std::string_view module_source_text();

json::Value failure(std::string_view code, std::string_view message) {
    return json::object({{"code", json::Value(code)}, {"message", json::Value(message)}});
}

std::string envelope(const Outcome& outcome) {
    json::Object o;
    if (outcome) {
        o.emplace("ok", true);
        o.emplace("result", *outcome);
    } else {
        o.emplace("error", outcome.error());
        o.emplace("ok", false);
    }
    return json::to_text(json::Value(std::move(o)));
}

std::string error_code_text(const json::Value& error) {
    const json::Value* code = error.find("code");
    return json::to_text(code ? *code : json::Value());
}

void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

std::string request_body(std::string_view command, const json::Value& args) {
    return json::to_text(json::object({{"args", args}, {"command", json::Value(command)}}));
}

std::expected<Request, std::string> read_request(std::string_view body) {
    auto request = json::from_text<Request>(body);
    if (!request) return std::unexpected(request.error());
    if (!request->args.is_object()) return std::unexpected(std::string("args is not an object"));
    return request;
}

namespace {

constexpr std::size_t kBlock = 65536;
constexpr std::string_view kUnreadable = "unreadable-runtime";

}  // namespace

std::string build_identity_fingerprint() {
    Sha256 digest;
    digest.update(app::kProductVersion);
    digest.update(module_source_text());
    return digest.hex();
}

std::string fingerprint_of(const std::filesystem::path& exe) {
    int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return build_identity_fingerprint();
    Sha256 digest;
    std::vector<char> buffer(kBlock);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is not retried: the digest marks where reading stopped.
            digest.update(kUnreadable);
            break;
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return digest.hex();
}

const std::string& fingerprint() {
    static const std::string value = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return build_identity_fingerprint();
        return fingerprint_of(exe);
    }();
    return value;
}

std::string make_bearer() {
    auto simple = [] {
        std::string uuid = random_uuid_v4();
        std::string out;
        for (char c : uuid)
            if (c != '-') out.push_back(c);
        return out;
    };
    return std::string(kBearerPrefix) + simple() + simple();
}

std::string credential_user(const std::filesystem::path& dir) { return "runtime-" + sha256_hex(dir.string()); }

bool authorized(std::string_view supplied, std::string_view expected) {
    if (supplied.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(supplied[i] ^ expected[i]);
    return diff == 0;
}

std::expected<Endpoint, std::string> read_endpoint_text(std::string_view text) {
    return json::from_text<Endpoint>(text);
}

std::string endpoint_text(const Endpoint& endpoint) { return json::to_text(endpoint); }

}  // namespace tellan::background_runtime

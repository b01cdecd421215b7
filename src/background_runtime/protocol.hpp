// What crosses between the desktop process and its background runtime: the endpoint file,
// the bearer token, the build fingerprint, the request and the reply envelope.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::background_runtime {

inline constexpr std::uint32_t kProtocol = 1;
inline constexpr std::size_t kMaxBody = 12 * 1024 * 1024;
inline constexpr std::string_view kEndpointFile = "background-endpoint.json";
inline constexpr std::string_view kLockFile = "background.lock";
inline constexpr std::string_view kLogFile = "background.log";
inline constexpr std::string_view kCredentialService = "dev.tellan-agent.background";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

struct Endpoint {
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::uint32_t protocol = kProtocol;
    std::string fingerprint;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
constexpr auto json_record(json::tag<Endpoint>) {
    using namespace json::decl;
    return record<Endpoint>("Endpoint", rejecting, field("port", &Endpoint::port), field("pid", &Endpoint::pid),
                            field("protocol", &Endpoint::protocol), field("fingerprint", &Endpoint::fingerprint));
}

struct Request {
    std::string command;
    json::Value args;
};
constexpr auto json_record(json::tag<Request>) {
    using namespace json::decl;
    return record<Request>("Request", rejecting, field("command", &Request::command), field("args", &Request::args));
}

// An error value {code, message}.
json::Value failure(std::string_view code, std::string_view message);

// A command's outcome on the wire: a result value or an error value.
using Outcome = std::expected<json::Value, json::Value>;

// {"ok":true,"result":...} or {"error":...,"ok":false}, compact.
std::string envelope(const Outcome& outcome);

// The `code` of an error value as JSON text (a quoted text), for diagnostic lines.
std::string error_code_text(const json::Value& error);
// Writes one diagnostic line to standard error.
void print_line(const std::string& line);

// The body of a request: {"args":...,"command":...}.
std::string request_body(std::string_view command, const json::Value& args);
// The request read from a body; fails for anything but exactly {command, args} with an
// object as args.
std::expected<Request, std::string> read_request(std::string_view body);

// The build fingerprint of this executable, computed once per process.
const std::string& fingerprint();
// The fingerprint of the file at `exe`: the digest of its GNU build ID when it is an ELF file
// that carries one, else of its bytes; the build identity when it cannot be opened.
std::string fingerprint_of(const std::filesystem::path& exe);
// The digest that stands in for an executable that cannot be read.
std::string build_identity_fingerprint();

// "Bearer " followed by two random version-4 UUIDs in simple form.
std::string make_bearer();
// The credential user name of a data folder: "runtime-" and the SHA-256 of its path text.
std::string credential_user(const std::filesystem::path& dir);

// Compares a supplied Authorization value with the expected one in time that does not
// depend on where they differ.
bool authorized(std::string_view supplied, std::string_view expected);

std::expected<Endpoint, std::string> read_endpoint_text(std::string_view text);
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace tellan::background_runtime

// Splitting an absolute URL into its parts, after the WHATWG URL rules (scheme and host
// lower-cased, IPv6 hosts in brackets, written ports, paths, queries, fragments and userinfo
// percent-encoded as those rules encode them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellan::http {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::optional<std::string> password;  // present only when not empty, as the rules keep none
    std::string host;                  // lower case; "[...]" for IPv6; empty when there is none
    bool authority = false;            // the text had one, so a host, perhaps empty ("foo:///x")
    std::optional<std::uint16_t> port;  // only when written in the text (a default port included)
    std::string path;                  // "/" for an empty path of a special scheme
    std::optional<std::string> query;     // present when the text has "?", even empty
    std::optional<std::string> fragment;  // present when the text has "#", even empty

    bool special() const;
    // The port, or the scheme's default port when none was written.
    std::optional<std::uint16_t> port_or_default() const;
};

// Parses an absolute URL; nullopt for a relative reference or an invalid one.
std::optional<Url> parse_url(std::string_view text);

// The ASCII serialisation of the URL's origin: scheme "://" host, and ":" port unless it is
// the scheme's default; "null" for a scheme without a tuple origin.
std::string url_origin(const Url& url);

// The URL as text, a written default port left out.
std::string url_serialize(const Url& url);

// `reference` resolved against the absolute `base` as the reader reads both (a backslash in
// a special URL is a slash), in the reader's form; nullopt when it does not resolve.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// The text a request for `text` goes out with: the reader's serialisation of an http(s) URL
// with a host, without its fragment, which libcurl splits into the same userinfo, host and port
// as `parse_url` does; nullopt for anything else. Every check reads `text` with `parse_url`, so
// what is checked is what is fetched.
std::optional<std::string> request_url(std::string_view text);

// Whether `text` is an http(s) URL that `parse_url` reads and `url_serialize` writes back
// as it is: a plain host (lowercase labels, or a dotted quad in its shortest form), perhaps
// a port other than the scheme's default, a path of plain segments, and nothing else.
bool plain_http_url(std::string_view text);

// The hosts a connection reaches on this machine without a proxy or a resolver, as the reader
// writes them: "localhost", "127.0.0.1" and "[::1]". Only these go around the proxy, and only
// these may hear a credential over plain HTTP.
bool is_direct_local_host(std::string_view host);

// application/x-www-form-urlencoded reading and writing of a query.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_decode(std::string_view query);
std::string form_encode(const FormPairs& pairs);

}  // namespace tellan::http

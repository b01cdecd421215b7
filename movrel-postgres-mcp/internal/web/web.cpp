// Headers, body reading, the buffered answer and the router.
#include "web/web.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

namespace movrel::web {
namespace {

// Carries the HTTP side of a request: header lookup that ignores case, a body read with a size
// limit, an answer held in memory, routing by path and query parsing. Router::Serve picks the
// handler, which reads the Request and answers through the ResponseWriter. The order of an answer
// matters in BufferedResponse: headers are set first, WriteHeader then fixes the status and copies
// them, and Write adds the body. Writing or streaming without a status implies 200.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns the first match. A missing header and an empty one both give an empty string; Has tells
// them apart.
std::string Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (same_name(k, name)) return v;
    }
    return {};
}

bool Headers::Has(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (same_name(k, name)) return true;
    }
    return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (same_name(k, name)) out.push_back(v);
    }
    return out;
}

void Headers::Set(std::string_view name, std::string value) {
    // Removes every field of that name in any case, so exactly one is left afterwards.
    Del(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return same_name(f.first, name); });
}

// Reads the body through the callback once and keeps it in kept_; later calls answer from there.
Body Request::ReadBody(std::size_t limit) {
    if (body_over_limit) return {Body::Outcome::too_large, {}};
    if (!kept_) {
        // A declared length over the limit is refused before any byte is read.
        if (auto declared = headers.Get("Content-Length"); !declared.empty()) {
            char* end = nullptr;
            auto n = std::strtoull(declared.c_str(), &end, 10);
            // Only a clean number counts; with anything else the limit is enforced while reading.
            if (end != nullptr && *end == '\0' && n > limit) return {Body::Outcome::too_large, {}};
        }
        std::string bytes;
        bool ok = true;
        if (body) {
            // One byte more than allowed is enough to prove the body too large. With a limit of 10
            // and two chunks of 8, the second adds 3 bytes, reading stops at 11, and the size
            // check below refuses it.
            const std::size_t cap = limit + 1;
            ok = body([&](const char* data, std::size_t n) {
                bytes.append(data, std::min(n, cap - bytes.size()));
                return bytes.size() < cap;
            });
            // Stopping at the cap is no failure of the connection.
            if (bytes.size() >= cap) ok = true;
        }
        kept_ = std::move(bytes);
        kept_failed_ = !ok;
    }
    if (kept_failed_) return {Body::Outcome::failed, {}};
    if (kept_->size() > limit) return {Body::Outcome::too_large, {}};
    return {Body::Outcome::ok, *kept_};
}

void BufferedResponse::WriteHeader(int status) {
    // The first status wins; later calls change neither it nor the copied headers.
    if (status_ != 0) return;
    status_ = status;
    sent_headers_ = headers_;
}

bool BufferedResponse::Write(std::string_view chunk) {
    if (status_ == 0) WriteHeader(200);
    body_.append(chunk);
    return true;
}

void BufferedResponse::Stream(std::function<void(ResponseWriter&)> body) {
    if (status_ == 0) WriteHeader(200);
    stream_ = std::move(body);
}

void BufferedResponse::Reset() {
    // Zero means no status yet, so the next WriteHeader takes effect again.
    status_ = 0;
    body_.clear();
    stream_ = nullptr;
    sent_headers_ = Headers();
}

void Router::Handle(std::string pattern, Handler handler) {
    // A trailing slash makes a pattern match everything below it; others match only the identical
    // path. Registering a pattern again replaces its handler.
    if (pattern.size() > 1 && pattern.back() == '/') subtree_[std::move(pattern)] = std::move(handler);
    else if (pattern == "/") subtree_["/"] = std::move(handler);
    else exact_[std::move(pattern)] = std::move(handler);
}

// Tries an exact match, then the redirect to a subtree, then the longest matching subtree, and
// last a 404.
void Router::Serve(ResponseWriter& w, Request& r) const {
    if (auto it = exact_.find(r.path); it != exact_.end()) return it->second(w, r);
    // With "/docs/" registered, "/docs" is redirected to "/docs/", keeping the query.
    if (r.path != "/" && subtree_.contains(r.path + "/")) {
        std::string target = r.path + "/";
        if (!r.query.empty()) target += "?" + r.query;
        w.Header().Set("Location", target);
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        w.Write("<a href=\"" + target + "\">Moved Permanently</a>.\n\n");
        return;
    }
    const Handler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [pattern, handler] : subtree_) {
        // The longest prefix wins: "/api/v1/x" goes to "/api/v1/" before "/api/" or "/".
        if (r.path.starts_with(pattern) && pattern.size() >= best_len) {
            best = &handler;
            best_len = pattern.size();
        }
    }
    if (best != nullptr) return (*best)(w, r);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            // An incomplete or invalid escape stays as written: "100%" is unchanged, "%41" becomes
            // "A".
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Splits before unescaping, so an encoded "&" or "=" stays part of its value. "a=1&&b&c=x=y" gives
// a as "1", b as empty and c as "x=y"; repeated names are all kept.
std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
    std::multimap<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) out.emplace(unescape(pair), std::string());
        else out.emplace(unescape(pair.substr(0, eq)), unescape(pair.substr(eq + 1)));
    }
    return out;
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json_text) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(json_text);
}

}  // namespace movrel::web

/*
 * Turns an HTTP request into one compaction and writes the result as JSON. HandleCompact checks
 * method, body size and JSON syntax, then passes the parsed value to DecodeCompactRequest, which
 * builds the request through the small typed readers. A reader that meets a wrong type throws
 * DecodeError, which is caught there and returned as text for a 400 answer. Only a request with
 * messages and a window that is not negative reaches the compactor.
 */
#include "compactor/http_handler.hpp"

#include <fmt/format.h>

#include <limits>

#include "compactor/compactor.hpp"
#include "httperror/httperror.hpp"
#include "tellan/base/json/reader.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::compactor {
namespace {

constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

// Carries the reason from a nested reader up to DecodeCompactRequest, which catches it, so the
// readers need no error results of their own.
struct DecodeError {
    std::string text;
};

[[noreturn]] void wrongType(std::string_view field, std::string_view expected) {
    throw DecodeError{fmt::format("{} must be {}", field, expected)};
}

// Numbers held as doubles, as the compaction's JSON values are.
json::Value realNumbers(json::Value v) {
    // An integer 3 becomes 3.0. Arrays and objects are walked to any depth, so numbers nested in
    // content blocks are converted as well.
    if (v.is_integer()) return json::Value(v.to_f64());
    if (v.is_array())
        for (auto& e : v.as_array()) e = realNumbers(std::move(e));
    if (v.is_object())
        for (auto& [k, e] : v.as_object()) e = realNumbers(std::move(e));
    return v;
}

// An absent or null member leaves out untouched, so the value the caller put there acts as the
// default. The other readers keep the same rule.
void readBool(const json::Value& object, std::string_view key, bool& out) {
    const auto* v = jsontext::Field(object, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_bool()) wrongType(key, "a boolean");
    out = v->as_bool();
}

void readInt(const json::Value& object, std::string_view key, std::int64_t& out) {
    const auto* v = jsontext::Field(object, key);
    if (v == nullptr || v->is_null()) return;
    // Integers may arrive in a signed or an unsigned kind. Unsigned ones are accepted up to
    // 9223372036854775807, which keeps the cast from overflowing; larger ones and reals such as
    // 3.0 are refused.
    if (v->kind() == json::Kind::signed_integer) {
        out = v->as_i64();
    } else if (v->kind() == json::Kind::unsigned_integer &&
               v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->as_u64());
    } else {
        wrongType(key, "an integer");
    }
}

void readString(const json::Value& object, std::string_view key, std::string& out) {
    const auto* v = jsontext::Field(object, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) wrongType(key, "a string");
    out = v->as_string();
}

Message readMessage(const json::Value& v) {
    Message m;
    // A null element still counts as a message, with an empty role and null content, so a list
    // holding only null is not empty.
    if (v.is_null()) return m;
    if (!v.is_object()) wrongType("each message", "an object");
    readString(v, "role", m.Role);
    if (const auto* c = jsontext::Field(v, "content")) m.Content = realNumbers(*c);
    if (const auto* c = jsontext::Field(v, "cache_control")) m.CacheControl = realNumbers(*c);
    return m;
}

CompactionOptions readOptions(const json::Value& v) {
    if (!v.is_object()) wrongType("options", "an object");
    // Present options start from zero values; only the counter type has a default.
    CompactionOptions o{false, false, false, 0, "", false, false, 0, false};
    readBool(v, "preserve_tool_results", o.PreserveToolResults);
    readBool(v, "preserve_schema_info", o.PreserveSchemaInfo);
    readBool(v, "enable_summarization", o.EnableSummarization);
    readInt(v, "min_important_messages", o.MinImportantMessages);
    readString(v, "token_counter_type", o.TokenCounterType);
    readBool(v, "enable_llm_summarization", o.EnableLLMSummarization);
    readBool(v, "enable_caching", o.EnableCaching);
    readInt(v, "cache_ttl", o.CacheTTL);
    readBool(v, "enable_analytics", o.EnableAnalytics);
    return o;
}

// The whole body is built before anything is sent. Once the 200 status is written a failure can no
// longer change the answer, so a failed write is only logged.
void send(web::ResponseWriter& w, const CompactResponse& response) {
    jsontext::Out out;
    WriteResponse(out, response);
    auto body = out.Take() + "\n";
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (!w.Write(body)) textfmt::WriteStderr("WARNING: Failed to encode compact response: connection lost\n");
}

}  // namespace

std::expected<CompactRequest, std::string> DecodeCompactRequest(const json::Value& body) {
    CompactRequest req;
    // A null body gives a request without messages, which HandleCompact then refuses as empty.
    if (body.is_null()) return req;
    try {
        if (!body.is_object()) wrongType("the request", "an object");
        if (const auto* list = jsontext::Field(body, "messages"); list != nullptr && !list->is_null()) {
            if (!list->is_array()) wrongType("messages", "a list");
            for (const auto& m : list->as_array()) req.Messages.push_back(readMessage(m));
        }
        readInt(body, "max_tokens", req.MaxTokens);
        readInt(body, "recent_window", req.RecentWindow);
        readBool(body, "keep_anchors", req.KeepAnchors);
        // Null and an empty object differ here. With null, Options stays unset and the compactor
        // uses the struct defaults, with summarization on and at least 3 important messages; with
        // {} all switches are off and the minimum is 0.
        if (const auto* o = jsontext::Field(body, "options"); o != nullptr && !o->is_null())
            req.Options = readOptions(*o);
    } catch (const DecodeError& e) {
        return std::unexpected(e.text);
    }
    return req;
}

// Each check answers and returns at once, so the first problem found is the one reported. The
// method is tested before the body is read.
void HandleCompact(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        w.Header().Set("Allow", "POST");
        return httperror::Write(w, 405, "Method not allowed");
    }
    auto body = r.ReadBody(kMaxBody);
    if (body.outcome == web::Body::Outcome::too_large) return httperror::Write(w, 413, "Request body too large");
    if (body.outcome != web::Body::Outcome::ok)
        return httperror::Write(w, 400, "Invalid request body: failed to read the body");
    json::Value value;
    try {
        json::TextReader reader(body.bytes);
        value = reader.value();
    } catch (const json::Failure& f) {
        return httperror::Write(w, 400, "Invalid request body: " + f.error.text());
    }
    auto req = DecodeCompactRequest(value);
    if (!req) return httperror::Write(w, 400, "Invalid request body: " + req.error());
    if (req->Messages.empty()) return httperror::Write(w, 400, "Messages array cannot be empty");
    // A negative window would start the recent part past the end of the list.
    if (req->RecentWindow < 0) return httperror::Write(w, 400, "Recent window cannot be negative");
    // The same defaults as in the Compactor constructor; a change to one place has to be made in
    // the other.
    if (req->MaxTokens == 0) req->MaxTokens = 100000;
    if (req->RecentWindow == 0) req->RecentWindow = 10;
    auto compactor = NewCompactor(*req);
    send(w, compactor.Compact(req->Messages));
}

}  // namespace movrel::compactor

// Trace file writing, guarded by one lock; entries are stripped in
// metadata-only mode at write time.
#include "tracing/tracer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "jsontext/jsontext.hpp"
#include "redact/redact.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::tracing {
namespace {

// Bearer credentials travel under these names too, and so do the database
// passwords and client secrets of connection settings.
constexpr const char* kSensitive[] = {"password", "session_token", "secret",     "api_key",
                                      "token",    "apikey",        "access_token", "auth_token"};

// The one trace file and its state. The mutex covers the other fields and is held across a whole
// line's write, so entries from different threads never mix. closed is set by Close and failed by
// a write that made no progress; either one stops further writes for good, since nothing resets
// them. The object is never deleted, so a pointer loaded from g_tracer stays valid even while
// another thread runs Close.
struct Tracer {
    std::mutex mu;
    int fd = -1;
    bool failed = false;
    bool closed = false;
    bool metadata_only = false;
};

// Lets the body of Initialize run once per process, even when several threads call it together.
std::once_flag g_init_once;
// Null means tracing is off. Initialize stores the pointer only once the Tracer is filled in, so a
// reader that sees it also sees a usable fd.
std::atomic<Tracer*> g_tracer{nullptr};

// Tells whether a key's value must be masked, ignoring case: the whole name must match the list,
// or end in one of two suffixes. "DB_Password" matches by its suffix and "Token" by the list,
// while "token_count" matches neither.
bool sensitive(std::string_view key) {
    auto lower = textfmt::ToLower(key);
    for (auto* k : kSensitive) {
        if (lower == k) return true;
    }
    return lower.ends_with("_password") || lower.ends_with("_secret");
}

// Copies a JSON value with its secrets masked, recursing through objects and arrays; the input is
// left untouched. Numbers, booleans and null come back as they are.
json::Value sanitize(const json::Value& v) {
    if (v.is_object()) {
        json::Object out;
        // The key is tested before descending, so a sensitive key loses its whole value, even an
        // object or array. {"db":{"password":"x","port":1}} keeps port and masks only password.
        for (const auto& [k, e] : v.as_object()) out[k] = sensitive(k) ? json::Value(std::string(redact::kMask)) : sanitize(e);
        return out;
    }
    if (v.is_array()) {
        json::Array out;
        for (const auto& e : v.as_array()) out.push_back(sanitize(e));
        return out;
    }
    // A string under an ordinary key can still be a connection URL with a password in it, which
    // the key test cannot notice.
    if (v.is_string()) return redact::URLPasswords(v.as_string());
    return v;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    // The width of two keeps a leading zero (10 becomes "0a"), so n bytes always give 2n digits.
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fills the fields shared by nearly all entry kinds. Empty strings are fine here, since
// EncodeEntry leaves out an empty token hash or request id.
TraceEntry base(const std::string& session, const std::string& token, const std::string& request, std::string type) {
    TraceEntry e;
    e.session_id = session;
    e.token_hash = token;
    e.request_id = request;
    e.type = std::move(type);
    return e;
}

}  // namespace

json::Value SanitizeParams(const json::Value& params) { return sanitize(params); }

tellan::Result<void> Initialize(const std::string& path, bool metadata_only) {
    tellan::Result<void> result;
    // The lambda returns normally even when the open fails, so call_once counts it as done: a
    // failed open is reported to that caller and not tried again.
    std::call_once(g_init_once, [&] {
        // An empty path leaves g_tracer null, which keeps tracing off, and still uses up the
        // single run.
        if (path.empty()) return;
        // O_APPEND keeps the lines of earlier runs, and O_CLOEXEC closes the file in programs this
        // process executes. Mode 0600 applies only when the file is created; an existing file
        // keeps its permissions.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            result = tellan::fail("TRACE", fmt::format("failed to open trace file {}: open {}: {}", path, path,
                                                       std::strerror(errno)));
            return;
        }
        auto* t = new Tracer();
        t->fd = fd;
        t->metadata_only = metadata_only;
        // Stored last: from here on other threads may log through the object.
        g_tracer.store(t);
    });
    return result;
}

// Stays true after Close, because the pointer is never cleared; Log itself checks closed.
bool IsEnabled() { return g_tracer.load() != nullptr; }

void SetMetadataOnly(bool on) {
    auto* t = g_tracer.load();
    if (t == nullptr) return;
    // Under the same lock as Log, so an entry is written wholly in the old mode or wholly in the
    // new one.
    std::lock_guard lock(t->mu);
    t->metadata_only = on;
}

tellan::Result<void> Close() {
    auto* t = g_tracer.load();
    if (t == nullptr) return {};
    std::lock_guard lock(t->mu);
    if (t->closed) return tellan::fail("TRACE", "close: file already closed");
    // Set before the descriptor is closed, so a failing close is not repeated on a number the
    // system may already have given to another file.
    t->closed = true;
    if (::close(t->fd) != 0) return tellan::fail("TRACE", fmt::format("close: {}", std::strerror(errno)));
    return {};
}

// Builds the object in a fixed member order. Timestamp, session id and type are written even when
// empty; the rest only when set. For the optional fields "set" differs from "null" or zero: a
// parameters value of JSON null and a duration of 0 are both written.
std::string EncodeEntry(const TraceEntry& e, std::string_view timestamp) {
    jsontext::Out out(false);
    out.BeginObject();
    out.Member("timestamp", timestamp);
    out.Member("session_id", e.session_id);
    out.Member("type", e.type);
    if (!e.name.empty()) out.Member("name", e.name);
    if (e.parameters) out.MemberValue("parameters", *e.parameters);
    if (e.result) out.MemberValue("result", *e.result);
    if (!e.error.empty()) out.Member("error", e.error);
    if (e.duration_ms) {
        out.Key("duration_ms");
        out.Int(*e.duration_ms);
    }
    if (!e.token_hash.empty()) out.Member("token_hash", e.token_hash);
    if (!e.request_id.empty()) out.Member("request_id", e.request_id);
    if (!e.metadata.empty()) out.MemberValue("metadata", json::Value(e.metadata));
    out.EndObject();
    return out.Take();
}

// Every Log* function ends here. The entry is taken by value because metadata-only mode strips it
// in place before it is encoded.
void Log(TraceEntry entry) {
    auto* t = g_tracer.load();
    if (t == nullptr) return;
    // Taken before waiting for the lock, so it tells when the event was logged, not when its turn
    // to write came; lines of two threads may thus stand slightly out of time order.
    auto stamp = textfmt::UtcNanosStamp(std::chrono::system_clock::now());
    std::lock_guard lock(t->mu);
    if (t->metadata_only) {
        entry.parameters.reset();
        entry.result.reset();
        entry.metadata.clear();
        // Error text can quote statements or values, so only the fact that there was an error is
        // kept. The name, ids and duration stay as well.
        if (!entry.error.empty()) entry.error = "error (detail omitted in metadata-only trace mode)";
    }
    // Once closed, the descriptor's number may belong to another file, and a write would land
    // there.
    if (t->closed || t->failed) return;
    auto line = EncodeEntry(entry, stamp) + "\n";
    std::string_view rest = line;
    // write may take only part of the line; the loop sends the remainder from where it stopped.
    while (!rest.empty()) {
        auto n = ::write(t->fd, rest.data(), rest.size());
        if (n <= 0) {
            // Part of a line may already be in the file, so later entries are dropped rather than
            // appended to the fragment.
            t->failed = true;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LogSessionStart(const std::string& session_id) {
    // Log makes the same check; testing here avoids building an entry when tracing is off. The
    // other Log* functions do likewise.
    if (!IsEnabled()) return;
    TraceEntry e;
    e.session_id = session_id;
    e.type = "session_start";
    Log(std::move(e));
}

void LogSessionEnd(const std::string& session_id, const std::string& token_hash, const json::Object& metadata) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, "", "session_end");
    e.metadata = metadata;
    Log(std::move(e));
}

void LogConfigReload(const json::Object& metadata) {
    if (!IsEnabled()) return;
    auto e = base("", "", "", "config_reload");
    e.metadata = metadata;
    Log(std::move(e));
}

void LogToolCall(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                 const std::string& tool, const std::optional<json::Value>& arguments) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "tool_call");
    e.name = tool;
    e.parameters = arguments ? sanitize(*arguments) : json::Value();
    Log(std::move(e));
}

void LogToolResult(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                   const std::string& tool, const json::Value& result, const std::string& error,
                   std::int64_t duration_ns) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "tool_result");
    e.name = tool;
    // The answer of this tool is masked whole, whatever its shape, since sanitize finds secrets
    // only by key name or inside URLs.
    e.result = tool == "authenticate_user" ? json::Value(std::string(redact::kMask)) : sanitize(result);
    e.error = error;
    // Whole milliseconds, rounded down: 1999999 ns gives 1, and anything shorter than a
    // millisecond gives 0.
    e.duration_ms = duration_ns / 1000000;
    Log(std::move(e));
}

void LogResourceRead(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                     const std::string& uri) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "resource_read");
    e.name = uri;
    Log(std::move(e));
}

void LogResourceResult(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                       const std::string& uri, const json::Value& result, const std::string& error,
                       std::int64_t duration_ns) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "resource_result");
    e.name = uri;
    e.result = result;
    e.error = error;
    e.duration_ms = duration_ns / 1000000;
    Log(std::move(e));
}

void LogPromptCall(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                   const std::string& prompt, const json::Value& arguments) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "prompt_call");
    e.name = prompt;
    e.parameters = arguments;
    Log(std::move(e));
}

void LogPromptResult(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                     const std::string& prompt, const json::Value& result, const std::string& error,
                     std::int64_t duration_ns) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "prompt_result");
    e.name = prompt;
    e.result = result;
    e.error = error;
    e.duration_ms = duration_ns / 1000000;
    Log(std::move(e));
}

void LogDatabaseSwitch(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                       const std::string& database, const json::Object& metadata) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "database_switch");
    e.name = database;
    e.metadata = metadata;
    Log(std::move(e));
}

void LogError(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
              const std::string& name, const std::string& error) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "error");
    e.name = name;
    e.error = error;
    Log(std::move(e));
}

void LogHTTPRequest(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                    const std::string& method, const std::string& path, const std::optional<json::Value>& params) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "http_request");
    e.name = method + " " + path;
    // Unlike a tool call's missing arguments, missing params leave the member out instead of
    // writing null.
    if (params) e.parameters = sanitize(*params);
    Log(std::move(e));
}

void LogHTTPResponse(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                     const std::string& method, const std::string& path, int status,
                     const std::optional<json::Value>& result, std::int64_t duration_ns) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "http_response");
    e.name = method + " " + path;
    e.result = result;
    e.duration_ms = duration_ns / 1000000;
    e.metadata["status_code"] = json::Value::integer(status);
    Log(std::move(e));
}

void LogUserPrompt(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                   const json::Value& prompt) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "user_prompt");
    e.parameters = prompt;
    Log(std::move(e));
}

void LogLLMResponse(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                    const json::Value& response, std::int64_t duration_ns) {
    if (!IsEnabled()) return;
    auto e = base(session_id, token_hash, request_id, "llm_response");
    e.result = response;
    e.duration_ms = duration_ns / 1000000;
    Log(std::move(e));
}

std::string GenerateRequestID() {
    unsigned char bytes[16];
    // 16 random bytes give 32 hex digits. An error or a short count falls back to the clock in
    // hex, which is shorter and not random.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return fmt::format("{:x}", now_ns());
    return hex(bytes, sizeof bytes);
}

// Same scheme as GenerateRequestID with 8 bytes: "stdio-" and 16 hex digits, or the clock after
// the same prefix.
std::string GenerateSessionID() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return fmt::format("stdio-{:x}", now_ns());
    }
    return "stdio-" + hex(bytes, sizeof bytes);
}

}  // namespace movrel::tracing

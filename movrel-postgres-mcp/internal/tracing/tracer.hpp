// The trace file: one JSON object per line for sessions, tool calls, resource
// reads, prompt requests and database switches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace movrel::tracing {

namespace json = tellan::json;

struct TraceEntry {
    std::string session_id;
    std::string type;
    std::string name;
    std::optional<json::Value> parameters;
    std::optional<json::Value> result;
    std::string error;
    std::optional<std::int64_t> duration_ms;
    std::string token_hash;
    std::string request_id;
    json::Object metadata;
};

// Opens the trace file on the first call only; later calls do nothing.
tellan::Result<void> Initialize(const std::string& path, bool metadata_only);
bool IsEnabled();
void SetMetadataOnly(bool on);
tellan::Result<void> Close();
void Log(TraceEntry entry);

void LogSessionStart(const std::string& session_id);
void LogSessionEnd(const std::string& session_id, const std::string& token_hash, const json::Object& metadata);
void LogConfigReload(const json::Object& metadata);
// Arguments absent (no object given) are written as null.
void LogToolCall(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                 const std::string& tool, const std::optional<json::Value>& arguments);
void LogToolResult(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                   const std::string& tool, const json::Value& result, const std::string& error,
                   std::int64_t duration_ns);
void LogResourceRead(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                     const std::string& uri);
void LogResourceResult(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                       const std::string& uri, const json::Value& result, const std::string& error,
                       std::int64_t duration_ns);
void LogPromptCall(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                   const std::string& prompt, const json::Value& arguments);
void LogPromptResult(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                     const std::string& prompt, const json::Value& result, const std::string& error,
                     std::int64_t duration_ns);
void LogDatabaseSwitch(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                       const std::string& database, const json::Object& metadata);
void LogError(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
              const std::string& name, const std::string& error);

// One MCP message over HTTP: the request's params (masked like tool arguments)
// and the status answered. The entry's name is the method, a blank and the path.
void LogHTTPRequest(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                    const std::string& method, const std::string& path, const std::optional<json::Value>& params);
void LogHTTPResponse(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                     const std::string& method, const std::string& path, int status,
                     const std::optional<json::Value>& result, std::int64_t duration_ns);
// The language-model proxy's prompt and answer, written unchanged.
void LogUserPrompt(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                   const json::Value& prompt);
void LogLLMResponse(const std::string& session_id, const std::string& token_hash, const std::string& request_id,
                    const json::Value& response, std::int64_t duration_ns);

std::string GenerateRequestID();
std::string GenerateSessionID();

// Masks sensitive keys (and passwords inside connection URLs) at every depth.
json::Value SanitizeParams(const json::Value& params);

// The line written for an entry (without the line feed), for tests.
std::string EncodeEntry(const TraceEntry& entry, std::string_view timestamp);

}  // namespace movrel::tracing

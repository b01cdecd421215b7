// Custom tools of the definitions file: a fixed SQL statement with the call's
// arguments as numbered parameters, procedural code run as an anonymous block, or
// a temporary function created, called and dropped in one transaction.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "definitions/definitions.hpp"
#include "tools/registry.hpp"

namespace movrel::tools {

struct plFuncSQL {
    std::string createSQL, callSQL, dropSQL, argsJSON;
};

class CustomToolExecutor : public std::enable_shared_from_this<CustomToolExecutor> {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{30};

    bool isLanguageAllowed(const std::string& language) const;
    // The tool's handler keeps this executor and its own copy of the record.
    Tool CreateTool(const definitions::ToolDefinition& def) const;

    const database::ClientPtr& client() const { return client_; }

private:
    friend std::shared_ptr<CustomToolExecutor> NewCustomToolExecutor(database::ClientPtr,
                                                                     const std::vector<std::string>&);
    CustomToolExecutor() = default;

    tellan::Result<mcp::ToolResponse> call(const definitions::ToolDefinition& def, const json::Object& args) const;
    mcp::ToolResponse executeSQLTool(const definitions::ToolDefinition& def, const json::Object& args,
                                     database::Clock::time_point deadline) const;
    tellan::Result<mcp::ToolResponse> executePLDOTool(const definitions::ToolDefinition& def,
                                                      const json::Object& args,
                                                      database::Clock::time_point deadline) const;
    mcp::ToolResponse executePLFuncTool(const definitions::ToolDefinition& def, const json::Object& args,
                                        database::Clock::time_point deadline) const;
    bool writable() const;

    database::ClientPtr client_;
    std::set<std::string> languages_;
};

// The executor for a client (may be null) and the languages allowed on it ("*": all).
std::shared_ptr<CustomToolExecutor> NewCustomToolExecutor(database::ClientPtr client,
                                                          const std::vector<std::string>& allowedLanguages);

// Whether the tool may change the database, given whether its connection allows writes.
bool customToolMayWrite(bool allowWrites, const definitions::ToolDefinition& def);
json::Value convertPropertyToMCP(const definitions::ToolProperty& p);
// The highest $n placeholder of the statement, outside literals, quoted names and comments.
std::size_t findMaxParamPlaceholder(const std::string& sql);
// One text value (nullopt: NULL) per placeholder: the required arguments in their
// order, then the optional ones in ascending name order; a missing argument takes
// the property's default, else NULL.
std::vector<std::optional<std::string>> buildSQLParams(const definitions::ToolDefinition& def,
                                                       const json::Object& args, std::size_t count);
std::string wrapPLDOCode(const std::string& language, const std::string& code, const std::string& argsJSON,
                         const std::string& argsTag);
std::string wrapPLFuncCode(const std::string& language, const std::string& code);
// The statements of one pl-func call with the given 32-digit identifier.
tellan::Result<plFuncSQL> buildPLFuncSQL(const definitions::ToolDefinition& def, const json::Object& args,
                                         const std::string& id);
// Indented again with sorted keys when the text is JSON; unchanged otherwise.
std::string formatJSONResult(const std::string& text);
// 32 lower-case hexadecimal digits, new on every call.
std::string newQuoteID();
// The compact JSON of the caller's arguments, keys ascending.
std::string argumentsJSON(const json::Object& args);

}  // namespace movrel::tools

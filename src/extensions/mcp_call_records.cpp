/*
 * Keeps the record that ties an execution id to one set of arguments and one result. A tool call
 * passes through in two steps: mcp_call_begin reserves the id with an empty result, and
 * mcp_call_result_save fills it in once the tool has answered. Map results that come from the
 * window have no reservation and are stored in one step. The changes run inside a store
 * transaction, and both ways of saving a result end by bounding the total size of the results
 * kept.
 */
#include "extensions/mcp_call_records.hpp"

#include <algorithm>

#include "extensions/bulk_data/bulk_data.hpp"
#include "extensions/mcp_results.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::extensions {
namespace {

using records::McpCallRecord;

// Plain range comparisons do not depend on the locale, and the bytes of a multi-byte UTF-8
// character fall outside them, so such ids are refused.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool id_text(std::string_view id, std::size_t max, std::string_view extra) {
    if (id.empty() || id.size() > max) return false;
    return std::ranges::all_of(id, [&](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// The pointer leads into store.mcpCalls and is void after a push_back there; callers use it before
// changing the list.
McpCallRecord* record_of(ExtensionStore& store, std::string_view execution_id) {
    auto it = std::ranges::find(store.mcpCalls, execution_id, &McpCallRecord::executionId);
    return it == store.mcpCalls.end() ? nullptr : &*it;
}

}  // namespace

// Fingerprints are stored with the records, so a change to the keys or the text form would turn
// the replay of an existing record into MCP_EXECUTION_CONFLICT.
std::string mcp_call_fingerprint(const json::Value& arguments, const std::string& connector_id,
                                 const std::string& tool_name) {
    return sha256_hex(compact_json_text(
        json::object({{"arguments", arguments}, {"connectorId", connector_id}, {"toolName", tool_name}})));
}

bool valid_execution_id(std::string_view id) { return id_text(id, 160, "-:_"); }

// Owner and conversation are compared before the fingerprint, so a caller from another account or
// conversation hears "not found" whether or not the arguments match. A record that carries no
// owner or conversation is not held to that comparison. Success means that record.result is set,
// which callers rely on when they dereference it.
Result<void> mcp_call_record_check(const McpCallRecord& record, const std::optional<std::string>& owner,
                                   const std::optional<std::string>& conversation_id, const std::string& fingerprint) {
    if (record.owner && record.owner != owner) return fail("MCP_RESULT_NOT_FOUND", "未找到当前账号的 MCP 调用结果");
    if (record.conversationId && record.conversationId != conversation_id)
        return fail("MCP_RESULT_NOT_FOUND", "未找到当前会话的 MCP 调用结果");
    if (record.fingerprint != fingerprint) return fail("MCP_EXECUTION_CONFLICT", "MCP 调用编号对应的参数已改变");
    // The id was reserved but no answer was saved. The tool may have run, so the call is refused
    // instead of repeated.
    if (!record.result) return fail("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确，已停止自动重试");
    return {};
}

Result<ExtensionStore> mcp_call_begin(ExtensionState& state, const std::string& execution_id,
                                      const std::optional<std::string>& owner,
                                      const std::optional<std::string>& conversation_id,
                                      const std::string& fingerprint, std::optional<json::Value>& replay) {
    // Kept outside the transaction and handed to `replay` after it succeeded; on failure the
    // caller's `replay` stays as it was.
    std::optional<json::Value> found;
    auto stored = mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& store) -> Result<void> {
        const McpCallRecord* record = record_of(store, execution_id);
        if (!record) {
            // The empty result is the reservation: a second begin with this id finds the record
            // and gets MCP_RESULT_UNKNOWN until a result is saved.
            store.mcpCalls.push_back({execution_id, fingerprint, std::nullopt, owner, conversation_id});
            return {};
        }
        if (auto checked = mcp_call_record_check(*record, owner, conversation_id, fingerprint); !checked)
            return std::unexpected(checked.error());
        found = record->result;
        return {};
    });
    if (stored) replay = std::move(found);
    return stored;
}

// Works from the front of the list. With a limit of 100 and results of 60, 50 and 40 bytes the
// total is 150; the 18-byte truncated form brings it to 108, then to 76, and the third result
// stays whole.
void kept_results_bound(std::vector<McpCallRecord>& calls, std::size_t limit) {
    const json::Value truncated = json::object({{"truncated", true}});
    const std::size_t truncated_bytes = compact_json_text(truncated).size();
    std::vector<std::size_t> sizes(calls.size(), 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].result) total += sizes[i] = compact_json_text(*calls[i].result).size();
    // The newest record with a result keeps it whatever its size.
    std::size_t newest = calls.size();
    // If no record has a result, `newest` keeps the value calls.size(), which matches no index
    // below.
    for (std::size_t i = calls.size(); i-- > 0;)
        if (calls[i].result) {
            newest = i;
            break;
        }
    for (std::size_t i = 0; i < calls.size() && total > limit; ++i) {
        // A result no larger than the truncated form would gain nothing, and this also passes over
        // results truncated earlier.
        if (i == newest || !calls[i].result || sizes[i] <= truncated_bytes) continue;
        calls[i].result = truncated;
        total = total - sizes[i] + truncated_bytes;
    }
}

Result<ExtensionStore> mcp_call_result_save(ExtensionState& state, const std::string& execution_id,
                                            const json::Value& view, const json::Value& output) {
    return mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& store) -> Result<void> {
        auto it = std::ranges::find(store.mcpCalls, execution_id, &McpCallRecord::executionId);
        if (it == store.mcpCalls.end()) return fail("MCP_RESULT_UNKNOWN", "MCP 调用记录丢失，已停止自动重试");
        // When the view is the too-large marker, the marker is stored in place of the full output.
        it->result = view.is_object() && too_large_marker(view) ? view : output;
        // Records stand in the order their results were saved, so the bound truncates the
        // oldest saved result, not the one a call begun earlier has just saved.
        std::rotate(it, it + 1, store.mcpCalls.end());
        // Must come after the rotation, because the bound judges age by position in the list.
        kept_results_bound(store.mcpCalls);
        return {};
    });
}

// Saving the same result again succeeds without a change, while a different result or fingerprint
// is refused and the stored one stays. Unlike mcp_call_record_check, a record without an owner or
// conversation does not match here.
Result<ExtensionStore> embedded_mcp_result_save(ExtensionState& state, const std::string& execution_id,
                                                const std::string& owner, const std::string& conversation_id,
                                                const std::string& fingerprint, const json::Value& result) {
    return mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& store) -> Result<void> {
        const McpCallRecord* record = record_of(store, execution_id);
        if (!record) {
            store.mcpCalls.push_back({execution_id, fingerprint, result, owner, conversation_id});
            kept_results_bound(store.mcpCalls);
            return {};
        }
        if (record->owner != owner || record->conversationId != conversation_id)
            return fail("MCP_RESULT_NOT_FOUND", "未找到当前会话的地图结果");
        if (record->fingerprint != fingerprint || record->result != result)
            return fail("MCP_EXECUTION_CONFLICT", "原始地图结果已改变，未覆盖已保存的数据");
        return {};
    });
}

Result<json::Value> embedded_mcp_result_store(ExtensionState& state, const std::string& owner,
                                              const std::string& conversation_id, const std::string& connector_id,
                                              const std::string& tool_name, const json::Value& arguments,
                                              const std::string& execution_id, json::Value result) {
    // Map results are accepted for these two connectors alone. The conversation id may have 1 to
    // 80 characters and the tool name 1 to 120, as id_text refuses an empty text.
    const bool valid = (connector_id == "builtin-cesium-mcp" || connector_id == "builtin-openlayers-mcp") &&
                       id_text(conversation_id, 80, "-") && id_text(tool_name, 120, "_") &&
                       valid_execution_id(execution_id) && arguments.is_object();
    if (!valid) return fail("INVALID_MCP_EXECUTION", "地图数据保存参数无效");
    if (compact_json_text(result).size() > kResultLimitBytes)
        return fail("MCP_RESULT_TOO_LARGE", "地图数据超过本机结果保存上限");
    auto summary = bulk_data::bulk_data_summary(result, execution_id);
    // Without a summary the result goes back unchanged and nothing is stored. With one, the full
    // result is stored under the execution id and the caller gets the summary in its place.
    if (!summary) return result;
    auto saved = embedded_mcp_result_save(state, execution_id, owner, conversation_id,
                                          mcp_call_fingerprint(arguments, connector_id, tool_name), result);
    if (!saved) return std::unexpected(saved.error());
    return std::move(*summary);
}

}  // namespace tellan::extensions

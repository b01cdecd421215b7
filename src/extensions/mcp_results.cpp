/*
 * Turns MCP results into the form a caller receives, by two separate paths. The view path measures
 * the compact JSON text of a result and answers with a marker, a bulk-data summary, the value
 * itself or one page of that text. The reshaping path takes a tool's answer, picks its data,
 * strips local paths from it and names the source and output files relative to the workspace. The
 * functions keep no state, so a caller walks through pages by passing back the offset it was
 * given.
 */
#include "extensions/mcp_results.hpp"

#include <array>

#include "extensions/bulk_data/bulk_data.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::extensions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kGdalFailed = "GDAL 处理失败；请检查工作区文件、格式和参数";

// A missing member, the text "true" or the number 1 all count as false; the flag has to be a JSON
// boolean.
bool member_is_true(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member && member->is_bool() && member->as_bool();
}

// A leading "/" is an absolute path here; "file://" texts are local references too.
bool local_reference(const std::string& text) { return text.starts_with("file://") || text.starts_with('/'); }

}  // namespace

// Comparing components instead of characters keeps /a/bc out of /a/b. A path equal to the folder
// counts as within it.
bool path_within(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p) return false;
    return true;
}

std::string compact_json_text(const json::Value& value) { return json::to_text(value); }

bool too_large_marker(const json::Value& value) {
    const json::Value* error = value.find("error");
    return error && error->is_string() && error->as_string() == "MCP_RESULT_TOO_LARGE";
}
bool truncated_result(const json::Value& value) { return member_is_true(value, "truncated"); }

// The order of the checks matters: a truncated result is refused before it is measured, and an
// oversized one before it is summarised or paged. The two refusals are ordinary JSON objects with
// an "error" member, not failed Results, so callers have to look inside the value.
Result<json::Value> mcp_result_view(const json::Value& result, const std::string& execution_id, std::uint64_t offset) {
    if (truncated_result(result))
        return json::object({{"error", "MCP_LEGACY_RESULT_TRUNCATED"},
                             {"message", "旧版客户端只保存了截断内容，请发起一次新的查询"}});
    const std::string text = compact_json_text(result);
    if (text.size() > kResultLimitBytes)
        return json::object({{"bytes", text.size()}, {"error", "MCP_RESULT_TOO_LARGE"}, {"limitBytes", kResultLimitBytes}});
    // A summary answers for the whole result, so the offset is neither used nor range-checked when
    // there is one.
    if (auto summary = bulk_data::bulk_data_summary(result, execution_id)) return std::move(*summary);
    const std::size_t total = text::char_count(text);
    // An offset equal to the total is accepted and gives an empty page with complete set to true.
    if (offset > total) return fail("INVALID_MCP_RESULT_OFFSET", "MCP 结果读取位置超出范围");
    // A short result keeps its JSON structure only at offset 0; at a later offset it is paged as
    // text like a long one.
    if (offset == 0 && total <= kPageChars) return result;
    // Offsets count characters while substr counts bytes, so the byte length of the skipped prefix
    // gives the cut position and no multi-byte character is split.
    const std::string_view rest = std::string_view(text).substr(text::first_chars(text, offset).size());
    const std::string_view page = text::first_chars(rest, kPageChars);
    const std::size_t taken = text::char_count(page);
    // With 15000 characters, offset 7000 gives end 14000 as nextOffset; offset 14000 then takes
    // 1000, reaches the total and reports a null nextOffset.
    const std::size_t end = offset + taken;
    return json::object({{"complete", end == total},
                         {"content", std::string(page)},
                         {"executionId", execution_id},
                         {"nextOffset", end < total ? json::Value(end) : json::Value()},
                         {"offset", offset},
                         {"paged", true},
                         {"totalChars", total}});
}

// Works in place through nested arrays and objects. A matching string is replaced whole, so
// "/data/a.tif" leaves no part of its path behind.
void local_path_redact(json::Value& value) {
    switch (value.kind()) {
    case json::Kind::string:
        if (local_reference(value.as_string())) value = std::string(kLocalFile);
        break;
    case json::Kind::array:
        for (auto& item : value.as_array()) local_path_redact(item);
        break;
    case json::Kind::object: {
        auto& members = value.as_object();
        // These members go whatever they hold, so a relative "uri" such as "dem.tif" is dropped
        // too. Erasing first spares the recursion from visiting them.
        for (std::string_view key : {"uri", "path", "source_path", "output_path"})
            if (auto it = members.find(key); it != members.end()) members.erase(it);
        for (auto& [key, member] : members) local_path_redact(member);
        break;
    }
    default:
        break;
    }
}

// Canonicalising resolves links and ".." before the containment test, so "../x.tif" or a link
// leading outside gives nullopt. It also requires the file to exist. The workspace is compared as
// given and so must already be canonical.
std::optional<std::string> workspace_relative_path(const fs::path& workspace, const std::string& path) {
    fs::path given(path);
    fs::path joined = given.is_absolute() ? given : workspace / given;
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec || !path_within(workspace, canonical)) return std::nullopt;
    return text::replace_invalid_utf8(canonical.lexically_relative(workspace).generic_string());
}

json::Value mcp_tool_output(json::Value result, const std::string& tool_name, const json::Value& arguments,
                            const fs::path& workspace) {
    // The tool's own error text is discarded here in favour of the fixed message.
    if (member_is_true(result, "isError"))
        return json::object({{"content", json::array({json::object({{"text", std::string(kGdalFailed)}, {"type", "text"}})})},
                             {"isError", true}});
    // This default survives when there is no structuredContent and the first content item has no
    // text that parses as JSON. Later content items are not consulted.
    json::Value data = json::object({{"status", "completed"}});
    if (json::Value* structured = result.find("structuredContent")) {
        data = std::move(*structured);
    } else if (const json::Value* content = result.find("content");
               content && content->is_array() && !content->as_array().empty()) {
        const json::Value* first = content->as_array().front().find("text");
        if (first && first->is_string())
            if (auto parsed = json::from_text<json::Value>(first->as_string())) data = std::move(*parsed);
    }
    local_path_redact(data);
    // Gives null when the argument is absent, is not a string, or does not resolve to an existing
    // file in the workspace.
    auto relative = [&](std::string_view key) -> json::Value {
        const json::Value* member = arguments.find(key);
        if (!member || !member->is_string()) return {};
        auto found = workspace_relative_path(workspace, member->as_string());
        return found ? json::Value(*found) : json::Value();
    };
    json::Value payload = json::object(
        {{"data", std::move(data)}, {"output", relative("output")}, {"source", relative("uri")}, {"tool", tool_name}});
    // The text must be made before the payload is moved into structuredContent below; both then
    // carry the same data.
    std::string text = compact_json_text(payload);
    return json::object({{"content", json::array({json::object({{"text", std::move(text)}, {"type", "text"}})})},
                         {"isError", false},
                         {"structuredContent", std::move(payload)}});
}

}  // namespace tellan::extensions

/*
 * Finds coordinate data in a JSON result, puts a short summary in its place and writes the full
 * values to a file on request. The scan records a JSON pointer, point count and bounds per
 * geometry field; bulk_data_summary swaps those fields for references and shrinks the rest if it
 * is too large. bulk_result_export takes a pointer, follows it through the result and saves the
 * selected value. Scan, summary and selection must agree on how pointers are built, including
 * through JSON held in text members.
 */
#include "extensions/bulk_data/bulk_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::bulk_data {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotice =
    "完整坐标已保存在本机，摘要不是原始几何。用 mcp_result_export 导出原始 JSON 或选定字段，再用本机工具处理；"
    "不要分页读取或手工抄写坐标。范围沿用原始坐标单位，未推断或转换坐标系。";

// Running extent and count of points. The four limits mean nothing while count is 0, so callers
// test count before using json().
struct Bounds {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    std::uint64_t count = 0;
    void add(double x, double y) {
        // The first point sets all four limits; starting from the zeros would pull 0 into the
        // range, so (116, 39) alone would give a minimum of 0.
        if (count++ == 0) {
            min_x = max_x = x;
            min_y = max_y = y;
            return;
        }
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    json::Value json() const { return json::Array{min_x, min_y, max_x, max_y}; }
};

double number_of(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::unsigned_integer: return static_cast<double>(v.as_u64());
        case json::Kind::signed_integer: return static_cast<double>(v.as_i64());
        default: return v.as_f64();
    }
}

// Descends until it meets an array of two or more numbers and takes that as one position, with the
// first two as x and y. [[116.3,39.9],[116.4,40.0]] gives count 2 and bounds 116.3, 39.9, 116.4,
// 40.0; a flat [1,2,3,4] counts as one position.
void count_positions(const json::Value& value, Bounds& bounds) {
    if (!value.is_array()) return;
    const auto& items = value.as_array();
    if (items.size() >= 2 && std::ranges::all_of(items, [](const json::Value& v) { return v.is_number(); })) {
        const double x = number_of(items[0]), y = number_of(items[1]);
        if (std::isfinite(x) && std::isfinite(y)) bounds.add(x, y);
        return;
    }
    for (const auto& item : items) count_positions(item, bounds);
}

// Checks the form by hand first, because from_chars would also take inf or nan. So -.5 and 1e3
// pass, while 1e, a lone minus sign and trailing text fail.
bool read_decimal(std::string_view part, double& out) {
    if (part.empty()) return false;
    std::size_t i = 0;
    if (part[i] == '+' || part[i] == '-') ++i;
    auto digits = [&] {
        std::size_t start = i;
        while (i < part.size() && std::isdigit(static_cast<unsigned char>(part[i]))) ++i;
        return i - start;
    };
    std::size_t whole = digits(), fraction = 0;
    if (i < part.size() && part[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return false;
    if (i < part.size() && (part[i] == 'e' || part[i] == 'E')) {
        ++i;
        if (i < part.size() && (part[i] == '+' || part[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    if (i != part.size()) return false;
    // from_chars does not accept a leading plus, so it is cut off. A value such as 1e999 passes
    // the form check but comes back as out of range and is refused.
    std::string copy(part.front() == '+' ? part.substr(1) : part);
    auto [ptr, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), out);
    return ec == std::errc() && ptr == copy.data() + copy.size() && std::isfinite(out);
}

// Points of a coordinate text such as "116.39,39.91;116.40,39.92", or none.
std::optional<Bounds> coordinate_text(std::string_view text_value) {
    Bounds bounds;
    std::string piece;
    // Turns the collected piece into one point. An empty piece is skipped, so doubled or trailing
    // separators are accepted; one bad piece makes the whole text count as no coordinates.
    auto flush = [&]() -> bool {
        if (piece.empty()) return true;
        std::vector<std::string_view> parts;
        std::string_view rest = piece;
        for (;;) {
            auto comma = rest.find(',');
            parts.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Two or three numbers make a point; the third must be a number too but does not enter the
        // bounds.
        double values[3];
        if (parts.size() < 2 || parts.size() > 3) return false;
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (!read_decimal(parts[i], values[i])) return false;
        bounds.add(values[0], values[1]);
        piece.clear();
        return true;
    };
    std::size_t i = 0;
    while (i < text_value.size()) {
        // Unicode white space and ";" separate pieces.
        std::size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(text_value[i]);
        // The lead byte gives the length of a UTF-8 character, so a wide space such as U+3000 (E3
        // 80 80) is tested whole.
        if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::string_view ch = text_value.substr(i, len);
        if (ch == ";" || text::trim(ch).empty()) {
            if (!flush()) return std::nullopt;
        } else {
            piece.append(ch);
        }
        i += len;
    }
    if (!flush()) return std::nullopt;
    // Empty text ends here with a count of 0, not as nullopt, so the caller checks the count.
    return bounds;
}

// JSON pointer escaping, done character by character so that a new ~ is not escaped again: a/b~c
// becomes a~1b~0c. select undoes it.
std::string escape_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
    return out;
}

json::Value field(const std::string& pointer, std::string_view encoding, json::Value count, json::Value bounds) {
    return json::Object{{"jsonPointer", pointer}, {"encoding", encoding}, {"pointCount", std::move(count)},
                        {"bounds", std::move(bounds)}};
}

// Only a string under the key text is tried as JSON. The scan and the summary share this test, or
// a pointer recorded inside such text would not be matched again.
std::optional<json::Value> parsed_text(const json::Value& value, const std::string* member) {
    if (!member || *member != "text" || !value.is_string()) return std::nullopt;
    auto parsed = json::parse(value.as_string());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Copies the value, building pointers exactly as scan_geometry_fields does, and puts a
// localDataRef with count and bounds wherever a pointer matches a recorded field.
json::Value summary_with_data_refs(const json::Value& value, const std::string& pointer, const std::string* member,
                                   const std::vector<json::Value>& fields, const std::string& execution_id) {
    for (const auto& f : fields)
        if (f["jsonPointer"].as_string() == pointer)
            return json::Object{{"localDataRef", json::Object{{"executionId", execution_id}, {"jsonPointer", pointer}}},
                                {"pointCount", f["pointCount"]},
                                {"bounds", f["bounds"]},
                                {"encoding", f["encoding"]}};
    // The pointer is passed on unchanged, as the parsed document takes the place of its string.
    // The result is turned back into text, so the member stays a string.
    if (auto parsed = parsed_text(value, member))
        return json::to_text(summary_with_data_refs(*parsed, pointer, nullptr, fields, execution_id));
    if (value.is_array()) {
        json::Array out;
        for (std::size_t i = 0; i < value.as_array().size(); ++i)
            out.push_back(summary_with_data_refs(value.as_array()[i], pointer + "/" + std::to_string(i), nullptr, fields,
                                                 execution_id));
        return out;
    }
    if (value.is_object()) {
        json::Object out;
        for (const auto& [key, v] : value.as_object())
            out[key] = summary_with_data_refs(v, pointer + "/" + escape_token(key), &key, fields, execution_id);
        return out;
    }
    return value;
}

json::Value top_member(const json::Value& result, std::string_view key) {
    const json::Value* v = result.is_object() ? result.find(key) : nullptr;
    return v ? *v : json::Value();
}

std::unexpected<CommandError> pointer_error(std::string message) {
    return fail("MCP_RESULT_POINTER_INVALID", std::move(message));
}

// Walks one token per step. For /content/0/text/route it takes the member, the first element and
// the string, which it parses on reaching route. At most 63 tokens and 2048 bytes are accepted.
Result<json::Value> select(const json::Value& result, const std::string& pointer) {
    if (pointer.empty()) return result;
    if (pointer.size() > 2048 || pointer.front() != '/' || std::ranges::count(pointer, '/') > 63)
        return pointer_error("数据字段引用无效");
    json::Value current = result;
    std::size_t start = 1;
    for (;;) {
        auto end = pointer.find('/', start);
        std::string_view raw = std::string_view(pointer).substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token.push_back(raw[i]);
                continue;
            }
            // A ~ must be followed by 0 or 1. The second character is consumed together with it,
            // so ~01 gives ~1 and not a slash.
            if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return pointer_error("数据字段引用无效");
            token.push_back(raw[++i] == '0' ? '~' : '/');
        }
        if (current.is_string()) {
            auto parsed = json::parse(current.as_string());
            if (!parsed) return pointer_error("引用字段不是 JSON 对象");
            current = std::move(*parsed);
        }
        if (current.is_array()) {
            // An index is plain digits without leading zeros: 0 and 10 are accepted, 01 and -1 are
            // not.
            const bool digits = !token.empty() && std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; }) &&
                                (token == "0" || token.front() != '0');
            std::uint64_t index = 0;
            auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            if (!digits || ec != std::errc() || index >= current.as_array().size()) return pointer_error("未找到引用的数据字段");
            // Copied out first, since the element belongs to current and assigning over current
            // would destroy it midway.
            json::Value next = current.as_array()[index];
            current = std::move(next);
        } else if (current.is_object()) {
            const json::Value* next = current.find(token);
            if (!next) return pointer_error("未找到引用的数据字段");
            json::Value copy = *next;
            current = std::move(copy);
        } else {
            return pointer_error("未找到引用的数据字段");
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A string holding an array or object is returned decoded, so the export is JSON and not a
    // quoted string. Text such as 12 parses as well but stays a string.
    if (current.is_string())
        if (auto parsed = json::parse(current.as_string()); parsed && (parsed->is_array() || parsed->is_object()))
            return std::move(*parsed);
    return current;
}

// lstat looks at the entry itself, so a link is refused even when its goal is readable.
Result<void> check_export_path(const fs::path& path) {
    struct stat meta{};
    if (::lstat(path.c_str(), &meta) != 0) return fail("MCP_PATH_DENIED", "数据文件路径不可读");
    if (S_ISLNK(meta.st_mode)) return fail("MCP_PATH_DENIED", "数据导出不能经过链接路径");
    return {};
}

bool within_exactly(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

// Adds one entry per geometry field, in the order met. member is the key that led to the value and
// is null for the root, array elements and parsed text, so the name rules do not apply to those.
void scan_geometry_fields(const json::Value& value, const std::string& pointer, const std::string* member,
                          std::vector<json::Value>& fields) {
    if (member && (*member == "coordinates" || *member == "positions") && value.is_array()) {
        Bounds bounds;
        count_positions(value, bounds);
        // An array with no position in it goes on to the ordinary walk below, as it may hold
        // objects with geometry of their own.
        if (bounds.count > 0) {
            fields.push_back(field(pointer, "coordinateArray", bounds.count, bounds.json()));
            return;
        }
    }
    if (member && (*member == "path" || *member == "polyline" || *member == "geometry") && value.is_string()) {
        // One point is not taken as geometry: 116.39,39.91 alone falls through, and with
        // ;116.40,39.92 added it is recorded with a count of 2.
        if (auto points = coordinate_text(value.as_string()); points && points->count >= 2) {
            fields.push_back(field(pointer, "coordinateText", points->count, points->json()));
            return;
        }
        const std::string& s = value.as_string();
        // Encoded polylines use characters from 63 to 126, each a 6-bit value plus 63. Plain
        // letters fit that range too, hence the minimum of 512 bytes.
        if (*member != "path" && s.size() >= 512 &&
            std::ranges::all_of(s, [](char c) { return c >= 63 && c <= 126; })) {
            fields.push_back(field(pointer, "encodedPolyline", json::Value(), json::Value()));
            return;
        }
    }
    if (auto parsed = parsed_text(value, member)) {
        scan_geometry_fields(*parsed, pointer, nullptr, fields);
        return;
    }
    if (value.is_array())
        for (std::size_t i = 0; i < value.as_array().size(); ++i)
            scan_geometry_fields(value.as_array()[i], pointer + "/" + std::to_string(i), nullptr, fields);
    else if (value.is_object())
        for (const auto& [key, v] : value.as_object()) scan_geometry_fields(v, pointer + "/" + escape_token(key), &key, fields);
}

// Shrinks by shape: long strings become an excerpt, arrays their first 3 items with the full
// count, objects their first 20 members, and from depth 6 on objects only list key names. A string
// of 161 characters keeps 160 and reports totalChars 161.
json::Value compact_json_value(const json::Value& value, unsigned depth) {
    if (value.is_string() && text::char_count(value.as_string()) > 160)
        return json::Object{{"textExcerpt", std::string(text::first_chars(value.as_string(), 160))},
                            {"excerptOnly", true},
                            {"totalChars", static_cast<std::uint64_t>(text::char_count(value.as_string()))}};
    if (value.is_array()) {
        const auto& items = value.as_array();
        json::Array sample;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, items.size()); ++i) sample.push_back(compact_json_value(items[i], depth + 1));
        return json::Object{{"itemCount", static_cast<std::uint64_t>(items.size())},
                            {"sampleOnly", items.size() >= 4},
                            {"items", std::move(sample)}};
    }
    if (value.is_object()) {
        std::size_t n = 0;
        if (depth >= 6) {
            json::Array keys;
            for (const auto& [key, _] : value.as_object())
                if (n++ < 20) keys.emplace_back(key);
            return json::Object{{"keys", std::move(keys)}, {"metadataOnly", true}};
        }
        json::Object out;
        for (const auto& [key, v] : value.as_object())
            if (n++ < 20) out[key] = compact_json_value(v, depth + 1);
        return out;
    }
    return value;
}

// Gives nullopt when the fields hold fewer than 64 points together and none is an encoded
// polyline. Two fields of 30 and 40 points add up to 70 and are summarised.
std::optional<json::Value> bulk_data_summary(const json::Value& result, const std::string& execution_id) {
    std::vector<json::Value> fields;
    scan_geometry_fields(result, "", nullptr, fields);
    std::uint64_t points = 0;
    bool polyline = false;
    for (const auto& f : fields) {
        // An encoded polyline has a null count, so it adds nothing here and qualifies through the
        // flag instead.
        if (f["pointCount"].kind() == json::Kind::unsigned_integer) points += f["pointCount"].as_u64();
        polyline = polyline || f["encoding"].as_string() == "encodedPolyline";
    }
    if (fields.empty() || (points < 64 && !polyline)) return std::nullopt;
    // Size and hash describe the whole result as serialised. An export with an empty pointer
    // writes the same text, so its bytes and sha256 match these.
    const std::string whole = json::to_text(result);
    json::Value summary = summary_with_data_refs(result, "", nullptr, fields, execution_id);
    // Each step applies only if the one before is still too large: references alone, then
    // compacted, then just the status members.
    if (json::to_text(summary).size() > kSummaryBytes) summary = compact_json_value(summary, 0);
    if (json::to_text(summary).size() > kSummaryBytes)
        summary = json::Object{{"metadataOnly", true},
                               {"isError", top_member(result, "isError")},
                               {"error", top_member(result, "error")},
                               {"status", top_member(result, "status")},
                               {"code", top_member(result, "code")}};
    json::Array listed(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(std::min(fields.size(), kListedFields)));
    return json::Value(json::Object{{"bulkData", true},
                                    {"executionId", execution_id},
                                    {"bytes", static_cast<std::uint64_t>(whole.size())},
                                    {"sha256", sha256_hex(whole)},
                                    {"summary", std::move(summary)},
                                    {"geometryFieldCount", static_cast<std::uint64_t>(fields.size())},
                                    {"geometryFields", std::move(listed)},
                                    {"fieldsListedCompletely", fields.size() <= kListedFields},
                                    {"isError", top_member(result, "isError")},
                                    {"requiresLocalProcessing", true},
                                    {"exportTool", "mcp_result_export"},
                                    {"notice", kNotice}});
}

// The pointer is resolved before the disk is touched, so a bad one leaves no folder behind.
Result<json::Value> bulk_result_export(const json::Value& result, const std::string& execution_id,
                                       const std::string& json_pointer, const ExportTarget& target) {
    if (!target.full_access) return fail("MCP_APPROVAL_REQUIRED", "保存完整数据文件需要当前工作区完全访问权限");
    auto selected = select(result, json_pointer);
    if (!selected) return std::unexpected(selected.error());
    const std::string content = json::to_text(*selected);
    const std::string content_sha = sha256_hex(content);
    std::string request = target.owner;
    for (const std::string* part : {&target.conversation_id, &execution_id, &json_pointer}) {
        // The zero byte keeps the parts apart: without it, ab + c and a + bc would hash alike.
        request.push_back('\0');
        request += *part;
    }
    // Two 16-digit hash prefixes name the file, the request first and the content second, so the
    // same export finds its earlier file and changed content gets a new name.
    const std::string name = sha256_hex(request).substr(0, 16) + "-" + content_sha.substr(0, 16) + ".json";
    std::error_code ec;
    const fs::path workspace = fs::canonical(target.workspace, ec);
    if (ec) return fail("MCP_PATH_DENIED", "工作区不可读");
    const fs::path folder = workspace / kDataFolder;
    struct stat meta{};
    if (::lstat(folder.c_str(), &meta) != 0 && ::mkdir(folder.c_str(), 0700) != 0)
        return fail("MCP_RESULT_EXPORT_FAILED", "无法创建本机数据目录");
    if (auto checked = check_export_path(folder); !checked) return std::unexpected(checked.error());
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) return fail("MCP_PATH_DENIED", "数据目录不可读");
    // workspace is already canonical, so a difference here means that a link lies on the way to
    // the folder.
    if (!within_exactly(resolved, workspace / kDataFolder)) return fail("MCP_PATH_DENIED", "数据目录不属于当前工作区");
    const fs::path file = folder / name;
    auto answer = [&](bool reused) {
        return json::Value(json::Object{{"saved", true},
                                        {"executionId", execution_id},
                                        {"jsonPointer", json_pointer},
                                        {"relativePath", std::string(kDataFolder) + "/" + name},
                                        {"bytes", static_cast<std::uint64_t>(content.size())},
                                        {"sha256", content_sha},
                                        {"reused", reused},
                                        {"format", "json"},
                                        {"coordinatesUnchanged", true},
                                        {"sourceCrs", "unchanged; inspect source metadata before spatial processing"}});
    };
    if (::stat(file.c_str(), &meta) == 0) {
        if (auto checked = check_export_path(file); !checked) return std::unexpected(checked.error());
        auto existing = ::tellan::fs::read_file(file);
        if (!existing) return fail("MCP_RESULT_EXPORT_FAILED", "数据文件不可读");
        // The name carries part of the content hash, so other content under it points to a change
        // after saving; the file is left as it is.
        if (*existing != content) return fail("MCP_OUTPUT_EXISTS", "同名数据文件已改变，未覆盖");
        return answer(true);
    }
    // Written under a random name in the same folder, so that the rename stays within one file
    // system. O_EXCL refuses an existing entry and mode 0600 limits the file to its owner.
    const fs::path temporary = folder / (".tmp" + random_uuid_v4());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("MCP_RESULT_EXPORT_FAILED", "无法创建数据文件");
    // fsync comes before the rename, so the final name does not appear before the data has been
    // flushed.
    const bool written = ::tellan::fs::write_all(fd, content) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return fail("MCP_RESULT_EXPORT_FAILED", "无法保存完整数据");
    }
    // RENAME_NOREPLACE makes the call fail if the name has appeared since the stat above, where a
    // plain rename would overwrite it.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
        ::unlink(temporary.c_str());
        return fail("MCP_RESULT_EXPORT_FAILED", "无法保存数据文件，未覆盖已有文件");
    }
    return answer(false);
}

}  // namespace tellan::bulk_data

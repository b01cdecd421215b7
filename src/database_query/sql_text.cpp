/*
 * Turns a selection of field filters and an optional bounding box into one boolean SQL expression
 * for PostgreSQL with PostGIS. database_filter_sql is the entry point: it checks the limits,
 * matches each filter to a known attribute column, has filter_expression write the condition, and
 * joins the parts with AND. Field names and text values go through the quoting functions, while
 * the geometry column is inserted as given and must already be valid SQL. The first refusal ends
 * the work and is returned as an error.
 */
#include "database_query/sql_text.hpp"

#include <charconv>
#include <cmath>

#include "tellan/base/text.hpp"

namespace tellan::database_query {

namespace {

constexpr std::size_t kMaxFilters = 32;
constexpr std::size_t kMaxInValues = 200;
// Counted in bytes, so text at three UTF-8 bytes a character reaches the limit after 2,730
// characters.
constexpr std::size_t kMaxTextValueBytes = 8'192;

std::unexpected<CommandError> refuse(std::string message) { return fail("INPUT_FILTER_INVALID", std::move(message)); }

// Shortest digits that read back to the same double, never with an exponent.
std::string plain_decimal(double value) {
    // Large enough for any finite double in fixed form: the largest has 309 digits before the
    // point and the smallest needs fewer than 400 characters.
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, end);
}

Result<std::string> filter_expression(const Filter& filter, const std::string& quoted) {
    const std::string& op = filter.op;
    const json::Value& value = filter.value;
    auto comparison = [&](std::string_view sql_op) -> Result<std::string> {
        auto literal = filter_value_literal(value);
        if (!literal) return std::unexpected(literal.error());
        return quoted + " " + std::string(sql_op) + " " + *literal;
    };
    // In SQL a comparison with NULL is not true even for NULL, so a null value needs IS NULL. The
    // ordering operators have no such form and refuse null.
    if (op == "eq") return value.is_null() ? Result<std::string>(quoted + " IS NULL") : comparison("=");
    if (op == "ne") return value.is_null() ? Result<std::string>(quoted + " IS NOT NULL") : comparison("<>");
    if (op == "lt") return comparison("<");
    if (op == "gt") return comparison(">");
    if (op == "lte") return comparison("<=");
    if (op == "gte") return comparison(">=");
    if (op == "in") {
        // An empty list is refused because PostgreSQL does not accept IN ().
        if (!value.is_array() || value.as_array().empty() || value.as_array().size() > kMaxInValues)
            return refuse("in 条件需要 1 至 200 个属性值");
        std::string list;
        for (const auto& element : value.as_array()) {
            auto literal = filter_value_literal(element);
            if (!literal) return std::unexpected(literal.error());
            if (!list.empty()) list += ",";
            list += *literal;
        }
        return quoted + " IN (" + list + ")";
    }
    if (op == "isNull") return quoted + " IS NULL";
    if (op == "isNotNull") return quoted + " IS NOT NULL";
    if (op == "contains" || op == "startsWith") {
        if (!value.is_string()) return refuse("文本筛选需要文本值");
        auto literal = filter_value_literal(value);
        if (!literal) return std::unexpected(literal.error());
        // position() takes % and _ as plain characters, where LIKE would treat them as wildcards.
        // The cast lets text filters work on columns of other types.
        if (op == "contains") return "position(" + *literal + " in " + quoted + "::text)>0";
        // left() counts characters, not bytes: a prefix of two Chinese characters needs 2, though
        // it takes six bytes.
        return "left(" + quoted + "::text," + std::to_string(text::char_count(value.as_string())) + ")=" + *literal;
    }
    return refuse("不支持的筛选操作");
}

}  // namespace

std::string replace_char_with_text(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from)
            out += to;
        else
            out += c;
    }
    return out;
}

std::string quote_sql_identifier(std::string_view name) {
    return "\"" + replace_char_with_text(name, '"', "\"\"") + "\"";
}

// In an E'' string a backslash starts an escape, so backslashes are doubled as well as quotes:
// a'b\c becomes E'a''b\\c'.
std::string quote_sql_literal(std::string_view value) {
    return "E'" + replace_char_with_text(replace_char_with_text(value, '\\', "\\\\"), '\'', "''") + "'";
}

Result<std::uint64_t> selection_feature_limit(const Selection& selection) {
    std::uint64_t limit = selection.maxFeatures.value_or(kMaxFeatures);
    if (limit < 1 || limit > kMaxFeatures) return refuse("要素上限为 1 至 10,000");
    return limit;
}

// Null, arrays and objects are refused, as is text with a zero byte, which PostgreSQL cannot
// store.
Result<std::string> filter_value_literal(const json::Value& value) {
    if (value.is_bool()) return std::string(value.as_bool() ? "TRUE" : "FALSE");
    if (value.is_number()) return json::to_text(value);
    if (value.is_string() && value.as_string().size() <= kMaxTextValueBytes &&
        value.as_string().find('\0') == std::string::npos)
        return quote_sql_literal(value.as_string());
    return refuse("筛选值需要文本、数字或布尔值");
}

Result<std::string> database_filter_sql(const Selection& selection, const std::vector<ColumnRow>& columns,
                                        const std::optional<std::string>& geometry_column, std::uint32_t srid,
                                        bool geography) {
    // The limit is only checked here; it does not appear in the returned expression.
    if (selection.maxFeatures)
        if (auto limit = selection_feature_limit(selection); !limit) return std::unexpected(limit.error());
    if (selection.filters.size() > kMaxFilters) return refuse("筛选条件超过 32 个");
    std::vector<std::string> clauses;
    for (const auto& filter : selection.filters) {
        // Only names found among the non-spatial columns go on, so a filter cannot name an
        // arbitrary column.
        auto column = std::ranges::find_if(columns, [&](const ColumnRow& c) { return c.name == filter.field && !c.spatial; });
        if (column == columns.end()) return refuse("筛选字段不存在或不是属性字段：" + filter.field);
        auto expression = filter_expression(filter, quote_sql_identifier(filter.field));
        if (!expression) return std::unexpected(expression.error());
        clauses.push_back("(" + *expression + ")");
    }
    if (selection.bounds) {
        auto [west, south, east, north] = *selection.bounds;
        bool finite = std::isfinite(west) && std::isfinite(south) && std::isfinite(east) && std::isfinite(north);
        // West must be less than east, so a box across the 180° meridian, such as 170 to -170, is
        // refused.
        if (!finite || !(-180 <= west && west < east && east <= 180) || !(-90 <= south && south < north && north <= 90) ||
            srid == 0)
            return refuse("查询范围需要有效的 WGS84 边界框，图层必须声明坐标系");
        if (!geometry_column) return refuse("此表没有可筛选的空间列");
        // The box is converted to the layer's coordinate system, not the column to WGS84, so a
        // spatial index on the column stays usable.
        std::string envelope = "ST_Transform(ST_MakeEnvelope(" + plain_decimal(west) + "," + plain_decimal(south) + "," +
                               plain_decimal(east) + "," + plain_decimal(north) + ",4326)," + std::to_string(srid) + ")";
        clauses.push_back("ST_Intersects(" + *geometry_column + "," + envelope + (geography ? "::geography" : "") + ")");
    }
    // With no conditions the result is still a valid expression, so a caller can put it after
    // WHERE unchanged.
    if (clauses.empty()) return std::string("TRUE");
    std::string out;
    for (const auto& clause : clauses) {
        if (!out.empty()) out += " AND ";
        out += clause;
    }
    return out;
}

}  // namespace tellan::database_query

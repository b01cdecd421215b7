/*
 * Reads the table list, a layer preview or a clipping boundary from a PostgreSQL database through
 * a bundled MCP server, run as a child process over stdio. postgis_mcp_run calls run, which checks
 * the server's bytes, starts it with the connection in its environment, checks its name, version
 * and tools, and hands the session to postgis_layer_operation. The SQL reads go through
 * postgis_query, which has the database pack its answer into one base64 cell and unpacks it to
 * JSON. The session shares the client and the call counter between these steps. Errors travel as
 * CommandError and become an {error} object at the end.
 */
#include "postgis_mcp/postgis_mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "database_query/sql_text.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/text.hpp"

namespace tellan::postgis_mcp {

namespace fsys = std::filesystem;
using database_query::quote_sql_identifier;
using database_query::quote_sql_literal;

// open_verified_server compares this byte for byte with the postgres-mcp.yaml in the runtime
// folder, so a change here, even to the CRLF line ends, needs the same change in that file or runs
// are refused. Of the enabled tools this code calls only query_database.
const std::string_view kServerConfig =
    "# Application-owned stdio runtime. Connection secrets are child environment only.\r\n"
    "databases:\r\n"
    "  - name: default\r\n"
    "    allow_writes: false\r\n"
    "    allow_llm_switching: false\r\n"
    "    connect_timeout: 10s\r\n"
    "    pool_max_conns: 1\r\n"
    "    pool_min_conns: 0\r\n"
    "llm:\r\n"
    "  enabled: false\r\n"
    "knowledgebase:\r\n"
    "  enabled: false\r\n"
    "builtins:\r\n"
    "  tools:\r\n"
    "    query_database: true\r\n"
    "    get_schema_info: true\r\n"
    "    count_rows: true\r\n"
    "    execute_explain: false\r\n"
    "    generate_embedding: false\r\n"
    "    similarity_search: false\r\n"
    "    search_knowledgebase: false\r\n"
    "    llm_connection_selection: false\r\n";

namespace {

constexpr std::size_t kReplyBase64Max = 8'454'144;
constexpr std::string_view kReplyFormat = "数据库 MCP 返回的格式不符合内置版本约定";

std::unexpected<CommandError> refuse(std::string code, std::string message) {
    return fail(std::move(code), std::move(message));
}

// Gives empty text for a row that is no object, a missing member and a value that is no string, so
// callers can join and compare names without checks of their own.
std::string member_text(const json::Value& row, std::string_view key) {
    const json::Value* v = row.is_object() ? row.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
}

// The parser may deliver an integer as signed or unsigned, so both are accepted. Negative, missing
// and other values give 0, which callers treat as an unknown coordinate system.
std::uint64_t member_srid(const json::Value& row) {
    const json::Value* v = row.is_object() ? row.find("srid") : nullptr;
    if (v && v->kind() == json::Kind::unsigned_integer) return v->as_u64();
    if (v && v->kind() == json::Kind::signed_integer && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return 0;
}

json::Value member_or_null(const json::Value& row, std::string_view key) {
    const json::Value* v = row.is_object() ? row.find(key) : nullptr;
    return v ? *v : json::Value();
}

// The name built here, "schema.table", is what the caller sends back as op.layer, so it must be
// composed the same way as in the matching of postgis_layer_operation.
json::Value table_entry_from_row(const json::Value& row) {
    return json::object({{"name", member_text(row, "schema") + "." + member_text(row, "table_name")},
                         {"type", member_or_null(row, "type")}});
}

// The name has the column as a third part, "schema.table.column", and must agree with the matching
// too. An srid of 4326 gives "EPSG:4326", 0 gives null. The count stays null because listing does
// not count rows.
json::Value layer_entry_from_row(const json::Value& row) {
    std::uint64_t srid = member_srid(row);
    return json::object({{"name", member_text(row, "schema") + "." + member_text(row, "table_name") + "." +
                                      member_text(row, "geometry_column")},
                         {"geometryType", member_or_null(row, "type")},
                         {"crs", srid ? json::Value("EPSG:" + std::to_string(srid)) : json::Value()},
                         {"featureCount", json::Value()}});
}

// Cuts texts longer than 1,024 characters to 1,024 and an ellipsis.
void cut_long_texts(json::Value& records) {
    if (!records.is_array()) return;
    for (const auto& record : records.as_array()) {
        if (!record.is_object()) continue;
        // The value is changed in place through the const view; records itself is not const, so
        // the cast is allowed. Only direct members of a record are cut, not texts nested in arrays
        // or objects.
        for (auto& [key, value] : const_cast<json::Object&>(record.as_object())) {
            if (!value.is_string() || text::char_count(value.as_string()) <= 1024) continue;
            value = json::Value(std::string(text::first_chars(value.as_string(), 1024)) + "\xE2\x80\xA6");
        }
    }
}

// What the server said of a statement it refused. Its reply echoes the statement first, with
// the layer's names and the filter's values, and its error quotes them in double quotes: a
// value "tls-28000" says nothing of the connection's TLS or sign-in.
std::string server_error_of(std::string_view reply) {
    // The last occurrence is taken, because the echoed statement before it may contain the same
    // words. Without the marker the whole reply is used.
    auto at = reply.rfind("Error executing query: ");
    if (at == std::string_view::npos) return std::string(reply);
    std::string own;
    bool quoted = false;
    for (char c : reply.substr(at)) {
        // Text between double quotes is dropped along with the quotes: column "tls" does not exist
        // becomes column  does not exist. A doubled quote inside a name flips the state twice and
        // so changes nothing.
        if (c == '"') quoted = !quoted;
        else if (!quoted) own += c;
    }
    return own;
}

}  // namespace

std::optional<PostgisRuntime> shipped_postgis_runtime() {
    // Without a built-in digest there is nothing to check a server against, so no runtime is
    // offered.
    if (kServerSha256.empty()) return std::nullopt;
    std::error_code ec;
    // The folder is looked up beside the running executable through /proc, so the working
    // directory does not matter.
    auto exe = fsys::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return PostgisRuntime{exe.parent_path() / "movrel-runtime"};
}

namespace {

// Opens the server executable and checks the bytes read through that descriptor, which is
// then the one executed: a file swapped after the check never runs.
Result<int> open_verified_server(const PostgisRuntime& runtime) {
    std::error_code ec;
    if (!fsys::is_regular_file(runtime.folder / kServerExecutable, ec))
        return refuse("INPUT_RUNTIME_MISSING", "内置数据库运行环境缺失，请重新准备开发运行环境或修复应用");
    // O_CLOEXEC keeps the descriptor from being inherited by other programs started in the
    // meantime.
    int fd = ::open((runtime.folder / kServerExecutable).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse("INPUT_RUNTIME_MISSING", "内置数据库运行环境不可读");
    Sha256 hasher;
    char buffer[1 << 16];
    bool read_ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is repeated; otherwise a signal would look like a read
        // error. Zero means end of file and leaves the loop with read_ok still true.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_ok = false;
        if (n <= 0) break;
        hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (!read_ok) {
        ::close(fd);
        return refuse("INPUT_RUNTIME_MISSING", "内置数据库运行环境不可读");
    }
    auto config = fs::read_file(runtime.folder / "postgres-mcp.yaml");
    // The executable's digest and the configuration's exact text must both match; an unreadable
    // configuration counts as a mismatch.
    if (hasher.hex() != runtime.executable_sha256 || !config || *config != kServerConfig) {
        ::close(fd);
        return refuse("INPUT_RUNTIME_INVALID", "内置数据库运行环境校验失败，请重新准备运行环境");
    }
    // The open descriptor passes to the caller, who must close it. The failure paths after the
    // open have closed it themselves.
    return fd;
}

}  // namespace

// Does the same check as a run and lets the descriptor go. The result is not remembered: run
// checks again for the descriptor it executes.
Result<void> postgis_runtime_verify(const PostgisRuntime& runtime) {
    auto fd = open_verified_server(runtime);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

// Sorts an error text by the words found in it. The order decides: a text naming both a
// certificate and a failed password counts as a TLS failure. Everything unrecognised becomes the
// general read error.
CommandError postgis_failure_classify(std::string_view text) {
    std::string lower(text);
    // Lowers ASCII letters only, so the SQLSTATE 28P01 matches "28p01" and the bytes of UTF-8
    // characters stay as they are.
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    auto any = [&](std::initializer_list<std::string_view> words) {
        return std::ranges::any_of(words, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    };
    if (any({"certificate", "tls", "sslrootcert", "sslkey"}))
        return {"INPUT_TLS_FAILED", "数据库证书验证失败，请检查 CA、客户端证书与私钥、主机名称和 TLS 模式"};
    if (any({"28p01", "28000", "password authentication failed", "no password supplied", "failed sasl auth"}))
        return {"INPUT_AUTH_REQUIRED", "数据库需要有效的认证信息，请在本机输入密码。"};
    return {"INPUT_READ_FAILED", "数据库读取失败，请检查地址、网络、坐标系和账号权限。"};
}

// Expects a line starting "Results (", then the column name tellan_result on a line of its own,
// then the base64 text. Anything else is refused with one message, so a changed layout is not read
// as data.
Result<json::Value> postgis_query_reply_decode(std::string_view text) {
    auto bad = [] { return refuse("INPUT_READ_FAILED", std::string(kReplyFormat)); };
    // Searched from the end, because the reply echoes the statement first and that echo could
    // contain the same heading.
    auto heading = text.rfind("\nResults (");
    if (heading == std::string_view::npos) return bad();
    auto header_start = text.find('\n', heading + 1);
    if (header_start == std::string_view::npos) return bad();
    auto header_end = text.find('\n', header_start + 1);
    if (header_end == std::string_view::npos) return bad();
    if (text::trim(text.substr(header_start + 1, header_end - header_start - 1)) != "tellan_result") return bad();
    std::string_view rest = text.substr(header_end + 1);
    // The size is checked before trimming and decoding, so surrounding white space counts towards
    // the limit.
    if (rest.size() > kReplyBase64Max) return bad();
    std::string_view encoded = text::trim(rest);
    if (encoded.size() % 4 != 0) return bad();
    auto decoded = base64::decode(encoded);
    // Only the last group can carry stray bits: canonical when it encodes back to itself.
    std::size_t tail = decoded ? (decoded->size() % 3 ? decoded->size() % 3 : 3) : 0;
    // Example: "QQ==" is the byte "A" and encodes back to itself. "QR==" carries the same byte
    // with stray bits; if the decoder accepts it, it encodes back to "QQ==" and is refused. For
    // four decoded bytes the tail is 1, for six it is 3.
    if (!decoded || (!encoded.empty() && base64::encode(std::string_view(*decoded).substr(decoded->size() - tail)) !=
                                             encoded.substr(encoded.size() - 4)))
        return bad();
    // Empty text is not JSON, so a reply with an empty cell is refused here at the latest.
    auto value = json::parse(*decoded);
    if (!value) return bad();
    return std::move(*value);
}

// The statement must be a SELECT giving one column and at most one row, since it is placed in
// parentheses as a scalar subquery. Base64 keeps tabs, line breaks and quotes in the data from
// disturbing the server's text table. PostgreSQL breaks its base64 into lines, and the replace
// joins them again.
Result<json::Value> postgis_query(PostgisMcpSession& session, std::string_view statement) {
    std::string wrapped = "SELECT replace(encode(convert_to((" + std::string(statement) +
                          ")::text,'UTF8'),'base64'),chr(10),'') AS tellan_result";
    auto result = session.client->call_tool("query_database", json::object({{"query", wrapped}, {"limit", std::uint64_t{1}}}),
                                            std::chrono::seconds(25));
    if (!result) {
        if (result.error().kind == mcp::Failure::Kind::timeout)
            return refuse("INPUT_TIMEOUT", "数据库读取超时，请缩小范围或检查网络");
        return refuse("INPUT_READ_FAILED", "数据库 MCP 连接已中断");
    }
    // Counts the calls that got an answer, including those where the server reports an SQL error;
    // timeouts and lost connections return before this.
    ++session.tool_calls;
    if (!result->is_object()) return refuse("INPUT_READ_FAILED", "数据库 MCP 返回无效结果");
    std::string reply;
    // The text parts are joined by line breaks and other parts are skipped. A result without text
    // leaves the reply empty, which the decoder refuses.
    if (const json::Value* content = result->find("content"); content && content->is_array()) {
        bool first = true;
        for (const auto& item : content->as_array()) {
            const json::Value* t = item.is_object() ? item.find("text") : nullptr;
            if (!t || !t->is_string()) continue;
            if (!first) reply += '\n';
            reply += t->as_string();
            first = false;
        }
    }
    const json::Value* is_error = result->find("isError");
    // Checked before decoding, because an error reply has no result table. Only the server's own
    // words are classified, not the echoed statement.
    if (is_error && is_error->is_bool() && is_error->as_bool()) return std::unexpected(postgis_failure_classify(server_error_of(reply)));
    return postgis_query_reply_decode(reply);
}

// The number of calls is the one reached at this moment, so this belongs after the operation whose
// calls it should include.
json::Value postgis_runtime_descriptor(const PostgisMcpSession& session) {
    const json::Value& info = session.client->server_info();
    json::Array tools;
    for (const auto& t : session.tools) tools.emplace_back(t);
    return json::object({{"server", member_or_null(info, "name")},
                         {"version", member_or_null(info, "version")},
                         {"protocolVersion", session.client->protocol_version()},
                         {"transport", "stdio"},
                         {"tools", json::Value(std::move(tools))},
                         {"toolCalls", static_cast<std::uint64_t>(session.tool_calls)}});
}

// Has three outcomes: without op.layer the list of layers and tables, with op.inspect a preview of
// the chosen one, otherwise its boundary as GeoJSON. The lists are read afresh in each case, so a
// layer name is accepted only if this connection can currently see it.
Result<json::Value> postgis_layer_operation(PostgisMcpSession& session, const LayerOperation& op) {
    // Lists tables, partitioned tables, views and materialized views that the account may read.
    // Objects belonging to an extension, such as PostGIS's own spatial_ref_sys, are left out.
    auto tables_answer = postgis_query(
        session,
        "SELECT jsonb_build_object('postgis',EXISTS(SELECT 1 FROM pg_extension WHERE extname='postgis'),'tables',"
        "(SELECT coalesce(jsonb_agg(to_jsonb(t)),'[]'::jsonb) FROM (SELECT n.nspname AS schema,c.relname AS "
        "table_name,CASE WHEN c.relkind IN ('v','m') THEN 'VIEW' ELSE 'TABLE' END AS type FROM pg_class c JOIN "
        "pg_namespace n ON n.oid=c.relnamespace WHERE c.relkind IN ('r','p','v','m') AND n.nspname NOT IN "
        "('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND n.nspname NOT LIKE 'pg_temp_%' "
        "AND has_schema_privilege(n.oid,'USAGE') AND has_table_privilege(c.oid,'SELECT') AND NOT EXISTS(SELECT 1 "
        "FROM pg_depend d WHERE d.classid='pg_class'::regclass AND d.objid=c.oid AND "
        "d.refclassid='pg_extension'::regclass AND d.deptype='e') ORDER BY 1,2 LIMIT 201) t))");
    if (!tables_answer) return std::unexpected(tables_answer.error());
    const json::Value* table_rows = tables_answer->is_object() ? tables_answer->find("tables") : nullptr;
    if (!table_rows || !table_rows->is_array()) return refuse("INPUT_READ_FAILED", "无法读取数据库表目录");
    // The query asks for 201 rows to learn whether there are more than 200. The list is refused
    // instead of being cut short without notice.
    if (table_rows->as_array().size() >= 201)
        return refuse("INPUT_TOO_LARGE", "数据库可见表超过 200 个，请使用较小数据库或限制账号可见表。");
    const json::Value* postgis = tables_answer->find("postgis");
    bool has_postgis = postgis && postgis->is_bool() && postgis->as_bool();
    json::Array layer_rows;
    // The two catalogue views queried here come with PostGIS; in a database without it the query
    // would fail, so the layer list stays empty.
    if (has_postgis) {
        // The union brings both catalogue views to the same column names, and storage_type records
        // which one a row came from. The cast to geometry further down depends on it.
        auto layers = postgis_query(
            session,
            "SELECT coalesce(jsonb_agg(to_jsonb(g)),'[]'::jsonb) FROM (SELECT g.f_table_schema AS schema, "
            "g.f_table_name AS table_name, g.geometry_column, g.type, g.srid,g.storage_type FROM (SELECT "
            "f_table_schema,f_table_name,f_geometry_column AS geometry_column,type,srid,'geometry' AS storage_type "
            "FROM geometry_columns UNION ALL SELECT f_table_schema,f_table_name,f_geography_column AS "
            "geometry_column,type,srid,'geography' AS storage_type FROM geography_columns) g JOIN pg_namespace n ON "
            "n.nspname=g.f_table_schema JOIN pg_class c ON c.relnamespace=n.oid AND c.relname=g.f_table_name WHERE "
            "has_schema_privilege(n.oid,'USAGE') AND has_table_privilege(c.oid,'SELECT') ORDER BY 1,2,3 LIMIT 201) g");
        if (!layers) return std::unexpected(layers.error());
        if (!layers->is_array()) return refuse("INPUT_READ_FAILED", "无法读取数据库空间图层列表");
        if (layers->as_array().size() >= 201)
            return refuse("INPUT_TOO_LARGE", "数据库空间图层超过 200 个，请使用更小的数据库或限制该账号可见表。");
        layer_rows = layers->as_array();
    }
    json::Array layer_entries, table_entries;
    for (const auto& row : layer_rows) layer_entries.push_back(layer_entry_from_row(row));
    for (const auto& row : table_rows->as_array()) table_entries.push_back(table_entry_from_row(row));
    if (!op.layer)
        return json::object({{"layers", json::Value(std::move(layer_entries))},
                             {"tables", json::Value(std::move(table_entries))},
                             {"databaseType", has_postgis ? "PostGIS" : "PostgreSQL"},
                             {"selectionRequired", true},
                             {"readOnly", true}});

    // Names may contain dots, so two paths can read the same: table "b.c" in schema "a", and
    // column "c" of table "b" in schema "a", are both "a.b.c". All matches are collected to notice
    // this. The pointers lead into layer_rows and tables_answer, which must stay unchanged until
    // the end.
    std::vector<const json::Value*> candidates;
    for (const auto& row : layer_rows)
        if (member_text(row, "schema") + "." + member_text(row, "table_name") + "." + member_text(row, "geometry_column") == *op.layer)
            candidates.push_back(&row);
    for (const auto& row : table_rows->as_array())
        if (member_text(row, "schema") + "." + member_text(row, "table_name") == *op.layer) candidates.push_back(&row);
    if (candidates.size() >= 2)
        return refuse("INPUT_LAYER_AMBIGUOUS", "数据库存在同名路径，请为表创建不含歧义名称的视图。");
    if (candidates.empty()) return refuse("INPUT_LAYER_NOT_FOUND", "请选择本连接返回的表或空间图层。");
    const json::Value& row = *candidates.front();
    // The names come from the matched row, not from splitting op.layer, which would go wrong at a
    // dot inside a name.
    std::string schema = member_text(row, "schema"), table = member_text(row, "table_name");
    std::string qualified = quote_sql_identifier(schema) + "." + quote_sql_identifier(table);
    std::optional<std::string> geometry_column;
    // Only rows of the layer list have this member. A row of the table list leaves the column
    // unset, which a preview accepts and the boundary refuses.
    if (const json::Value* g = row.find("geometry_column"); g && g->is_string()) geometry_column = quote_sql_identifier(g->as_string());
    json::Value storage = member_or_null(row, "storage_type");
    bool geography = storage.is_string() && storage.as_string() == "geography";
    std::optional<std::string> geometry_expression;
    // A geography column is cast, as in "geom"::geometry, because functions used below such as
    // GeometryType and ST_IsValid take geometry.
    if (geometry_column) geometry_expression = *geometry_column + (geography ? "::geometry" : "");
    std::uint64_t srid = member_srid(row);
    json::Value source_crs = srid ? json::Value("EPSG:" + std::to_string(srid)) : json::Value();

    // Positive attribute numbers leave out system columns, and dropped columns stay in the
    // catalogue until filtered. As with the tables, one row more than the permitted 100 is asked
    // for.
    auto columns = postgis_query(
        session,
        "SELECT coalesce(jsonb_agg(to_jsonb(f)),'[]'::jsonb) FROM (SELECT a.attname AS name,format_type(a.atttypid,"
        "a.atttypmod) AS type,t.typname IN ('geometry','geography') AS spatial FROM pg_attribute a JOIN pg_class c ON "
        "c.oid=a.attrelid JOIN pg_namespace n ON n.oid=c.relnamespace JOIN pg_type t ON t.oid=a.atttypid WHERE "
        "n.nspname=" + quote_sql_literal(schema) + " AND c.relname=" + quote_sql_literal(table) +
            " AND a.attnum>0 AND NOT a.attisdropped ORDER BY a.attnum LIMIT 101) f");
    if (!columns) return std::unexpected(columns.error());
    if (!columns->is_array()) return refuse("INPUT_READ_FAILED", "无法读取图层字段");
    if (columns->as_array().size() >= 101) return refuse("INPUT_TOO_LARGE", "图层字段超过 100 个，请提供较小的数据库视图。");
    std::vector<database_query::ColumnRow> column_rows;
    for (const auto& c : columns->as_array()) {
        const json::Value* spatial = c.is_object() ? c.find("spatial") : nullptr;
        column_rows.push_back({member_text(c, "name"), member_text(c, "type"), spatial && spatial->is_bool() && spatial->as_bool()});
    }
    // The srid is capped before it is narrowed to 32 bits. A plain cast would wrap 4294971622
    // around to 4326, a different and valid code.
    auto where = database_query::database_filter_sql(op.selection, column_rows, geometry_column,
                                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(srid, UINT32_MAX)),
                                                     geography);
    if (!where) return std::unexpected(where.error());
    auto limit = database_query::selection_feature_limit(op.selection);
    if (!limit) return std::unexpected(limit.error());
    // Reading one row past the limit is enough to tell that it is exceeded: with a limit of 100
    // the query stops at 101 instead of counting a large table to its end.
    std::string over = std::to_string(*limit + 1);
    bool filtered = !op.selection.filters.empty() || op.selection.bounds.has_value();

    if (op.inspect) {
        // A request for 0 samples gives 1, and one for 50 gives 10.
        std::uint32_t sample = std::clamp<std::uint32_t>(op.sampleLimit, 1, 10);
        // The names of the spatial columns, as literals, are subtracted from each sample record so
        // that it carries no geometries. With no such column the array is empty, and the ::text[]
        // cast gives it the type PostgreSQL needs.
        std::string spatial;
        for (const auto& c : column_rows)
            if (c.spatial) spatial += (spatial.empty() ? "" : ",") + quote_sql_literal(c.name);
        auto count = postgis_query(session, "SELECT to_jsonb(count(*)) FROM (SELECT 1 FROM " + qualified + " WHERE " +
                                                *where + " LIMIT " + over + ") sampled");
        if (!count) return std::unexpected(count.error());
        std::uint64_t n = count->kind() == json::Kind::unsigned_integer ? count->as_u64() : 0;
        // The size is measured inside the database, so samples above 65,536 bytes come back as a
        // small marker instead of the records.
        auto samples = postgis_query(
            session, "WITH sampled AS (SELECT to_jsonb(t)-ARRAY[" + spatial + "]::text[] AS record FROM " + qualified +
                         " t WHERE " + *where + " LIMIT " + std::to_string(sample) +
                         "), encoded AS (SELECT coalesce(jsonb_agg(record),'[]'::jsonb) AS records FROM sampled) SELECT "
                         "CASE WHEN octet_length(records::text)>65536 THEN jsonb_build_object('tooLarge',true) ELSE "
                         "records END FROM encoded");
        if (!samples) return std::unexpected(samples.error());
        if (const json::Value* big = samples->is_object() ? samples->find("tooLarge") : nullptr; big && big->is_bool() && big->as_bool())
            return refuse("INPUT_TOO_LARGE", "样例记录过大，请减少预览数量或使用字段较少的视图。");
        cut_long_texts(*samples);
        // With a limit of 100, 40 rows give featureCount 40 and a null lower bound; 101 give a
        // null featureCount and a lower bound of 101, since the true number is not known.
        return json::object({{"selectedLayer", *op.layer},
                             {"sourceCrs", source_crs},
                             {"geometryType", member_or_null(row, "type")},
                             {"columns", *columns},
                             {"featureCount", n <= *limit ? json::Value(n) : json::Value()},
                             {"featureCountLowerBound", n > *limit ? json::Value(n) : json::Value()},
                             {"sampleRecords", std::move(*samples)},
                             {"sampleLimit", static_cast<std::uint64_t>(sample)},
                             {"readOnly", true},
                             {"storageType", storage},
                             {"filtered", filtered}});
    }

    if (!geometry_expression)
        return refuse("INPUT_NOT_POLYGON", "该表没有选定的面几何列，请先选择本连接返回的空间图层。");
    // The later ST_Transform needs to know the source system, and an SRID of 0 names none.
    if (srid == 0) return refuse("INPUT_CRS_REQUIRED", "数据库几何 SRID 为 0，请先为数据设置正确的坐标系。");
    const std::string& g = *geometry_expression;
    // Gathers count, emptiness, type and validity in one pass over the rows that the boundary
    // query will read. Rows with a null geometry are left out in both queries, so that their
    // counts can be compared.
    auto check = postgis_query(
        session, "SELECT jsonb_build_object('count',count(*),'empty',coalesce(bool_or(ST_IsEmpty(g)),false),'polygon',"
                 "coalesce(bool_and(GeometryType(g) IN ('POLYGON','MULTIPOLYGON')),true),'valid',coalesce(bool_and("
                 "ST_IsValid(g)),true)) FROM (SELECT " + g + " AS g FROM " + qualified + " WHERE " + g +
                     " IS NOT NULL AND " + *where + " LIMIT " + over + ") sampled");
    if (!check) return std::unexpected(check.error());
    // A missing or non-boolean member gives no value, which is neither true nor false. Tests
    // written as != true therefore also refuse an answer that lacks the member.
    auto flag = [&](const json::Value& v, std::string_view key) {
        const json::Value* m = v.is_object() ? v.find(key) : nullptr;
        return m && m->is_bool() ? std::optional<bool>(m->as_bool()) : std::nullopt;
    };
    const json::Value* count = check->is_object() ? check->find("count") : nullptr;
    std::uint64_t n = count && count->kind() == json::Kind::unsigned_integer ? count->as_u64() : 0;
    // Must come before the flags are tested: over zero rows the coalesce calls report polygon and
    // valid as true.
    if (n == 0) return refuse("INPUT_EMPTY", "选中的图层没有几何数据。");
    if (n > *limit) return refuse("INPUT_TOO_LARGE", "要素超过当前 " + std::to_string(*limit) + " 个上限，请筛选较小范围");
    if (flag(*check, "polygon") != true || flag(*check, "empty") == true)
        return refuse("INPUT_NOT_POLYGON", "裁剪范围需要 Polygon / MultiPolygon；点和线不能直接作为裁剪边界。");
    if (flag(*check, "valid") != true)
        return refuse("INPUT_INVALID_GEOMETRY", "存在无效面几何，请修复后导入，原数据未被修改。");
    // Transforms to EPSG:4326, the longitude and latitude that GeoJSON uses, and tests validity
    // again, because a valid shape can become invalid through the transformation. The size is
    // measured in the database, so an oversized collection is replaced by a marker.
    auto boundary = postgis_query(
        session,
        "WITH sampled AS (SELECT ST_Transform(" + g + ",4326) AS g FROM " + qualified + " WHERE " + g +
            " IS NOT NULL AND " + *where + " LIMIT " + over +
            "), encoded AS (SELECT json_build_object('type','FeatureCollection','features',json_agg(json_build_object("
            "'type','Feature','properties',json_build_object(),'geometry',ST_AsGeoJSON(g,15)::json))) AS geojson, "
            "bool_and(ST_IsValid(g)) AS valid, count(*) AS rows FROM sampled) SELECT CASE WHEN rows>" +
            std::to_string(*limit) +
            " THEN json_build_object('tooLarge',true) WHEN NOT valid THEN json_build_object('invalid',true) WHEN "
            "octet_length(geojson::text)>8388608 THEN json_build_object('tooLarge',true) ELSE geojson END FROM encoded");
    if (!boundary) return std::unexpected(boundary.error());
    if (flag(*boundary, "tooLarge") == true)
        return refuse("INPUT_TOO_LARGE", "图层超过 10,000 个要素或转换后边界超过 8 MiB，请使用较小的图层或视图。");
    if (flag(*boundary, "invalid") == true)
        return refuse("INPUT_INVALID_GEOMETRY", "坐标转换后存在无效面几何，请检查源坐标系。");
    const json::Value* features = boundary->is_object() ? boundary->find("features") : nullptr;
    // The check and this read are separate statements, so the table may change in between. If 12
    // features were checked and 11 arrive, the answer is refused, as it would not be the set that
    // was checked.
    if (!features || !features->is_array() || features->as_array().size() != n)
        return refuse("INPUT_PAGED_RESULT", "读取期间要素数量变化，请重新读取");
    // Built member by member: an initializer list would copy the whole collection.
    json::Object answer;
    answer.emplace("layers", json::Value(std::move(layer_entries)));
    answer.emplace("selectedLayer", *op.layer);
    answer.emplace("sourceCrs", std::move(source_crs));
    answer.emplace("geojson", std::move(*boundary));
    answer.emplace("readOnly", true);
    answer.emplace("storageType", std::move(storage));
    answer.emplace("filtered", filtered);
    return json::Value(std::move(answer));
}

namespace {

std::string env_text(const json::Value& connection, std::string_view key) { return member_text(connection, key); }

// Carries one operation through a server process of its own: check the executable, obtain the
// certificate files, start, handshake, compare the version, find the tool, read, close. A failed
// step returns its error and skips the rest.
Result<json::Value> run(platform::CredentialStore& credentials, const PostgisRuntime& runtime,
                        const json::Value& connection, const LayerOperation& operation) {
    auto verified = open_verified_server(runtime);
    if (!verified) return std::unexpected(verified.error());
    // Keeps the verified descriptor open past the start of the child, which executes it, and
    // closes it on each way out.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } server_fd{*verified};
    auto lease = database_tls::database_tls_lease_files(credentials, connection);
    if (!lease) return std::unexpected(lease.error());

    process::Launch command;
    // The path in argv is only the name shown to the program; the file to execute is set by
    // exec_fd.
    command.argv = {(runtime.folder / kServerExecutable).string(), "-config", (runtime.folder / "postgres-mcp.yaml").string()};
    command.directory = runtime.folder;
    command.exec_fd = server_fd.fd;
    command.keep_env = {"TMPDIR"};
    // The connection goes into the environment instead of argv, because other local users can
    // normally read a process's arguments.
    command.env = {{"MOVREL_DB_HOST", env_text(connection, "host")},
                   {"MOVREL_DB_NAME", env_text(connection, "database")},
                   {"MOVREL_DB_USER", env_text(connection, "user")},
                   {"MOVREL_DB_PASSWORD", env_text(connection, "password")},
                   {"MOVREL_DB_SSLMODE", env_text(connection, "sslMode")}};
    if (const json::Value* ca = connection.find("sslRootCertPath"); ca && ca->is_string())
        command.env.emplace_back("MOVREL_DB_SSLROOTCERT", ca->as_string());
    // libpq reads ~/.postgresql/postgresql.crt, .key and root.crt by itself: without a lease
    // the client pair points at files that do not exist, as the password file does.
    fsys::path none = runtime.folder / "no-implicit-credentials";
    // A lease holds the client certificate and key as files, and the server is given their paths.
    // Without one the connection uses no client pair.
    if (*lease) {
        command.env.emplace_back("MOVREL_DB_SSLCERT", (*lease)->certificate_path().string());
        command.env.emplace_back("MOVREL_DB_SSLKEY", (*lease)->key_path().string());
    } else {
        command.env.emplace_back("PGSSLCERT", none.string());
        command.env.emplace_back("PGSSLKEY", none.string());
    }
    // PostgreSQL's standard port, used when the connection names none or gives something other
    // than an unsigned number.
    std::string port = "5432";
    if (const json::Value* p = connection.find("port"); p && p->kind() == json::Kind::unsigned_integer)
        port = std::to_string(p->as_u64());
    command.env.emplace_back("MOVREL_DB_PORT", port);
    command.env.emplace_back("MOVREL_DB_ALLOW_WRITES", "false");
    command.env.emplace_back("PGPASSFILE", none.string());
    // The missing file is set only when the connection names no root certificate of its own, so a
    // chosen one is not overridden.
    if (!connection.is_object() || !connection.find("sslRootCertPath")) command.env.emplace_back("PGSSLROOTCERT", none.string());
    command.in = process::Stream::Pipe;
    command.out = process::Stream::Pipe;
    command.die_with_owner = true;
    int pipe_fds[2];
    // Both ends are close-on-exec, so the child gets only what it is given as its error stream.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return refuse("INPUT_RUNTIME_MISSING", "无法启动内置 PostgreSQL MCP");
    command.err_fd = pipe_fds[1];
    // The parent's write end is closed right after this, whether or not the start succeeded: while
    // it stayed open, the reader of the error text would not see the end of the stream.
    auto child = process::Child::start(command);
    ::close(pipe_fds[1]);
    // Overwrites this copy of the values, the password among them, once the start has been
    // attempted and they are no longer needed here.
    for (auto& [key, value] : command.env) std::fill(value.begin(), value.end(), '\0');
    if (!child) {
        ::close(pipe_fds[0]);
        return refuse("INPUT_RUNTIME_MISSING", "无法启动内置 PostgreSQL MCP");
    }
    PostgisMcpSession session;
    // The lease moves into the session so that the certificate files last as long as the session
    // that uses them.
    if (*lease) session.lease.emplace(std::move(**lease));
    session.stderr_text = std::make_unique<sql_mcp::ChildStderr>(pipe_fds[0]);
    mcp::ClientOptions options;
    options.startup_timeout = runtime.handshake_limit;
    // A stuck child is given a short while after its input closes, then its group is killed.
    auto client = mcp::Client::connect(mcp::stdio_transport(std::move(*child), std::chrono::seconds(2)), options);
    if (!client) {
        if (client.error().kind == mcp::Failure::Kind::timeout)
            return refuse("INPUT_TIMEOUT", "数据库连接超时，请检查地址与网络");
        // A server that exits during the handshake gives its reason only on the error stream, so
        // that text is awaited for up to a second and classified.
        return std::unexpected(postgis_failure_classify(session.stderr_text->text_within(std::chrono::seconds(1))));
    }
    session.client = std::move(*client);
    const json::Value& info = session.client->server_info();
    if (!info.is_object()) return refuse("INPUT_RUNTIME_INVALID", "数据库 MCP 缺少服务版本信息");
    // postgis_query_reply_decode relies on the text layout of this particular server version, so
    // another name or version is refused before a query is sent.
    if (member_text(info, "name") != kServerName || member_text(info, "version") != kServerVersion)
        return refuse("INPUT_RUNTIME_INVALID", "数据库 MCP 版本与内置版本不一致");
    auto tools = session.client->list_tools(std::chrono::seconds(10));
    if (!tools) {
        if (tools.error().kind == mcp::Failure::Kind::timeout) return refuse("INPUT_TIMEOUT", "数据库 MCP 工具发现超时");
        return refuse("INPUT_READ_FAILED", "数据库 MCP 无法列出工具");
    }
    for (const auto& t : *tools) session.tools.push_back(member_text(t, "name"));
    if (std::ranges::find(session.tools, "query_database") == session.tools.end())
        return refuse("INPUT_RUNTIME_INVALID", "数据库 MCP 缺少查询工具");
    auto result = postgis_layer_operation(session, operation);
    // Taken after the operation and before the client closes, so toolCalls is final. A boundary
    // from a PostGIS database makes five calls: tables, layers, columns, check and boundary.
    json::Value descriptor = postgis_runtime_descriptor(session);
    session.client->close();
    if (!result) return std::unexpected(result.error());
    // Adds the member in place, since copying the object would also copy a GeoJSON collection that
    // may be megabytes long.
    if (result->is_object()) const_cast<json::Object&>(result->as_object())["mcp"] = std::move(descriptor);
    return result;
}

}  // namespace

// Failures come back as a value with the single member "error", so the caller has to look for that
// member before using the answer.
json::Value postgis_mcp_run(platform::CredentialStore& credentials, const PostgisRuntime& runtime,
                            const json::Value& connection, const LayerOperation& operation) {
    auto result = run(credentials, runtime, connection, operation);
    if (!result) return json::object({{"error", json::to_value(result.error())}});
    return std::move(*result);
}

}  // namespace tellan::postgis_mcp

// Schema metadata: one catalogue query per load, fresh for a time to live, and
// concurrent reloads of one connection joined into one query.
#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "database/client.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::database {
namespace {

// Bounds the catalogue query when the configuration gives no usable connect_timeout, the setting
// that LoadMetadataFor reuses for this purpose.
constexpr auto kDefaultMetadataTimeout = std::chrono::seconds(30);
constexpr auto kDefaultMetadataTtl = std::chrono::minutes(5);

// Gives one row per table and column, with the table's fields repeated on each row.
// LoadMetadataFor reads the cells by position, so the order of the final select list must match
// its indexes 0 to 17. The left joins keep a relation without columns as a single row with a null
// column_name. DISTINCT and GROUP BY in the key and index parts leave at most one match per
// column; without them a column in two indexes would come back twice. The foreign key part unnests
// conkey and confkey together, so each column of a composite key is paired with its own
// counterpart.
constexpr const char* kMetadataQuery = R"SQL(
WITH tables AS (
    SELECT n.nspname AS schema_name, c.relname AS table_name, c.oid AS table_oid,
           CASE c.relkind WHEN 'r' THEN 'TABLE' WHEN 'p' THEN 'PARTITIONED TABLE'
                          WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' END AS table_type,
           obj_description(c.oid, 'pg_class') AS table_description,
           c.relkind = 'p' AS is_partitioned,
           EXISTS (SELECT 1 FROM pg_inherits inh WHERE inh.inhrelid = c.oid) AS is_partition
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind IN ('r', 'p', 'v', 'm')
      AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
), columns AS (
    SELECT t.schema_name, t.table_name, a.attname AS column_name,
           pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type,
           CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END AS is_nullable,
           col_description(t.table_oid, a.attnum) AS column_description,
           ty.typname AS type_name, a.atttypmod AS type_modifier,
           a.attidentity::text AS identity_type
    FROM tables t
    JOIN pg_attribute a ON a.attrelid = t.table_oid
    JOIN pg_type ty ON ty.oid = a.atttypid
    WHERE a.attnum > 0 AND NOT a.attisdropped
), primary_keys AS (
    SELECT DISTINCT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name
    FROM pg_constraint con
    JOIN pg_class c ON c.oid = con.conrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(con.conkey)
    WHERE con.contype = 'p'
), unique_keys AS (
    SELECT DISTINCT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name
    FROM pg_constraint con
    JOIN pg_class c ON c.oid = con.conrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(con.conkey)
    WHERE con.contype = 'u'
), foreign_keys AS (
    SELECT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name,
           array_agg(DISTINCT rn.nspname || '.' || rc.relname || '.' || ra.attname
                     ORDER BY rn.nspname || '.' || rc.relname || '.' || ra.attname) AS refs
    FROM pg_constraint con
    JOIN pg_class c ON c.oid = con.conrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(attnum, refattnum, ord)
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum
    JOIN pg_class rc ON rc.oid = con.confrelid
    JOIN pg_namespace rn ON rn.oid = rc.relnamespace
    JOIN pg_attribute ra ON ra.attrelid = rc.oid AND ra.attnum = k.refattnum
    WHERE con.contype = 'f'
    GROUP BY n.nspname, c.relname, a.attname
), indexed AS (
    SELECT DISTINCT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name
    FROM pg_index i
    JOIN pg_class c ON c.oid = i.indrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(i.indkey)
    WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
), defaults AS (
    SELECT n.nspname AS schema_name, c.relname AS table_name, a.attname AS column_name,
           pg_get_expr(d.adbin, d.adrelid) AS default_value
    FROM pg_attrdef d
    JOIN pg_class c ON c.oid = d.adrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum
    WHERE NOT a.attisdropped AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
)
SELECT tc.schema_name, tc.table_name, tc.table_type, COALESCE(tc.table_description, '') AS table_description,
       tc.is_partitioned, tc.is_partition,
       ci.column_name, ci.data_type, ci.is_nullable, COALESCE(ci.column_description, '') AS column_description,
       ci.type_name, ci.type_modifier,
       pk.column_name IS NOT NULL AS is_primary_key,
       uk.column_name IS NOT NULL AS is_unique,
       COALESCE(fk.refs, ARRAY[]::text[]) AS fk_references,
       ix.column_name IS NOT NULL AS is_indexed,
       COALESCE(ci.identity_type, '') AS identity_type,
       COALESCE(df.default_value, '') AS default_value
FROM tables tc
LEFT JOIN columns ci ON ci.schema_name = tc.schema_name AND ci.table_name = tc.table_name
LEFT JOIN primary_keys pk ON pk.schema_name = ci.schema_name AND pk.table_name = ci.table_name AND pk.column_name = ci.column_name
LEFT JOIN unique_keys uk ON uk.schema_name = ci.schema_name AND uk.table_name = ci.table_name AND uk.column_name = ci.column_name
LEFT JOIN foreign_keys fk ON fk.schema_name = ci.schema_name AND fk.table_name = ci.table_name AND fk.column_name = ci.column_name
LEFT JOIN indexed ix ON ix.schema_name = ci.schema_name AND ix.table_name = ci.table_name AND ix.column_name = ci.column_name
LEFT JOIN defaults df ON df.schema_name = ci.schema_name AND df.table_name = ci.table_name AND df.column_name = ci.column_name
ORDER BY tc.schema_name, tc.table_name, ci.column_name
)SQL";

// A one-dimensional text array in the server's output form.
std::vector<std::string> parse_text_array(std::string_view s) {
    // Walks the text between the outer braces one item at a time; input without those braces gives
    // an empty list. A quoted item may hold commas, and a backslash makes the next character
    // literal: {"a,b",c} gives a,b and c, and {"x\"y"} gives x"y. Nested arrays are not handled.
    std::vector<std::string> out;
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return out;
    s = s.substr(1, s.size() - 2);
    std::size_t i = 0;
    while (i < s.size()) {
        std::string item;
        if (s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                item += s[i++];
            }
            // Steps over the closing quote, so that the check below finds the comma that separates
            // this item from the next.
            ++i;
        } else {
            while (i < s.size() && s[i] != ',') item += s[i++];
        }
        out.push_back(std::move(item));
        if (i < s.size() && s[i] == ',') ++i;
    }
    return out;
}

// Takes the field as a member pointer so that one helper serves both the timeout and the time to
// live. A missing configuration or text that does not parse falls back to dflt, while a parsed
// zero or negative duration is passed on as it is, which IsMetadataLoadedFor relies on.
std::chrono::nanoseconds duration_or(const std::optional<config::NamedDatabaseConfig>& cfg,
                                      std::string config::NamedDatabaseConfig::*field, std::chrono::nanoseconds dflt) {
    if (!cfg || (*cfg).*field == "") return dflt;
    auto d = textfmt::ParseDuration((*cfg).*field);
    return d.ok() ? std::chrono::nanoseconds(d.nanos) : dflt;
}

}  // namespace

// Runs the query and parses its rows without holding mu_, then publishes the finished map in one
// step. A failure returns before that step, so metadata loaded earlier stays in place with its old
// load time. It does not join concurrent calls itself; EnsureMetadataFor does that.
tellan::Result<void> Client::LoadMetadataFor(const std::string& conn_str) {
    auto start = Clock::now();
    // Counts every call, including those that fail or name an unknown connection.
    ++metadata_load_attempts_;
    std::shared_ptr<ConnectionInfo> info;
    std::optional<config::NamedDatabaseConfig> cfg;
    {
        // The lock covers only the lookup and the configuration copy. The shared pointer keeps the
        // ConnectionInfo alive during the slow query even if the map drops its entry meanwhile.
        std::shared_lock lock(mu_);
        if (auto it = connections_.find(conn_str); it != connections_.end()) info = it->second;
        cfg = db_config_;
    }
    if (!info) return tellan::fail("DATABASE", "connection not found: " + SanitizeConnStr(conn_str));
    auto timeout = duration_or(cfg, &config::NamedDatabaseConfig::connect_timeout, kDefaultMetadataTimeout);
    // Fixed before a connection is acquired, so time spent in Acquire is taken from the time left
    // for the query.
    auto deadline = Clock::now() + timeout;

    auto lease = info->pool->Acquire();
    // A failed Acquire is turned into a failed query result, so the branch below logs and reports
    // both kinds of failure.
    tellan::Result<QueryResult> result = lease ? (*lease)->Query(kMetadataQuery, deadline)
                                               : tellan::Result<QueryResult>(std::unexpected(lease.error()));
    if (!result) {
        auto d = textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        DBLog(1, fmt::format("[INFO] Metadata load failed: connection={}, duration={}, error={}",
                             SanitizeConnStr(conn_str), d, result.error().message));
        return tellan::fail("DATABASE", "failed to query metadata: " + result.error().message);
    }
    static const RE2 dims("\\((\\d+)\\)");
    Metadata tables;
    std::map<std::string, std::vector<ColumnInfo>> columns;
    std::set<std::string> schemas;
    std::size_t column_count = 0;
    for (const auto& row : result->rows) {
        auto text = [&](std::size_t i) { return row[i].text; };
        auto flag = [&](std::size_t i) { return row[i].text == "t"; };
        std::string key = text(0) + "." + text(1);
        schemas.insert(text(0));
        // Rows of one table share this key, so only the first of them fills in the table's own
        // fields; later rows just add columns.
        auto [it, inserted] = tables.try_emplace(key);
        if (inserted) {
            it->second.SchemaName = text(0);
            it->second.TableName = text(1);
            it->second.TableType = text(2);
            it->second.Description = text(3);
            it->second.IsPartitioned = flag(4);
            it->second.IsPartition = flag(5);
            // Creates an empty list, so a table without columns also goes through the loop that
            // attaches the column lists.
            columns[key];
        }
        // A null name is the left join's row for a table that has no columns; the table itself is
        // already recorded above.
        if (row[6].kind == tsv::Cell::Kind::null || row[6].text.empty()) continue;
        ColumnInfo col;
        col.ColumnName = text(6);
        col.DataType = text(7);
        col.IsNullable = text(8);
        col.Description = text(9);
        col.IsPrimaryKey = flag(12);
        col.IsUnique = flag(13);
        col.ForeignKeyRefs = parse_text_array(text(14));
        col.IsIndexed = flag(15);
        col.IsIdentity = text(16);
        col.DefaultValue = text(17);
        if (row[10].kind != tsv::Cell::Kind::null && (text(10) == "vector" || text(10) == "halfvec")) {
            col.IsVectorColumn = true;
            col.VectorType = text(10);
            int n = 0;
            // The size is read from the formatted type: vector(768) gives 768, while a plain
            // vector has no parentheses to match and keeps VectorDimensions at 0.
            if (RE2::PartialMatch(col.DataType, dims, &n)) col.VectorDimensions = n;
        }
        columns[key].push_back(std::move(col));
        ++column_count;
    }
    for (auto& [key, cols] : columns) {
        // The lists become shared and const here, so the map copies handed out by GetMetadataFor
        // share them instead of duplicating every column.
        tables[key].Columns = std::make_shared<const std::vector<ColumnInfo>>(std::move(cols));
    }
    // Taken now because the map is moved from below, before the log lines need its size.
    auto table_count = tables.size();
    {
        // Map, flag and load time change under one exclusive lock, so readers never see new tables
        // with an old timestamp.
        std::unique_lock lock(mu_);
        info->metadata = std::move(tables);
        info->MetadataLoaded = true;
        info->MetadataLoadedAt = std::chrono::system_clock::now();
    }
    auto d = textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    DBLog(1, fmt::format("[INFO] Metadata loaded: connection={}, table_count={}, duration={}", SanitizeConnStr(conn_str),
                         table_count, d));
    DBLog(2, fmt::format("[DEBUG] Metadata details: connection={}, schema_count={}, table_count={}, column_count={}",
                         SanitizeConnStr(conn_str), schemas.size(), table_count, column_count));
    return {};
}

// Returns a snapshot that later reloads do not alter. It neither loads nor checks age: expired
// metadata is still returned, and an unknown or not yet loaded connection gives an empty map.
Metadata Client::GetMetadataFor(const std::string& conn_str) const {
    std::shared_lock lock(mu_);
    auto it = connections_.find(conn_str);
    return it == connections_.end() ? Metadata{} : it->second->metadata;
}

// True only while the last successful load is within its time to live. With the default of 5
// minutes, a load at 12:00:00 still counts at 12:05:00 and not after it.
bool Client::IsMetadataLoadedFor(const std::string& conn_str) const {
    std::shared_lock lock(mu_);
    auto it = connections_.find(conn_str);
    if (it == connections_.end() || !it->second->MetadataLoaded) return false;
    auto ttl = duration_or(db_config_, &config::NamedDatabaseConfig::metadata_ttl, kDefaultMetadataTtl);
    // A time to live of zero or less turns caching off: the metadata never counts as loaded, so
    // each EnsureMetadataFor call loads it or joins a load in progress.
    if (ttl <= std::chrono::nanoseconds::zero()) return false;
    return std::chrono::system_clock::now() - it->second->MetadataLoadedAt <= ttl;
}

// The first caller to find no reload slot for the connection becomes the leader and runs the
// query; callers that find the slot wait and get the leader's result, error included. Different
// connections have separate slots and do not wait for each other.
tellan::Result<void> Client::EnsureMetadataFor(const std::string& conn_str) {
    if (IsMetadataLoadedFor(conn_str)) return {};
    std::shared_ptr<Reload> reload;
    bool leader = false;
    {
        std::unique_lock lock(mu_);
        auto& slot = metadata_reloads_[conn_str];
        if (!slot) {
            slot = std::make_shared<Reload>();
            leader = true;
        }
        reload = slot;
    }
    if (leader) {
        tellan::Result<void> r;
        // Checked again because another leader may have finished between the first check and the
        // taking of this slot; the query would then be repeated for nothing.
        if (!IsMetadataLoadedFor(conn_str)) r = LoadMetadataFor(conn_str);
        {
            std::unique_lock lock(mu_);
            // The slot is removed before the result is published and whatever the outcome, so
            // after a failure the next caller starts a new attempt instead of receiving the old
            // error. The pointer comparison ensures that a leader removes only its own slot.
            if (auto it = metadata_reloads_.find(conn_str); it != metadata_reloads_.end() && it->second == reload) {
                metadata_reloads_.erase(it);
            }
        }
        // Taken after mu_ has been released, so the two locks are never held together here.
        std::lock_guard lk(reload->mu);
        reload->err = r;
        reload->done = true;
        reload->cv.notify_all();
        return r;
    }
    std::unique_lock lk(reload->mu);
    // The predicate covers a leader that finished before this wait began, when the notification
    // has already gone by. The local shared pointer keeps the Reload alive although its slot has
    // left the map.
    reload->cv.wait(lk, [&] { return reload->done; });
    return reload->err;
}

}  // namespace movrel::database

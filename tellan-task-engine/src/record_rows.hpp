// Reading JSON bodies out of ledger rows and running writes, with storage failures mapped
// to STORAGE_ERROR.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace tellan::task_engine::rows {

template <class T>
Result<T> read_body(const std::string& body) {
    auto record = json::from_text<T>(body);
    if (!record) return std::unexpected(storage_error_from_json(record.error()));
    return std::move(*record);
}

// Binds `args` as ?1, ?2, ... on a cached statement.
template <class... Args>
Result<sqlite::Statement> bound(Ledger& ledger, std::string_view sql, const Args&... args) {
    auto stmt = ledger.db.cached(sql);
    if (!stmt) return std::unexpected(storage_error_from_sqlite(stmt.error()));
    int index = 0;
    (detail::bind_one(*stmt, ++index, args), ...);
    return std::move(*stmt);
}

// Steps to the end, reading column 0 of every row with `read`; the first failure ends it.
template <class Read>
auto collect(sqlite::Statement& stmt, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const std::string&>::value_type>> {
    std::vector<typename std::invoke_result_t<Read, const std::string&>::value_type> out;
    while (true) {
        auto row = stmt.step();
        if (!row) return std::unexpected(storage_error_from_sqlite(row.error()));
        if (!*row) return out;
        auto item = read(stmt.column_text(0));
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
}

// Every row's column 0 decoded as a T.
template <class T, class... Args>
Result<std::vector<T>> query_bodies(Ledger& ledger, std::string_view sql, const Args&... args) {
    auto stmt = bound(ledger, sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    return collect(*stmt, [](const std::string& body) { return read_body<T>(body); });
}

// Every row's column 0 as text.
template <class... Args>
Result<std::vector<std::string>> query_texts(Ledger& ledger, std::string_view sql, const Args&... args) {
    auto stmt = bound(ledger, sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    return collect(*stmt, [](const std::string& text) { return Result<std::string>(text); });
}

// Column 0 of the first row decoded as a T; none without a row.
template <class T, class... Args>
Result<std::optional<T>> query_body(Ledger& ledger, std::string_view sql, const Args&... args) {
    auto body = ledger_query_one(ledger, sql, [](sqlite::Statement& s) { return s.column_text(0); }, args...);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::nullopt;
    auto record = read_body<T>(**body);
    if (!record) return std::unexpected(record.error());
    return std::optional(std::move(*record));
}

// Runs a write; the number of rows it changed.
template <class... Args>
Result<int> write(Ledger& ledger, std::string_view sql, const Args&... args) {
    auto stmt = bound(ledger, sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->run(); !r) return std::unexpected(storage_error_from_sqlite(r.error()));
    return sqlite3_changes(ledger.db.handle());
}

// The value of a single-row EXISTS query.
template <class... Args>
Result<bool> exists(Ledger& ledger, std::string_view sql, const Args&... args) {
    auto r = ledger_query_one(ledger, sql, [](sqlite::Statement& s) { return s.column_int64(0) != 0; }, args...);
    if (!r) return std::unexpected(r.error());
    return r->value_or(false);
}

}  // namespace tellan::task_engine::rows

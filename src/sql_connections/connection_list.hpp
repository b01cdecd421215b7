// The list file of a connection store folder, shared by the SQL, data-input and online-input
// stores: `connections.json` (a compact JSON array, at most 4 MiB) read without a lock, and
// changed under an exclusive flock of `connections.lock`, written to a fresh temporary file
// and renamed over the list; and the removals of their credentials left pending.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::sql_connections {

inline constexpr std::size_t kConnectionListMaxBytes = 4'194'304;

namespace detail {

// The list text, or an empty optional when the file does not exist.
Result<std::optional<std::string>> read_list_text(const std::filesystem::path& folder);
// Writes the text through a temporary file and a rename.
Result<void> replace_list_text(const std::filesystem::path& folder, const std::string& text);

// Holds the exclusive lock of `connections.lock` on a close-on-exec descriptor.
class ListLock {
public:
    explicit ListLock(const std::filesystem::path& folder);
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace detail

template <class Record>
Result<std::vector<Record>> connection_list_load(const std::filesystem::path& folder) {
    auto text = detail::read_list_text(folder);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::vector<Record>{};
    auto list = json::from_text<std::vector<Record>>(**text);
    if (!list) return fail("INPUT_STORAGE_FAILED", "连接配置无效");
    return std::move(*list);
}

// Runs `change(list)` under the lock; it answers Result<R>, and a refusal writes nothing.
template <class Record, class Change>
auto connection_list_update(const std::filesystem::path& folder, Change change)
    -> decltype(change(std::declval<std::vector<Record>&>())) {
    detail::ListLock lock(folder);
    if (!lock.held()) return fail("INPUT_STORAGE_FAILED", "连接配置暂时不可写");
    auto list = connection_list_load<Record>(folder);
    if (!list) return std::unexpected(list.error());
    auto result = change(*list);
    if (!result) return result;
    std::string text = json::to_text(*list);
    if (text.size() > kConnectionListMaxBytes) return fail("INPUT_STORAGE_FAILED", "连接配置过大");
    if (auto written = detail::replace_list_text(folder, text); !written) return std::unexpected(written.error());
    return result;
}

// Deletes, under the list's lock, the credentials of `ids` and those left pending in
// `pending_file` (a JSON list of ids); those `remove` cannot delete stay pending there.
// Answers the ids still pending.
std::vector<std::string> connection_credentials_remove(const std::filesystem::path& folder,
                                                       std::string_view pending_file,
                                                       const std::vector<std::string>& ids,
                                                       const std::function<bool(const std::string&)>& remove);

}  // namespace tellan::sql_connections

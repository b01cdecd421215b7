/*
 * Splits each online connection into a record in the account's folder and a secret in the
 * credential store, and keeps the two in step. Saving writes the secret before the record, and
 * removal drops the record before the secret, so a failure between the steps does not leave a
 * listed connection without its secret. A hash of the record serves as its revision, which lets a
 * task notice that its source has changed. Opening a client checks that revision and joins both
 * halves again.
 */
#include "online_inputs/saved_connections.hpp"

#include <algorithm>

#include "sql_connections/connection_list.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/text.hpp"

namespace tellan::online_inputs {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kPendingFile = "credentials-pending-removal.json";

// The folder's last path component is the owner key, so the same id under two owners names two
// entries. A missing store and an entry that cannot be opened both give nullopt, and callers
// cannot tell them apart.
std::optional<platform::CredentialEntry> credential_entry(const ConnectionStore& store, const fsys::path& folder,
                                                          std::string_view id) {
    if (!store.credentials) return std::nullopt;
    auto entry = platform::CredentialEntry::open(*store.credentials, std::string(kOnlineCredentialService),
                                                 folder.filename().string() + ":" + std::string(id));
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

// Deletes the credential; a deletion that fails other than for a missing entry is kept and
// tried again by the next save or removal, so no secret outlives its record for good.
void delete_credential(const ConnectionStore& store, const fsys::path& folder, std::string_view id) {
    // An empty id leaves this list empty, so the call only retries deletions kept from earlier;
    // online_connection_save uses it that way.
    std::vector<std::string> ids;
    if (!id.empty()) ids.emplace_back(id);
    sql_connections::connection_credentials_remove(folder, kPendingFile, ids, [&](const std::string& one) {
        auto entry = credential_entry(store, folder, one);
        if (!entry) return false;
        auto removed = entry->remove();
        // True means the id is finished with: the entry was deleted, or the error was of a kind
        // other than Unavailable. Unavailable gives false, as does an entry that could not be
        // opened.
        return removed || removed.error().kind != platform::CredentialError::Kind::Unavailable;
    });
}

// Lets callers pass an edit that returns nothing: the wrapper supplies the success value the list
// update expects, so errors come from the update itself and not from the edit.
template <class Change>
Result<void> change_connections(const fsys::path& folder, Change change) {
    return sql_connections::connection_list_update<Connection>(folder, [&](std::vector<Connection>& list) -> Result<void> {
        change(list);
        return {};
    });
}

}  // namespace

// Hashing gives a fixed-length hex name, so characters in the owner id cannot shape the path. The
// key also begins the credential entry's name; computing it differently would cut accounts off
// from both their records and their secrets.
std::string online_owner_key(std::string_view owner) { return sha256_hex(owner); }

// Creates the folder as a side effect, even when the caller only lists. An empty data_dir is
// refused first, since the joined path would otherwise be relative to the working directory.
Result<fsys::path> online_inputs_dir(const fsys::path& data_dir, std::string_view owner) {
    if (data_dir.empty()) return fail("INPUT_STORAGE_FAILED", "连接目录不可用");
    fsys::path folder = data_dir / "online-inputs" / online_owner_key(owner);
    if (!fs::create_private_directories(folder)) return fail("INPUT_STORAGE_FAILED", "连接目录不可用");
    return folder;
}

Result<std::vector<Connection>> load_online_connections(const fsys::path& folder) {
    return sql_connections::connection_list_load<Connection>(folder);
}

Result<void> save_online_connection_record(const fsys::path& folder, const Connection& connection) {
    return change_connections(folder, [&](std::vector<Connection>& list) { list.push_back(connection); });
}

// An id that is not in the list is no error, so a removal that failed at its credential step can
// be run again.
Result<void> remove_online_connection_record(const fsys::path& folder, std::string_view id) {
    return change_connections(folder, [&](std::vector<Connection>& list) {
        std::erase_if(list, [&](const Connection& c) { return c.id == id; });
    });
}

Result<Connection> online_connection_save(const ConnectionStore& store, std::string_view owner,
                                          const OnlineConnectionInput& draft) {
    std::string name(text::trim(draft.name));
    // The limit applies to the name before trimming and counts bytes: 80 ASCII letters pass, while
    // 27 Chinese characters of three UTF-8 bytes each make 81 and are refused.
    if (name.empty() || draft.name.size() > 80) return fail("INPUT_INVALID", "请输入在线连接名称");
    auto address = parse_http_url(draft.url);
    if (!address) return std::unexpected(address.error());
    auto [rest, query] = split_sensitive_query(*address);
    // Only the verdict is used; the record and the secret keep the header names as the draft
    // spells them.
    if (auto headers = online_request_headers(draft.headers); !headers) return std::unexpected(headers.error());
    if (!draft.headers.empty() || !query.empty())
        if (auto ok = check_credential_transport(rest); !ok) return std::unexpected(ok.error());
    auto folder = online_inputs_dir(store.data_dir, owner);
    if (!folder) return std::unexpected(folder.error());
    delete_credential(store, *folder, {});

    Connection connection{random_uuid_v4(), name, http::url_serialize(rest), {}};
    for (const auto& [header, value] : draft.headers) connection.headerNames.push_back(header);
    auto entry = credential_entry(store, *folder, connection.id);
    if (!entry) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
    records::OnlineConnectionSecret secret{draft.headers, query};
    if (!entry->write(json::to_text(secret))) return fail("INPUT_CREDENTIAL_FAILED", "认证信息未能保存到系统凭据库");
    // The secret is already stored here. If the record cannot follow, the secret is deleted again,
    // because no listed connection would lead to it.
    if (auto saved = save_online_connection_record(*folder, connection); !saved) {
        delete_credential(store, *folder, connection.id);
        return std::unexpected(saved.error());
    }
    return connection;
}

Result<std::vector<Connection>> online_connections_list(const ConnectionStore& store, std::string_view owner) {
    auto folder = online_inputs_dir(store.data_dir, owner);
    if (!folder) return std::unexpected(folder.error());
    return load_online_connections(*folder);
}

Result<void> online_connection_remove(const ConnectionStore& store, std::string_view owner, std::string_view id) {
    auto folder = online_inputs_dir(store.data_dir, owner);
    if (!folder) return std::unexpected(folder.error());
    if (auto removed = remove_online_connection_record(*folder, id); !removed) return removed;
    // Opened only as a test: delete_credential returns nothing, so an unreachable entry has to be
    // reported from here. The record is already gone by then.
    if (!credential_entry(store, *folder, id)) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
    delete_credential(store, *folder, id);
    return {};
}

// The revision covers the whole serialised record, so a change to any stored field gives a new
// one. Secret values are not part of it.
Result<std::pair<std::string, std::string>> online_connection_revision(const ConnectionStore& store,
                                                                       std::string_view owner, std::string_view id) {
    auto list = online_connections_list(store, owner);
    if (!list) return std::unexpected(list.error());
    for (const auto& c : *list)
        if (c.id == id) return std::pair{c.url, sha256_hex(json::to_text(c))};
    return fail("INPUT_CONNECTION_NOT_FOUND", "在线连接不存在");
}

Result<void> check_online_connection_unchanged(task_engine::OnlineSpec& spec, const ConnectionStore& store,
                                               std::string_view owner) {
    // The two sources exclude each other. With neither set the spec passes untouched, and with
    // both it fails with DATA_PLAN_INVALID. The spec is edited in place, so the caller has to keep
    // the edited copy for a later check to compare against.
    if (!spec.onlineConnectionId) {
        if (!spec.sourceUrl) return {};
        auto checked = task_engine::public_data_url_check(*spec.sourceUrl);
        if (!checked) return std::unexpected(checked.error());
        spec.sourceUrl = std::move(*checked);
        return {};
    }
    if (spec.sourceUrl) return fail("DATA_PLAN_INVALID", "请选择在线连接或公开数据网址之一");
    auto current = online_connection_revision(store, owner, *spec.onlineConnectionId);
    if (!current) return std::unexpected(current.error());
    if (spec.connectionRevision && *spec.connectionRevision != current->second)
        return fail("INPUT_CONNECTION_CHANGED", "在线连接发生变化，请重新创建任务");
    spec.connectionRevision = current->second;
    return {};
}

Result<OnlineClient> open_online_connection(const ConnectionStore& store, std::string_view owner, std::string_view id,
                                            const std::optional<std::string>& revision, OnlineClientOptions options) {
    auto current = online_connection_revision(store, owner, id);
    if (!current) return std::unexpected(current.error());
    // Compared before the credential store is opened, so an outdated task fails without its secret
    // being read. Without a revision, the current record is accepted as it is.
    if (revision && *revision != current->second)
        return fail("INPUT_CONNECTION_CHANGED", "在线连接发生变化，请重新创建任务");
    auto folder = online_inputs_dir(store.data_dir, owner);
    if (!folder) return std::unexpected(folder.error());
    auto entry = credential_entry(store, *folder, id);
    if (!entry) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
    auto text = entry->read();
    if (!text) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
    auto secret = json::from_text<records::OnlineConnectionSecret>(*text);
    if (!secret) return fail("INPUT_CREDENTIAL_FAILED", "无法访问在线数据凭据");
    // The stored address has no sensitive pairs, since saving split them off; they reach the
    // client separately through secret->query.
    auto address = parse_http_url(current->first);
    if (!address) return std::unexpected(address.error());
    return OnlineClient(std::move(*address), std::move(secret->headers), std::move(secret->query), std::move(options));
}

}  // namespace tellan::online_inputs

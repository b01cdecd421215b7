#include "sql_connections/sql_store.hpp"

#include <algorithm>

#include "database_tls/client_identity.hpp"
#include "sql_connections/connection_list.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/text.hpp"

namespace tellan::sql_connections {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kPendingRemovals = "password-removals.json";

CommandError credential_refused() { return {"INPUT_CREDENTIAL_FAILED", "无法访问系统凭据库"}; }

// Deletes the passwords of `ids` and of the removals left pending; those the store refuses
// stay pending. Answers whether every password of `ids` is gone.
bool delete_passwords(const SqlStore& store, const fsys::path& folder, const std::vector<std::string>& ids) {
    auto left = connection_credentials_remove(folder, kPendingRemovals, ids, [&](const std::string& id) {
        auto entry = sql_password_entry(store.credentials, folder, id);
        if (!entry) return false;
        auto removed = entry->remove();
        return removed || removed.error().kind != platform::CredentialError::Kind::Unavailable;
    });
    return std::ranges::none_of(ids, [&](const std::string& id) { return std::ranges::find(left, id) != left.end(); });
}

void mend_orphaned_passwords(const SqlStore& store, const fsys::path& folder) {
    std::error_code ec;
    if (fsys::exists(folder / kPendingRemovals, ec)) delete_passwords(store, folder, {});
}

}  // namespace

std::string owner_key(std::string_view user_id) { return sha256_hex(user_id); }

Result<fsys::path> sql_inputs_dir(const fsys::path& data_dir, std::string_view user_id) {
    if (data_dir.empty()) return fail("INPUT_STORAGE_FAILED", "应用目录不可用");
    fsys::path folder = data_dir / "sql-inputs" / owner_key(user_id);
    if (!fs::create_private_directories(folder)) return fail("INPUT_STORAGE_FAILED", "数据库配置目录不可用");
    return folder;
}

Result<platform::CredentialEntry> sql_password_entry(platform::CredentialStore* credentials,
                                                     const fsys::path& owner_folder, std::string_view id) {
    if (!credentials) return std::unexpected(credential_refused());
    auto entry = platform::CredentialEntry::open(
        *credentials, std::string(kSqlPasswordService),
        text::replace_invalid_utf8(owner_folder.filename().string()) + ":" + std::string(id));
    if (!entry) return std::unexpected(credential_refused());
    return std::move(*entry);
}

Result<std::vector<SqlConnection>> load_sql_connections(const fsys::path& owner_folder) {
    return connection_list_load<SqlConnection>(owner_folder);
}

Result<void> save_sql_connection(const fsys::path& owner_folder, const SqlConnection& connection) {
    if (connection.fileRoot && !text::valid_utf8(*connection.fileRoot)) return fail("INPUT_STORAGE_FAILED", "连接配置无效");
    return connection_list_update<SqlConnection>(owner_folder, [&](std::vector<SqlConnection>& list) -> Result<void> {
        if (list.size() >= kMaxSqlConnections) return fail("INPUT_TOO_LARGE", "已保存的数据库连接超过上限");
        list.push_back(connection);
        return {};
    });
}

Result<void> remove_sql_connection(const fsys::path& owner_folder, std::string_view id) {
    return connection_list_update<SqlConnection>(owner_folder, [&](std::vector<SqlConnection>& list) -> Result<void> {
        if (std::erase_if(list, [&](const SqlConnection& c) { return c.id == id; }) == 0)
            return fail("INPUT_CONNECTION_NOT_FOUND", "数据库连接不存在");
        return {};
    });
}

void remove_client_identity_file(const fsys::path& owner_folder, std::string_view id) {
    auto path = database_tls::client_tls_identity_path(owner_folder, id);
    if (!path) return;
    std::error_code ec;
    fsys::remove(*path, ec);
}

void forget_connection_secrets(const SqlStore& store, const fsys::path& owner_folder, std::string_view id) {
    remove_client_identity_file(owner_folder, id);
    delete_passwords(store, owner_folder, {std::string(id)});
}

SqlConnectionView sql_connection_view(const SqlConnection& c) {
    return SqlConnectionView{c.id,       c.name, c.kind,          c.host, c.port, c.database, c.user, c.relativePath,
                             c.sslMode,  c.sslRootCert.has_value(), c.clientCertificate,       c.authMode, c.domain, true};
}

Result<SqlConnectionList> sql_connections_list(const SqlStore& store, std::string_view user_id) {
    auto folder = sql_inputs_dir(store.data_dir, user_id);
    if (!folder) return std::unexpected(folder.error());
    mend_orphaned_passwords(store, *folder);
    auto list = load_sql_connections(*folder);
    if (!list) return std::unexpected(list.error());
    SqlConnectionList answer;
    for (const auto& c : *list) answer.connections.push_back(sql_connection_view(c));
    return answer;
}

Result<void> sql_connection_remove(const SqlStore& store, std::string_view user_id, std::string_view id) {
    auto folder = sql_inputs_dir(store.data_dir, user_id);
    if (!folder) return std::unexpected(folder.error());
    mend_orphaned_passwords(store, *folder);
    if (auto removed = remove_sql_connection(*folder, id); !removed) return removed;
    remove_client_identity_file(*folder, id);
    if (auto entry = sql_password_entry(store.credentials, *folder, id); !entry) return std::unexpected(entry.error());
    // A password the store refuses to delete stays pending and goes with a later change.
    if (!delete_passwords(store, *folder, {std::string(id)})) return std::unexpected(credential_refused());
    return {};
}

Result<SqlConnection> find_sql_connection(const fsys::path& owner_folder, std::string_view id) {
    auto list = load_sql_connections(owner_folder);
    if (!list) return std::unexpected(list.error());
    for (auto& c : *list)
        if (c.id == id) return std::move(c);
    return fail("INPUT_CONNECTION_NOT_FOUND", "数据库连接不存在");
}

}  // namespace tellan::sql_connections

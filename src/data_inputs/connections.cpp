/*
 * Keeps each user's PostgreSQL connections and runs layer queries through them. A connection is
 * spread over several places under one id: its record in the folder's connection list, a CA file
 * and a client identity file beside it, and its password in the OS credential store. Saving writes
 * the secrets, tries the server and adds the record last; removal starts with the record. For each
 * query the record and password are joined into a JSON payload, which is wiped of the password
 * after use. Some failures come back as an `error` member in a successful answer, so callers must
 * look at both.
 */
#include "data_inputs/connections.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "data_inputs/staging.hpp"
#include "database_tls/client_identity.hpp"
#include "sql_connections/connection_list.hpp"
#include "sql_connections/sql_operations.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/private_dir.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::data_inputs {

namespace fsys = std::filesystem;
using database_tls::wipe;

namespace {

constexpr std::size_t kMaxCaBytes = 262'144;
constexpr std::size_t kMaxCredentialFile = 524'288;

CommandError credential_refused() { return {"INPUT_CREDENTIAL_FAILED", "无法访问系统凭据库"}; }

// Absent text becomes JSON null, so the key stays in the object.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value member_or_null(const json::Value& object, std::string_view key) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v ? *v : json::Value();
}

// True when at least one certificate can be parsed. The buffer is read in place, so the text must
// outlive the BIO. The cast to int relies on the caller having checked the size first.
bool readable_certificates(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    BIO_free(bio);
    return count > 0;
}

// The path follows from the id alone, which lets rollback find the file when no record was ever
// saved.
fsys::path ca_path(const fsys::path& folder, std::string_view id) {
    return folder / "certificates" / (std::string(id) + ".pem");
}

// Removes the secrets of a new id unless its save completed.
struct SecretRollback {
    // Held by reference, so the environment must outlive the guard.
    const DatabaseEnv& env;
    std::string id;
    bool committed = false;
    // Works for a save that stopped at any point: a file that was never written is simply not
    // there, and errors are ignored because the save already has its own result to report.
    ~SecretRollback() {
        if (committed) return;
        if (auto path = database_tls::client_tls_identity_path(env.folder, id)) {
            std::error_code ec;
            fsys::remove(*path, ec);
        }
        std::error_code ec;
        fsys::remove(ca_path(env.folder, id), ec);
        if (auto entry = data_input_secret_entry(env.credentials, env.folder, id)) (void)entry->remove();
    }
};

// What may be shown when the user is asked to correct a login. It leaves out the password and key
// material and tells only whether a client certificate was given.
json::Value authentication_summary(const DatabaseDraft& d) {
    return json::object({{"name", d.name},
                         {"host", d.host},
                         {"port", static_cast<std::uint64_t>(d.port)},
                         {"database", d.database},
                         {"user", d.user},
                         {"sslMode", d.sslMode},
                         {"sslRootCert", optional_text(d.sslRootCert)},
                         {"clientCertificate", d.sslClientCert.has_value() || d.sslClientBundle.has_value()}});
}

// The certificate is not among the wiped members. Members already taken out of the draft are empty
// and skipped, so this can be called at any stage of a save.
void wipe_draft(DatabaseDraft& d) {
    wipe(d.password);
    for (auto* secret : {&d.sslClientKey, &d.sslClientKeyPassword, &d.sslClientBundle})
        if (*secret) wipe(**secret);
}

// Returns the record with its password in plain text; the caller has to wipe that string.
Result<std::pair<DatabaseConnection, std::string>> saved_with_password(const DatabaseEnv& env,
                                                                       std::string_view connection_id) {
    auto list = load_data_input_connections(env.folder);
    if (!list) return std::unexpected(list.error());
    auto it = std::ranges::find(*list, connection_id, &DatabaseConnection::id);
    if (it == list->end()) return fail("INPUT_CONNECTION_NOT_FOUND", "数据库连接不存在");
    auto entry = data_input_secret_entry(env.credentials, env.folder, it->id);
    if (!entry) return std::unexpected(entry.error());
    auto password = entry->read();
    if (!password) return fail("INPUT_CREDENTIAL_FAILED", "请重新保存数据库连接密码");
    return std::pair{std::move(*it), std::move(*password)};
}

// A missing credential store is reported inside the answer, in the same `error` member that
// data_connection_save looks for in an answer, and not as a failed Result.
json::Value run_operation(const DatabaseEnv& env, const json::Value& payload, const postgis_mcp::LayerOperation& op) {
    if (!env.credentials)
        return json::object({{"error", json::to_value(CommandError{"INPUT_CREDENTIAL_FAILED", "无法访问系统凭据库"})}});
    return postgis_mcp::postgis_mcp_run(*env.credentials, env.runtime, payload, op);
}

}  // namespace

// The folder is named by the hash of the user id, so no character of the id reaches the path. Each
// call also sweeps old TLS leases and staging folders, which makes it more than a path lookup.
Result<fsys::path> data_inputs_folder(const fsys::path& data_dir, std::string_view user_id) {
    if (data_dir.empty()) return fail("INPUT_STORAGE_FAILED", "无法读取应用目录");
    fsys::path folder = data_dir / "data-inputs" / sha256_hex(user_id);
    if (!fs::create_private_directories(folder)) return fail("INPUT_STORAGE_FAILED", "无法创建数据输入目录");
    database_tls::stale_tls_lease_sweep(folder);
    sweep_staging_folders(folder, kStagingMaxAge);
    return folder;
}

Result<std::vector<DatabaseConnection>> load_data_input_connections(const fsys::path& folder) {
    return sql_connections::connection_list_load<DatabaseConnection>(folder);
}

Result<void> add_data_input_connection(const fsys::path& folder, const DatabaseConnection& connection) {
    return sql_connections::connection_list_update<DatabaseConnection>(
        folder, [&](std::vector<DatabaseConnection>& list) -> Result<void> {
            list.push_back(connection);
            return {};
        });
}

// Hands back the removed record, because the caller needs its id and certificate path to clean up
// what belongs to it.
Result<DatabaseConnection> remove_data_input_connection(const fsys::path& folder, std::string_view id) {
    return sql_connections::connection_list_update<DatabaseConnection>(
        folder, [&](std::vector<DatabaseConnection>& list) -> Result<DatabaseConnection> {
            auto it = std::ranges::find(list, id, &DatabaseConnection::id);
            if (it == list.end()) return fail("INPUT_CONNECTION_NOT_FOUND", "连接不存在");
            DatabaseConnection removed = std::move(*it);
            list.erase(it);
            return removed;
        });
}

Result<platform::CredentialEntry> data_input_secret_entry(platform::CredentialStore* credentials,
                                                          const fsys::path& folder, std::string_view id) {
    if (!credentials) return std::unexpected(credential_refused());
    // The entry name is the folder's own name, a colon and the connection id. Passwords are thus
    // tied to the folder name: after a rename the stored entries would no longer be found.
    auto entry = platform::CredentialEntry::open(*credentials, std::string(kPasswordService),
                                                 text::replace_invalid_utf8(folder.filename().string()) + ":" +
                                                     std::string(id));
    if (!entry) return std::unexpected(credential_refused());
    return std::move(*entry);
}

// The payload carries the password in plain text, and callers wipe it after the operation.
// `tlsRoot` is added only for a connection with a client certificate.
json::Value data_input_secret_payload(const fsys::path& folder, const DatabaseConnection& connection,
                                      const std::string& password) {
    json::Value payload = json::to_value(connection);
    payload.as_object()["password"] = json::Value(password);
    if (connection.clientCertificate)
        payload.as_object()["tlsRoot"] = json::Value(text::replace_invalid_utf8(folder.string()));
    return payload;
}

Result<std::optional<std::string>> save_connection_ca_bundle(const fsys::path& folder, std::string_view id,
                                                             const std::optional<std::string>& pem) {
    // Missing or blank text means no CA was chosen, which is a valid choice and writes nothing.
    if (!pem || text::trim(*pem).empty()) return std::optional<std::string>{};
    // The order matters: the size limit comes first and bounds the parsing after it. Text with a
    // private key is refused, since this file is written as given and is meant for certificates
    // only.
    if (pem->size() > kMaxCaBytes || pem->find("PRIVATE KEY") != std::string::npos || !readable_certificates(*pem))
        return fail("INPUT_TLS_INVALID", "请选择有效的 CA 证书 PEM 文件");
    if (!fs::create_private_directories(folder / "certificates") || !fs::atomic_write(ca_path(folder, id), *pem))
        return fail("INPUT_STORAGE_FAILED", "证书保存失败");
    return std::optional<std::string>(text::replace_invalid_utf8(ca_path(folder, id).string()));
}

bool is_tls_input_error(std::string_view code) { return sql_connections::is_tls_input_error(code); }

// Builds a draft from one of two sources: the request itself, or a JSON file in the conversation's
// workspace that `credentialFile` names. With a file, the request contributes nothing but an
// optional name.
Result<DatabaseDraft> connection_draft_from_request(const DatabaseEnv& env, std::string_view conversation_id,
                                                    const json::Value& request) {
    if (!request.is_object()) return fail("INPUT_INVALID", "连接参数需要 JSON 对象");
    json::Value value = request;
    const json::Value* file = request.find("credentialFile");
    if (!file || !file->is_string()) {
        auto& members = value.as_object();
        // Secrets are not taken from the request. Even if it holds a password or client key, they
        // are overwritten here, and the only way to give them is the workspace file.
        members["password"] = json::Value(std::string());
        for (const char* key : {"sslClientCert", "sslClientKey", "sslClientKeyPassword", "sslClientBundle"})
            members[key] = json::Value();
    } else {
        if (!env.workspace_dir) return fail("WORKSPACE_READ_FAILED", "工作区不可用");
        auto workspace = env.workspace_dir(conversation_id);
        if (!workspace) return std::unexpected(workspace.error());
        auto parsed = sql_connections::read_workspace_connection_file(
            *workspace, file->as_string(),
            {"连接配置文件需要位于当前工作区", "连接配置文件不存在", "连接配置文件超出工作区或过大", "连接配置文件读取失败",
             "连接配置需要有效的 JSON", kMaxCredentialFile});
        if (!parsed) return std::unexpected(parsed.error());
        if (!parsed->is_object()) return fail("INPUT_INVALID", "连接配置需要 JSON 对象");
        value = std::move(*parsed);
        // A name in the request wins over the one in the file.
        if (const json::Value* name = request.find("name"); name && name->is_string()) value.as_object()["name"] = *name;
    }
    // Taken only now, because the file branch may have replaced the whole value.
    auto& members = value.as_object();
    // Defaults fill only keys that are missing; a key present with null is left alone. A file with
    // just host, user and database "gis" gets port 5432, mode "prefer", an empty password and the
    // name "gis".
    if (!members.contains("port")) members["port"] = json::Value(std::uint64_t{5432});
    if (!members.contains("sslMode")) members["sslMode"] = json::Value(std::string("prefer"));
    if (!members.contains("password")) members["password"] = json::Value(std::string());
    if (!members.contains("name")) members["name"] = member_or_null(value, "database");
    auto draft = json::from_value<DatabaseDraft>(value);
    // The draft has its own copy by now. Wiping comes before the check below, so a refused draft
    // does not leave the password in this JSON either.
    if (auto it = members.find("password"); it != members.end() && it->second.is_string())
        wipe(const_cast<std::string&>(it->second.as_string()));
    if (!draft) return fail("INPUT_INVALID", "请提供主机、数据库和用户名等连接信息");
    return std::move(*draft);
}

// Checks the draft, stores the certificate files, tries the connection, then stores the password
// and finally the record. The draft is taken by value and its password is wiped on every way out.
// A refusal by the server is a successful Result holding the answer with its `error` and no
// `connection`.
Result<json::Value> data_connection_save(const DatabaseEnv& env, DatabaseDraft d) {
    constexpr std::string_view kModes[] = {"disable", "prefer", "require", "verify-ca", "verify-full"};
    // Lengths are in bytes: a name of 27 Chinese characters takes 81 bytes in UTF-8 and is
    // refused.
    if (d.name.empty() || d.name.size() > 80 || d.host.empty() || d.host.size() > 255 || d.database.empty() ||
        d.user.empty() || d.port == 0 || std::ranges::find(kModes, d.sslMode) == std::end(kModes)) {
        wipe_draft(d);
        return fail("INPUT_INVALID", "请填写完整的 PostgreSQL 连接信息");
    }
    // The exchanges empty the client members of the draft, so from here on wipe_draft has only the
    // password left to clear.
    auto pair = sql_connections::unlock_client_identity(
        std::exchange(d.sslClientCert, std::nullopt), std::exchange(d.sslClientKey, std::nullopt),
        std::exchange(d.sslClientBundle, std::nullopt), std::exchange(d.sslClientKeyPassword, std::nullopt), env.unlock);
    if (!pair) {
        wipe_draft(d);
        return std::unexpected(pair.error());
    }
    // A true result is what allows the certificate and key to be dereferenced further down.
    auto identity = database_tls::client_key_pem_check(pair->certificate, pair->key, d.sslMode);
    if (!identity) {
        if (pair->key) wipe(*pair->key);
        wipe_draft(d);
        return std::unexpected(identity.error());
    }
    // The id is made before anything is stored, because every file and credential entry is named
    // after it. The two empty members, CA path and database type, are filled in as they become
    // known.
    DatabaseConnection record{random_uuid_v4(), d.name, d.host, d.port, d.database, d.user, d.sslMode,
                              std::nullopt,     std::nullopt, *identity};
    // Must stand before the first write. From here on, each return that has not set `committed`
    // deletes what was stored under the new id.
    SecretRollback guard{env, record.id};
    auto ca = save_connection_ca_bundle(env.folder, record.id, d.sslRootCert);
    if (!ca) {
        if (pair->key) wipe(*pair->key);
        wipe_draft(d);
        return std::unexpected(ca.error());
    }
    record.sslRootCertPath = *ca;
    if (*identity) {
        auto stored = env.credentials ? database_tls::client_tls_identity_store(*env.credentials, env.folder, record.id,
                                                                                *pair->certificate, *pair->key)
                                      : Result<void>(std::unexpected(credential_refused()));
        if (!stored) {
            wipe_draft(d);
            return std::unexpected(stored.error());
        }
    }
    // The CA file and client identity have to be on disk by now, since the payload refers to them
    // by path. The password is not stored yet and travels in the payload.
    json::Value payload = data_input_secret_payload(env.folder, record, d.password);
    json::Value answer = run_operation(env, payload, {});
    wipe(const_cast<std::string&>(payload.as_object()["password"].as_string()));
    // The guard still removes the files written so far, so a connection that could not be opened
    // leaves no record and no secrets.
    if (answer.is_object() && answer.find("error")) {
        wipe_draft(d);
        return answer;
    }
    if (const json::Value* type = answer.is_object() ? answer.find("databaseType") : nullptr; type && type->is_string())
        record.databaseType = type->as_string();
    auto entry = data_input_secret_entry(env.credentials, env.folder, record.id);
    if (!entry) {
        wipe_draft(d);
        return std::unexpected(entry.error());
    }
    // Written only after the server has accepted the connection.
    auto written = entry->write(d.password);
    wipe_draft(d);
    if (!written) return fail("INPUT_CREDENTIAL_FAILED", "密码未能保存到系统凭据库");
    // The record goes in last, so a connection appears in the list only once its secrets are in
    // place.
    if (auto added = add_data_input_connection(env.folder, record); !added) return std::unexpected(added.error());
    // Set only after the list was updated; if that update fails, the stored password and files are
    // removed again.
    guard.committed = true;
    json::Value out = answer.is_object() ? answer : json::Value(json::Object{});
    out.as_object()["connection"] = json::to_value(record);
    return out;
}

Result<json::Value> data_connection_connect(const DatabaseEnv& env, std::string_view conversation_id,
                                            const json::Value& request) {
    if (!request.is_object()) return fail("INPUT_INVALID", "连接参数需要 JSON 对象");
    auto draft = connection_draft_from_request(env, conversation_id, request);
    if (!draft) return std::unexpected(draft.error());
    // Has to be taken here, because the next call moves the draft away.
    json::Value summary = authentication_summary(*draft);
    auto saved = data_connection_save(env, std::move(*draft));
    if (!saved) {
        // Trouble with the TLS material becomes an answer with the login summary, so the user can
        // correct it. Other failures are passed on as they are.
        if (!is_tls_input_error(saved.error().code)) return std::unexpected(saved.error());
        return json::object(
            {{"error", json::to_value(saved.error())}, {"authentication", summary}, {"readOnly", true}});
    }
    // Stays null when the save answered with an error, as such an answer has no `connection`.
    json::Value connection;
    if (const json::Value* c = saved->find("connection"); c && c->is_object())
        connection = json::object({{"id", member_or_null(*c, "id")},
                                   {"name", member_or_null(*c, "name")},
                                   {"type", member_or_null(*c, "databaseType")},
                                   {"readOnly", true}});
    json::Value error = member_or_null(*saved, "error");
    const json::Value* code = error.is_object() ? error.find("code") : nullptr;
    // Only INPUT_AUTH_REQUIRED adds the login summary; with another error, `authentication` is
    // null and the error stands alone.
    bool ask = code && code->is_string() && code->as_string() == "INPUT_AUTH_REQUIRED";
    return json::object({{"connection", connection},
                         {"layers", member_or_null(*saved, "layers")},
                         {"tables", member_or_null(*saved, "tables")},
                         {"error", error},
                         {"authentication", ask ? summary : json::Value()},
                         {"readOnly", true},
                         {"mcp", member_or_null(*saved, "mcp")}});
}

Result<json::Value> data_layer_inspect(const DatabaseEnv& env, std::string_view connection_id, const std::string& layer,
                                       std::uint32_t limit, records::Selection selection) {
    auto saved = saved_with_password(env, connection_id);
    if (!saved) return std::unexpected(saved.error());
    json::Value payload = data_input_secret_payload(env.folder, saved->first, saved->second);
    // The payload has its own copy, so this one can go before the operation starts.
    wipe(saved->second);
    auto answer = run_operation(env, payload, {layer, true, limit, std::move(selection)});
    wipe(const_cast<std::string&>(payload.as_object()["password"].as_string()));
    return answer;
}

Result<json::Value> database_layer_read(const DatabaseEnv& env, std::string_view connection_id,
                                        const records::InputRequest& request) {
    auto saved = saved_with_password(env, connection_id);
    if (!saved) return std::unexpected(saved.error());
    json::Value payload = data_input_secret_payload(env.folder, saved->first, saved->second);
    wipe(saved->second);
    // Absent filters become an empty list, while absent bounds and an absent feature limit stay
    // absent.
    records::Selection selection{request.filters.value_or(std::vector<records::Filter>{}), request.bounds,
                                 request.maxFeatures ? std::optional<std::uint64_t>(*request.maxFeatures) : std::nullopt};
    // Takes the same path as data_layer_inspect, but with the operation's flag set to false and a
    // fixed limit in place of the caller's.
    auto answer = run_operation(env, payload, {request.layer, false, 5, std::move(selection)});
    wipe(const_cast<std::string&>(payload.as_object()["password"].as_string()));
    return answer;
}

Result<json::Value> data_connections_list(const DatabaseEnv& env) {
    auto list = load_data_input_connections(env.folder);
    if (!list) return std::unexpected(list.error());
    // Records hold no password, so the list can be returned as it is.
    return json::to_value(*list);
}

Result<void> data_connection_remove(const DatabaseEnv& env, std::string_view connection_id) {
    // The record goes first, so the connection can no longer be picked while its files and
    // password are being removed.
    auto removed = remove_data_input_connection(env.folder, connection_id);
    if (!removed) return std::unexpected(removed.error());
    std::error_code ec;
    // The CA file is deleted only if the record points at the file this module wrote for that id.
    // A path to another place is left alone.
    if (removed->sslRootCertPath && fsys::path(*removed->sslRootCertPath) == ca_path(env.folder, removed->id))
        fsys::remove(ca_path(env.folder, removed->id), ec);
    if (auto path = database_tls::client_tls_identity_path(env.folder, removed->id)) fsys::remove(*path, ec);
    auto entry = data_input_secret_entry(env.credentials, env.folder, removed->id);
    if (!entry) return std::unexpected(entry.error());
    (void)entry->remove();
    return {};
}

}  // namespace tellan::data_inputs

#include "sql_connections/sql_operations.hpp"

#include "codex_runtime/codex_locate.hpp"

#include <unistd.h>

#include <algorithm>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "codex_runtime/codex_locate.hpp"
#include "database_tls/client_identity.hpp"
#include "runtime_components/component_catalog.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_dsn.hpp"
#include "tellan/base/command_error_json.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::sql_connections {

namespace fsys = std::filesystem;
using database_tls::wipe;

namespace {

struct KindRule {
    std::string_view kind;
    std::uint16_t default_port;
};
constexpr KindRule kKinds[] = {{"mysql", 3306}, {"oracle", 1521}, {"sqlserver", 1433}, {"sqlite", 0}};


json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value error_json(const CommandError& error) { return json::to_value(error); }

// The connection as the front end's authentication form needs it; no secret.
json::Value connection_summary(const SqlConnection& c) {
    return json::object({{"name", c.name},
                         {"kind", c.kind},
                         {"host", optional_text(c.host)},
                         {"port", c.port ? json::Value(static_cast<std::uint64_t>(*c.port)) : json::Value()},
                         {"database", c.database},
                         {"user", optional_text(c.user)},
                         {"relativePath", optional_text(c.relativePath)},
                         {"sslMode", c.sslMode},
                         {"sslRootCert", optional_text(c.sslRootCert)},
                         {"clientCertificate", c.clientCertificate},
                         {"authMode", c.authMode},
                         {"domain", optional_text(c.domain)}});
}

json::Value draft_summary(const SqlConnectionDraft& d) {
    return json::object({{"name", d.name},
                         {"kind", d.kind},
                         {"host", optional_text(d.host)},
                         {"port", d.port ? json::Value(static_cast<std::uint64_t>(*d.port)) : json::Value()},
                         {"database", optional_text(d.database)},
                         {"user", optional_text(d.user)},
                         {"relativePath", optional_text(d.relativePath)},
                         {"sslMode", optional_text(d.sslMode)},
                         {"sslRootCert", optional_text(d.sslRootCert)},
                         {"clientCertificate", d.sslClientCert || d.sslClientBundle ? true : d.clientCertificate},
                         {"authMode", d.authMode},
                         {"domain", optional_text(d.domain)}});
}

void wipe_draft_secrets(SqlConnectionDraft& d) {
    wipe(d.password);
    for (auto* secret : {&d.sslClientKey, &d.sslClientKeyPassword, &d.sslClientBundle})
        if (*secret) wipe(**secret);
}

Result<sql_mcp::SqlMcpSession> start_session(const SqlEnv& env, const fsys::path& runtime, std::string& dsn,
                                             std::optional<SqlTlsSession> tls) {
    // DBHub runs on the agent runtime's Node.js.
    const fsys::path node = env.runtime.node.value_or(fsys::path());
    if (node.empty() || ::access(node.c_str(), X_OK) != 0) {
        wipe(dsn);
        return fail("INPUT_RUNTIME_MISSING", "内置 Node 运行环境缺失");
    }
    sql_mcp::SqlMcpLaunch launch{node, runtime, dsn, std::nullopt, std::nullopt};
    wipe(dsn);
    std::shared_ptr<void> held;
    if (tls) {
        launch.tls_file = tls->file();
        launch.ca_file = tls->ca();
        held = std::make_shared<SqlTlsSession>(std::move(*tls));
    }
    return sql_mcp::sql_mcp_run(std::move(launch), std::move(held));
}

// A plain relative path: no root, no drive, no "." or ".." component.
bool plain_names(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\' || (rel.size() >= 2 && rel[1] == ':')) return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        auto part = rel.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

Result<json::Value> read_workspace_connection_file(const fsys::path& workspace, std::string_view rel,
                                                   const ConnectionFileTexts& texts) {
    if (!plain_names(rel)) return fail("WORKSPACE_DENIED", std::string(texts.denied));
    std::error_code ec;
    fsys::path root = fsys::canonical(workspace, ec);
    if (ec || workspace.empty()) return fail("WORKSPACE_READ_FAILED", "工作区不可用");
    std::string relative(rel);
    std::ranges::replace(relative, '\\', '/');
    fsys::path target = fsys::canonical(root / relative, ec);
    if (ec) return fail("INPUT_NOT_FOUND", std::string(texts.missing));
    auto [root_end, _] = std::ranges::mismatch(root, target);
    auto size = fsys::file_size(target, ec);
    if (root_end != root.end() || ec || size > texts.max_bytes) return fail("WORKSPACE_DENIED", std::string(texts.outside));
    auto text = fs::read_file(target);
    if (!text) return fail("INPUT_READ_FAILED", std::string(texts.unreadable));
    auto parsed = json::parse(*text);
    wipe(*text);
    if (!parsed) return fail("INPUT_INVALID", std::string(texts.not_json));
    return std::move(*parsed);
}

SqlRuntimeSource shipped_sql_runtime() {
    SqlRuntimeSource source;
    source.manifest_sha256 = std::string(sql_mcp::kDbhubManifestSha256);
    const auto resources = runtime_components::component_folders().resource_dir;
    if (resources) source.dbhub_candidates.push_back(*resources / "dbhub-runtime");
    std::error_code ec;
    auto exe = fsys::read_symlink("/proc/self/exe", ec);
    if (!ec) source.dbhub_candidates.push_back(exe.parent_path() / "dbhub-runtime");
    if (resources)
        if (auto codex = codex_runtime::resource_codex_runtime_dir(*resources)) source.node = *codex / "node";
    return source;
}

Result<SqlEnv> sql_env_of(const app::ManagedState& state) {
    auto user = app::signed_in_user_id(state);
    if (!user) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    const auto& app_state = state.get<app::AppState>();
    SqlEnv env;
    env.store = SqlStore{app_state.data_dir, &state.get<services::ServiceState>().store()};
    env.user_id = std::move(*user);
    env.workspace_dir = [&app_state, &state](std::string_view id) -> Result<fsys::path> {
        auto settings = app::load_workspace_settings(app_state, state, id);
        if (!settings) return std::unexpected(settings.error());
        return fsys::path(settings->directory);
    };
    if (auto* runtime = state.try_get<SqlRuntimeSource>()) env.runtime = *runtime;
    else {
        static const SqlRuntimeSource shipped = shipped_sql_runtime();
        env.runtime = shipped;
    }
    env.unlock = unlock_runtime_of(state);
    return env;
}

PreparedSqlConnection::PreparedSqlConnection(PreparedSqlConnection&& other) noexcept
    : tls(std::move(other.tls)),
      folder(std::move(other.folder)),
      connection(std::move(other.connection)),
      password(std::move(other.password)),
      dsn(std::move(other.dsn)),
      runtime(std::move(other.runtime)),
      committed(other.committed),
      env(std::exchange(other.env, nullptr)) {}

PreparedSqlConnection::~PreparedSqlConnection() {
    if (env && !committed) forget_connection_secrets(env->store, folder, connection.id);
    wipe(password);
    wipe(dsn);
}

OpenedSqlConnection::~OpenedSqlConnection() { wipe(dsn); }

Result<PreparedSqlConnection> prepare_sql_connection_draft(const SqlEnv& env, std::string_view conversation_id,
                                                           const SqlConnectionDraft& d) {
    const KindRule* rule = std::ranges::find(kKinds, d.kind, &KindRule::kind);
    std::string name(text::trim(d.name));
    if (name.empty() || text::char_count(d.name) > 80 || rule == std::end(kKinds))
        return fail("INPUT_INVALID", "请填写连接名称和数据库类型");
    bool file_kind = d.kind == "sqlite";
    auto domain = check_sql_auth_mode(d.kind, d.authMode, d.domain);
    if (!domain) return std::unexpected(domain.error());
    auto workspace = env.workspace_dir(conversation_id);
    if (!workspace) return std::unexpected(workspace.error());
    std::optional<fsys::path> file_root;
    if (file_kind) {
        std::error_code ec;
        file_root = fsys::canonical(*workspace, ec);
        if (ec) return fail("WORKSPACE_READ_FAILED", "工作区不可用");
        if (auto file = resolve_sqlite_file(*file_root, d.relativePath.value_or("")); !file)
            return std::unexpected(file.error());
    }
    std::string mode = d.sslMode.value_or("require");
    if ((mode != "disable" && mode != "require" && mode != "verify-ca" && mode != "verify-full") ||
        (d.kind == "sqlserver" && mode == "verify-ca"))
        return fail("INPUT_TLS_INVALID", "此数据库加密模式暂未支持");
    auto ca = check_ca_certificate(d.sslRootCert, mode);
    if (!ca) return std::unexpected(ca.error());
    auto identity = database_tls::client_key_pem_check(d.sslClientCert, d.sslClientKey, mode);
    if (!identity) return std::unexpected(identity.error());
    if ((file_kind && (*ca || *identity)) || (d.kind == "sqlserver" && *identity) || (d.clientCertificate && !*identity))
        return fail("INPUT_TLS_INVALID", "请为所选数据库配置有效的证书");
    std::uint16_t port = d.port.value_or(rule->default_port);
    std::string database = file_kind ? d.relativePath.value_or("") : d.database.value_or("");
    if (!file_kind && (!d.host || d.host->empty() || !d.user || d.user->empty() || database.empty() || port == 0))
        return fail("INPUT_INVALID", "请填写主机、数据库和用户名");
    if (database.size() > 4096 || d.password.size() > 8192 || (d.user && d.user->size() > 512) ||
        (d.host && d.host->size() > 255))
        return fail("INPUT_INVALID", "数据库连接参数过长");

    PreparedSqlConnection prepared;
    prepared.connection = SqlConnection{random_uuid_v4(), name, d.kind, d.host, port, database, d.user, d.relativePath,
                                        file_root ? std::optional<std::string>(file_root->string()) : std::nullopt, mode,
                                        *ca, *identity, d.authMode, *domain};
    prepared.password = d.password;
    auto dsn = build_sql_dsn(prepared.connection, prepared.password);
    if (!dsn) return std::unexpected(dsn.error());
    prepared.dsn = std::move(*dsn);
    auto folder = sql_inputs_dir(env.store.data_dir, env.user_id);
    if (!folder) return std::unexpected(folder.error());
    prepared.folder = *folder;
    prepared.env = &env;  // from here on, dropping it removes what the next steps store
    if (*identity) {
        if (!env.store.credentials) return fail("INPUT_CREDENTIAL_FAILED", "无法访问系统凭据库");
        auto stored = database_tls::client_tls_identity_store(*env.store.credentials, prepared.folder,
                                                              prepared.connection.id, *d.sslClientCert, *d.sslClientKey);
        if (!stored) return std::unexpected(stored.error());
    }
    if (!file_kind) {
        if (!env.store.credentials) return fail("INPUT_CREDENTIAL_FAILED", "无法访问系统凭据库");
        auto tls = create_sql_tls_session(*env.store.credentials, prepared.folder, prepared.connection.id, mode, *ca,
                                          *identity, *domain);
        if (!tls) return std::unexpected(tls.error());
        prepared.tls.emplace(std::move(*tls));
    }
    auto runtime = sql_mcp::sql_mcp_runtime_prepare(env.runtime.dbhub_candidates, env.runtime.manifest_sha256);
    if (!runtime) return std::unexpected(runtime.error());
    prepared.runtime = *runtime;
    return prepared;
}

Result<void> persist_sql_connection(PreparedSqlConnection& prepared) {
    if (prepared.connection.kind != "sqlite") {
        auto entry = sql_password_entry(prepared.env->store.credentials, prepared.folder, prepared.connection.id);
        if (!entry) return std::unexpected(entry.error());
        if (!entry->write(prepared.password)) return fail("INPUT_CREDENTIAL_FAILED", "数据库密码未能保存到系统凭据库");
    }
    if (auto saved = save_sql_connection(prepared.folder, prepared.connection); !saved) return saved;
    prepared.committed = true;
    wipe(prepared.password);
    return {};
}

Result<OpenedSqlConnection> open_saved_sql_connection(const SqlEnv& env, std::string_view connection_id) {
    auto folder = sql_inputs_dir(env.store.data_dir, env.user_id);
    if (!folder) return std::unexpected(folder.error());
    auto connection = find_sql_connection(*folder, connection_id);
    if (!connection) return std::unexpected(connection.error());
    std::string password;
    bool network = connection->kind != "sqlite";
    if (network) {
        auto entry = sql_password_entry(env.store.credentials, *folder, connection->id);
        if (!entry) return std::unexpected(entry.error());
        auto secret = entry->read();
        if (!secret) return fail("INPUT_CREDENTIAL_FAILED", "请重新保存数据库密码");
        password = std::move(*secret);
    }
    OpenedSqlConnection opened;
    auto domain = check_sql_auth_mode(connection->kind, connection->authMode, connection->domain);
    if (!domain) {
        wipe(password);
        return std::unexpected(domain.error());
    }
    if (network) {
        auto tls = create_sql_tls_session(*env.store.credentials, *folder, connection->id, connection->sslMode,
                                          connection->sslRootCert, connection->clientCertificate, *domain);
        if (!tls) {
            wipe(password);
            return std::unexpected(tls.error());
        }
        opened.tls.emplace(std::move(*tls));
    }
    auto runtime = sql_mcp::sql_mcp_runtime_prepare(env.runtime.dbhub_candidates, env.runtime.manifest_sha256);
    if (!runtime) {
        wipe(password);
        return std::unexpected(runtime.error());
    }
    opened.runtime = *runtime;
    auto dsn = build_sql_dsn(*connection, password);
    wipe(password);
    if (!dsn) return std::unexpected(dsn.error());
    opened.dsn = std::move(*dsn);
    return opened;
}

Result<SqlConnectionDraft> read_sql_connect_request(const SqlEnv& env, std::string_view conversation_id,
                                                    const json::Value& request) {
    json::Value value = request;
    const json::Value* file = request.is_object() ? request.find("credentialFile") : nullptr;
    if (!file || !file->is_string()) {
        if (value.is_object()) {
            auto& members = const_cast<json::Object&>(value.as_object());
            members["password"] = json::Value(std::string());
            for (const char* key : {"sslClientCert", "sslClientKey", "sslClientKeyPassword", "sslClientBundle"})
                members[key] = json::Value();
        }
    } else {
        auto workspace = env.workspace_dir(conversation_id);
        if (!workspace && plain_names(file->as_string())) return std::unexpected(workspace.error());
        auto parsed = read_workspace_connection_file(
            workspace.value_or(fsys::path()), file->as_string(),
            {"连接配置需要位于当前工作区", "连接配置不存在", "连接配置超出工作区或过大", "连接配置不可读", "连接配置需要有效 JSON",
             1'048'576});
        if (!parsed) return std::unexpected(parsed.error());
        value = std::move(*parsed);
    }
    if (!value.is_object()) return fail("INPUT_INVALID", "连接参数需要 JSON 对象");
    auto& members = const_cast<json::Object&>(value.as_object());
    if (!members.contains("name")) {
        if (auto it = members.find("database"); it != members.end())
            members["name"] = it->second;
        else if (auto rel = members.find("relativePath"); rel != members.end())
            members["name"] = rel->second;
        else
            members["name"] = json::Value(std::string("数据库"));
    }
    auto draft = json::from_value<SqlConnectionDraft>(value);
    if (!draft) return fail("INPUT_INVALID", "请提供数据库类型及连接信息");
    return std::move(*draft);
}

bool is_tls_input_error(std::string_view code) {
    constexpr std::string_view kCodes[] = {"INPUT_TLS_INVALID",
                                           "INPUT_TLS_BUNDLE_INVALID",
                                           "INPUT_TLS_BUNDLE_OPEN_FAILED",
                                           "INPUT_TLS_KEY_PASSWORD_REQUIRED",
                                           "INPUT_TLS_KEY_PASSWORD_INCORRECT",
                                           "INPUT_TLS_BUNDLE_PASSWORD_REQUIRED"};
    return std::ranges::find(kCodes, code) != std::end(kCodes);
}

json::Value sql_runtime_descriptor(const sql_mcp::SqlMcpSession& session) {
    return json::object({{"server", std::string(sql_mcp::kServerName)},
                         {"version", std::string(sql_mcp::kServerVersion)},
                         {"transport", "stdio"},
                         {"toolCalls", static_cast<std::uint64_t>(session.tool_calls)},
                         {"readOnly", true},
                         {"maxRows", std::uint64_t{500}}});
}

Result<sql_mcp::SqlMcpSession> start_saved_sql_session(const SqlEnv& env, std::string_view connection_id) {
    auto opened = open_saved_sql_connection(env, connection_id);
    if (!opened) return std::unexpected(opened.error());
    return start_session(env, opened->runtime, opened->dsn, std::move(opened->tls));
}

Result<json::Value> sql_connection_save(const SqlEnv& env, std::string_view conversation_id, SqlConnectionDraft draft) {
    if ((draft.kind == "sqlserver" || draft.kind == "sqlite") &&
        (draft.clientCertificate || !blank(draft.sslClientCert) || !blank(draft.sslClientKey) ||
         (draft.sslClientBundle && !draft.sslClientBundle->empty()))) {
        wipe_draft_secrets(draft);
        return fail("INPUT_TLS_UNSUPPORTED_IDENTITY", "所选数据库不支持客户端证书");
    }
    auto pair = unlock_client_identity(std::exchange(draft.sslClientCert, std::nullopt),
                                       std::exchange(draft.sslClientKey, std::nullopt),
                                       std::exchange(draft.sslClientBundle, std::nullopt),
                                       std::exchange(draft.sslClientKeyPassword, std::nullopt), env.unlock);
    if (!pair) {
        wipe_draft_secrets(draft);
        return std::unexpected(pair.error());
    }
    draft.sslClientCert = std::move(pair->certificate);
    draft.sslClientKey = std::move(pair->key);
    auto prepared = prepare_sql_connection_draft(env, conversation_id, draft);
    wipe_draft_secrets(draft);
    if (!prepared) return std::unexpected(prepared.error());

    auto test = [&]() -> Result<std::pair<json::Value, json::Value>> {
        if (prepared->connection.authMode == "windowsDomain" && prepared->password.empty()) {
            prepared->tls.reset();
            return fail("INPUT_AUTH_REQUIRED", "请在本机填写域账号密码");
        }
        auto session = start_session(env, prepared->runtime, prepared->dsn, std::exchange(prepared->tls, std::nullopt));
        if (!session) return std::unexpected(session.error());
        auto catalog = sql_mcp::sql_mcp_call_tool(
            *session, "search_objects",
            json::object({{"object_type", "table"}, {"detail_level", "names"}, {"limit", std::uint64_t{100}}}));
        if (!catalog) return std::unexpected(catalog.error());
        return std::pair{std::move(*catalog), sql_runtime_descriptor(*session)};
    }();
    if (!test) {
        const auto& code = test.error().code;
        bool ask = code == "INPUT_TLS_FAILED" || code == "INPUT_AUTH_REQUIRED";
        return json::object({{"error", error_json(test.error())},
                             {"authentication", ask ? connection_summary(prepared->connection) : json::Value()}});
    }
    auto view = json::to_value(sql_connection_view(prepared->connection));
    if (auto persisted = persist_sql_connection(*prepared); !persisted) return std::unexpected(persisted.error());
    return json::object({{"connection", std::move(view)},
                         {"catalog", std::move(test->first)},
                         {"mcp", std::move(test->second)},
                         {"readOnly", true},
                         {"untrustedContent", true}});
}

Result<json::Value> sql_connection_connect(const SqlEnv& env, std::string_view conversation_id,
                                           const json::Value& request) {
    if (!request.is_object()) return fail("INPUT_INVALID", "连接参数需要 JSON 对象");
    auto draft = read_sql_connect_request(env, conversation_id, request);
    if (!draft) return std::unexpected(draft.error());
    json::Value summary = draft_summary(*draft);
    auto saved = sql_connection_save(env, conversation_id, std::move(*draft));
    if (saved) return saved;
    if (is_tls_input_error(saved.error().code) || saved.error().code == "INPUT_AUTH_CONFIG")
        return json::object({{"error", error_json(saved.error())}, {"authentication", std::move(summary)}, {"readOnly", true}});
    return saved;
}

Result<json::Value> sql_objects_search(const SqlEnv& env, std::string_view connection_id, const json::Value& request) {
    auto member = [&](std::string_view key) -> const json::Value* {
        return request.is_object() ? request.find(key) : nullptr;
    };
    auto or_default = [&](std::string_view key, json::Value fallback) {
        const json::Value* v = member(key);
        return v ? *v : fallback;
    };
    json::Object arguments{{"object_type", or_default("objectType", json::Value("table"))},
                           {"pattern", or_default("pattern", json::Value("%"))},
                           {"detail_level", or_default("detailLevel", json::Value("names"))},
                           {"limit", or_default("limit", json::Value(std::uint64_t{100}))}};
    if (const json::Value* schema = member("schema")) arguments.emplace("schema", *schema);
    if (const json::Value* table = member("table")) arguments.emplace("table", *table);
    auto session = start_saved_sql_session(env, connection_id);
    if (!session) return std::unexpected(session.error());
    auto data = sql_mcp::sql_mcp_call_tool(*session, "search_objects", json::Value(std::move(arguments)));
    if (!data) return std::unexpected(data.error());
    return json::object({{"result", std::move(*data)}, {"mcp", sql_runtime_descriptor(*session)}, {"untrustedContent", true}});
}

Result<json::Value> sql_query(const SqlEnv& env, std::string_view connection_id, std::string_view sql) {
    if (text::trim(sql).empty() || sql.size() > 32'768 || sql.find('\0') != std::string_view::npos)
        return fail("INPUT_INVALID", "SQL 为空或过长");
    auto session = start_saved_sql_session(env, connection_id);
    if (!session) return std::unexpected(session.error());
    auto data = sql_mcp::sql_mcp_call_tool(*session, "execute_sql", json::object({{"sql", std::string(sql)}}));
    if (!data) return std::unexpected(data.error());
    return json::object({{"result", std::move(*data)},
                         {"mcp", sql_runtime_descriptor(*session)},
                         {"readOnly", true},
                         {"untrustedContent", true}});
}

}  // namespace tellan::sql_connections

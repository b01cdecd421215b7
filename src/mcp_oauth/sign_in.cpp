/*
 * Carries a browser sign-in from its start to saved credentials, disconnects and revokes saved
 * ones, and hands out access tokens for connections. mcp_oauth_start binds a local callback port,
 * prepares the flow and files a waiting record; a detached thread then serves the callback,
 * exchanges the code and writes the vault. The thread and the commands meet in the record map,
 * under its mutex, and in a shared cancel flag. The vault is changed only under its own lock, and
 * where both locks are held the vault's is taken first.
 */
#include "mcp_oauth/sign_in.hpp"

#include <condition_variable>
#include <thread>

#include "mcp_oauth/callback.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/client.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"

namespace tellan::mcp_oauth {
namespace {

// Given to each wait for a callback, so that the serving loop returns to its deadline and cancel
// checks.
constexpr auto kPoll = std::chrono::milliseconds(100);

CommandError auth_required() { return oauth_connect_error(); }

bool has_unicode_space(std::string_view s) {
    // A text holds white space exactly when trimming some one-character piece of it empties it.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The first byte gives the length of a UTF-8 character: the bytes E3 80 80 are tested as
        // one piece of three, not as three pieces.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // A character cut off at the end of the text is taken as far as it goes, which keeps the
        // index from passing the end.
        len = std::min(len, s.size() - i);
        if (text::trim(s.substr(i, len)).empty()) return true;
        i += len;
    }
    return false;
}

// Refuses a start that could not be filed now: the connector has a sign-in outstanding, or
// too many are outstanding. Only outstanding sign-ins count, so ended ones block no one.
Result<void> filing_check(std::map<std::string, PendingAuthorization>& records, const std::string& connector_id) {
    // The caller holds the mutex. Pruning comes first so that expired records neither keep the
    // connector busy nor count towards the limit.
    oauth_pending_prune(records);
    if (oauth_connector_busy(records, connector_id)) return fail("MCP_AUTH_BUSY", "此连接器已有待完成的授权");
    std::size_t open = 0;
    for (const auto& [id, r] : records) open += outstanding(r) ? 1 : 0;
    // With 15 outstanding one more may be filed; with 16 the start is refused.
    if (open >= kMaxPendingAuthorizations) return fail("MCP_AUTH_BUSY", "待处理授权较多，请先完成或取消");
    return {};
}

// What the serving thread needs once the command has returned. The context is held by value, so
// the thread does not lean on the caller's copy.
struct SignIn {
    McpOAuthContext context;
    CallbackServer server;
    CallbackExpectation expected;
    std::string authorization_id;
    std::string connector_id;
    std::string owner;
    mcp_credentials::fs::path file;
    std::shared_ptr<OAuthFlow> flow;
    // The same object the flow was built with: exchange() puts the credentials there and
    // oauth_complete takes them out.
    std::shared_ptr<MemoryCredentials> memory;
    // Shared with the record, which is how a cancel command reaches the thread.
    std::shared_ptr<std::atomic<bool>> cancel;
    // Set only when the user gave a client secret.
    std::optional<ClientIdentity> identity;
};

// Without extensions the vault gets a null credentials pointer and keeps its default lock wait.
OAuthVault vault_of(const McpOAuthContext& c, const mcp_credentials::fs::path& file, const std::string& id) {
    OAuthVault v{file, id, c.extensions ? c.extensions->credentials : nullptr};
    if (c.extensions) v.lock_wait = c.extensions->lock_wait;
    return v;
}

// The code is exchanged before the vault lock is taken, so the network call does not hold the
// lock. Cancellation and account are checked afterwards, because the exchange and the wait for the
// lock both take time in which either can change.
Result<void> oauth_complete(SignIn& s, const std::string& callback_url) {
    if (!s.flow->exchange(callback_url)) return std::unexpected(auth_required());
    auto fresh = s.memory->load();
    if (!fresh) return fail("MCP_AUTH_REQUIRED", "未获得授权凭据");
    OAuthVault vault = vault_of(s.context, s.file, s.connector_id);
    auto lock = oauth_vault_lock(vault);
    if (!lock) return std::unexpected(auth_required());
    if (s.cancel->load()) return fail("MCP_AUTH_CANCELLED", "授权已取消");
    auto user = s.context.signed_in_user_id();
    if (!user) return std::unexpected(user.error());
    // The account may have changed while the browser was open; the credentials are kept only for
    // the one that started the sign-in.
    if (*user != s.owner) return fail("MCP_AUTH_CANCELLED", "账号已切换，授权未保存");
    {
        std::lock_guard guard(s.context.oauth->mutex);
        // Cancelling happens under this same mutex. Either the flag is seen here, or the record
        // becomes saving, which oauth_cancel leaves alone and oauth_pending_release refuses to
        // pass.
        if (s.cancel->load()) return fail("MCP_AUTH_CANCELLED", "授权已取消");
        auto it = s.context.oauth->records.find(s.authorization_id);
        // A record pruned while the lock file was waited for: the sign-in is over.
        if (it == s.context.oauth->records.end()) return fail("MCP_AUTH_CANCELLED", "授权已取消");
        it->second.state = "saving";
    }
    // Kept so that the old authorization can be put back if the connector update below fails; when
    // it cannot be read, nothing is overwritten.
    auto previous = oauth_vault_read(vault);
    if (!previous) return std::unexpected(auth_required());
    SavedAuthorization next{*fresh, std::nullopt};
    if (s.identity) {
        // stored_token and revoke_stored_tokens make this same comparison, so a pair that does not
        // match would be refused at every later use.
        if (!mcp_oauth_target_eq(*s.identity, *fresh))
            return fail("MCP_AUTH_REQUIRED", "MCP 授权身份与客户端配置不一致，请重新授权");
        next.client = s.identity;
    }
    if (!oauth_vault_write(vault, next)) return std::unexpected(auth_required());
    // Comes after the vault write, so the connector is not marked as authorized before its
    // credentials are stored.
    auto updated = mcp_credentials::connector_oauth_update(*s.context.extensions, s.connector_id, s.owner, true);
    if (updated) return {};
    // Undoes the write: the vault is emptied if the connector is gone or held nothing before,
    // otherwise the earlier authorization goes back. The undo's own result is ignored and the
    // update's error is the one reported.
    if (updated.error().code == "MCP_NOT_FOUND" || !*previous) (void)oauth_vault_clear(vault);
    else (void)oauth_vault_write(vault, **previous);
    return std::unexpected(updated.error());
}

// Presence alone counts, so a parameter with an empty value is found too.
bool has_parameter(const std::string& address, std::string_view name) {
    auto url = http::parse_url(address);
    if (!url || !url->query) return false;
    for (const auto& [k, v] : http::form_decode(*url->query))
        if (k == name) return true;
    return false;
}

// Body of the detached thread. The outcome starts as the time-out error, which stands if the loop
// ends without an accepted callback; one accepted callback ends the loop, whatever comes of it.
void oauth_callback_serve(std::shared_ptr<SignIn> s) {
    const auto deadline = std::chrono::steady_clock::now() + s->context.listener_limit;
    Result<void> outcome = fail("MCP_AUTH_FAILED", "授权超时，请重新发起");
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline || s->cancel->load()) break;
        auto request = s->server.next(kPoll);
        if (!request) continue;
        auto address = oauth_callback_check(*request, s->expected);
        // A request that fails the check gets a 400 page and the wait goes on, so a stray request
        // to the port does not end the sign-in.
        if (!address) {
            oauth_callback_reply(*request, 400, kInvalidCallbackPage);
            continue;
        }
        if (has_parameter(*address, "error")) {
            outcome = fail("MCP_AUTH_FAILED", "浏览器授权未获批准");
        } else {
            // Nothing may end this thread abnormally: a failure that escapes is the completion's.
            try {
                outcome = oauth_complete(*s, *address);
            } catch (...) {
                outcome = std::unexpected(auth_required());
            }
        }
        // Answered before the mutex is taken, so a slow browser does not hold up the map. The page
        // may therefore appear shortly before the status changes.
        oauth_callback_reply(*request, 200, outcome ? kCompletedPage : kNotSavedPage);
        break;
    }
    std::lock_guard guard(s->context.oauth->mutex);
    auto it = s->context.oauth->records.find(s->authorization_id);
    if (it == s->context.oauth->records.end()) return;
    // Tested first because a loop left by cancelling still carries the time-out error, which would
    // otherwise be shown as a failure.
    if (s->cancel->load()) {
        it->second.state = "cancelled";
        it->second.message = "授权已取消";
    } else if (!outcome) {
        it->second.state = "failed";
        it->second.message = outcome.error().message;
    } else {
        it->second.state = "authorized";
        it->second.message = "授权已保存";
    }
}

// A missing or non-array value holds nothing, and elements that are not strings are passed over.
bool json_array_has_text(const json::Value* v, std::string_view text) {
    if (!v || !v->is_array()) return false;
    for (const auto& e : v->as_array())
        if (e.is_string() && e.as_string() == text) return true;
    return false;
}

bool same_origin(const std::optional<http::Url>& a, const http::Url& b) {
    if (!a) return false;
    // Default ports are filled in, so an https address without a port equals the same one with
    // port 443.
    return a->scheme == b.scheme && a->host == b.host && a->port_or_default() == b.port_or_default();
}

}  // namespace

// Checks arguments first, then binds the port, then goes to the network, and files the record
// last. A return before the filing leaves no record behind.
Result<json::Value> mcp_oauth_start(const McpOAuthContext& context, const StartArguments& args) {
    auto user = context.signed_in_user_id();
    if (!user) return std::unexpected(user.error());
    auto target = mcp_credentials::oauth_connector_lookup(*context.extensions, args.id, *user);
    if (!target) return std::unexpected(target.error());
    std::vector<std::string> scopes = args.scopes.value_or(std::vector<std::string>{});
    if (scopes.size() > 20) return fail("MCP_AUTH_INVALID", "授权范围格式无效");
    // Sizes are in bytes. OAuth joins scopes with spaces, so one scope containing a space would
    // reach the server as two.
    for (const auto& s : scopes)
        if (s.empty() || s.size() > 200 || has_unicode_space(s)) return fail("MCP_AUTH_INVALID", "授权范围格式无效");
    if (args.clientId && (args.clientId->empty() || args.clientId->size() > 2048))
        return fail("MCP_AUTH_INVALID", "客户端 ID 无效");
    std::optional<std::string> secret = args.clientSecret;
    // An empty secret means none was given, so it does not call for a client id.
    if (secret && secret->empty()) secret.reset();
    if (secret) {
        if (secret->size() > 8192 || secret->find('\0') != std::string::npos)
            return fail("MCP_AUTH_INVALID", "客户端密钥格式无效");
        if (!args.clientId) return fail("MCP_AUTH_INVALID", "填写客户端密钥时，请同时提供客户端 ID");
    }
    // An omitted port is passed to bind() as 0, so an explicit 0 could not be told apart from
    // none.
    if (args.callbackPort && *args.callbackPort == 0) return fail("MCP_AUTH_INVALID", "本机回调端口必须为 1 到 65535");

    // Refused before anything reaches the network, so a refused start registers no client.
    {
        std::lock_guard guard(context.oauth->mutex);
        if (auto ok = filing_check(context.oauth->records, args.id); !ok) return std::unexpected(ok.error());
    }

    auto server = CallbackServer::bind(args.callbackPort.value_or(0));
    if (!server) return fail("MCP_AUTH_CALLBACK", "无法准备本机授权回调，请检查端口是否被占用");
    // The port is asked of the bound server because the argument may have been absent. The flow
    // needs this address for its request, hence binding before start().
    const std::string redirect = "http://127.0.0.1:" + std::to_string(server->port()) + "/callback";

    auto parsed = http::parse_url(target->url);
    if (!parsed || parsed->host.empty()) return std::unexpected(auth_required());
    auto memory = std::make_shared<MemoryCredentials>();
    auto flow = std::make_shared<OAuthFlow>(target->url, context.client, memory);
    if (!flow->discover()) return std::unexpected(auth_required());
    std::optional<std::string> issuer = flow->issuer();
    const json::Value* iss_flag = flow->metadata().find("authorization_response_iss_parameter_supported");
    // Only a JSON true counts; a missing flag or the text "true" gives false.
    bool issuer_parameter = iss_flag && iss_flag->is_bool() && iss_flag->as_bool();

    std::optional<ClientIdentity> identity;
    if (secret) identity = ClientIdentity{*args.clientId, *secret, redirect, issuer};
    auto address = flow->start({redirect, scopes, "Tellan Agent", args.clientId, secret});
    if (!address) return std::unexpected(auth_required());
    auto url = http::parse_url(*address);
    if (!url) return fail("MCP_AUTH_INVALID", "授权地址无效");
    std::optional<std::string> state;
    // The state is read back from the address the flow built and handed to the callback check. The
    // first one counts.
    for (const auto& [k, v] : http::form_decode(url->query.value_or("")))
        if (k == "state") {
            state = v;
            break;
        }
    if (!state) return fail("MCP_AUTH_INVALID", "授权流程缺少校验值");

    const std::string authorization_id = random_uuid_v4();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(context.oauth->mutex);
        // Checked again because the mutex was free during the network calls: two starts for one
        // connector can both pass the first check, and only one may be filed.
        if (auto ok = filing_check(context.oauth->records, args.id); !ok) return std::unexpected(ok.error());
        // Filed before the thread starts, so that a quick callback finds its record.
        context.oauth->records[authorization_id] = PendingAuthorization{
            *user, args.id, "请在浏览器中完成授权", *address, std::chrono::steady_clock::now(), "waiting", cancel};
    }
    auto sign_in = std::make_shared<SignIn>(SignIn{context,
                                                   std::move(*server),
                                                   {0, *state, issuer, issuer_parameter},
                                                   authorization_id,
                                                   args.id,
                                                   *user,
                                                   target->file,
                                                   flow,
                                                   memory,
                                                   cancel,
                                                   identity});
    // Replaces the 0 given above, now that the server has been moved into the sign-in.
    sign_in->expected.port = sign_in->server.port();
    try {
        std::thread(oauth_callback_serve, sign_in).detach();
    } catch (...) {
        // Starting a thread can throw. The record is taken out again, or it would keep the
        // connector busy until it is pruned after 600 seconds.
        std::lock_guard guard(context.oauth->mutex);
        context.oauth->records.erase(authorization_id);
        return std::unexpected(auth_required());
    }
    return json::object({{"authorizationId", authorization_id},
                         {"connectorId", args.id},
                         {"state", "waiting"},
                         {"authorizationUrl", *address}});
}

std::string_view oauth_revocation_text(RevocationOutcome o) {
    switch (o) {
        case RevocationOutcome::revoked: return "revoked";
        case RevocationOutcome::partial: return "partial";
        case RevocationOutcome::unsupported: return "unsupported";
        case RevocationOutcome::unavailable: return "unavailable";
        case RevocationOutcome::noCredentials: return "noCredentials";
    }
    return "unavailable";
}

// Tokens are sent only to an endpoint named by metadata of the issuer they were saved with. The
// checks up to there end in noCredentials when there is no token to send, unsupported when the
// server offers no usable way, and unavailable for the rest.
RevocationOutcome revoke_stored_tokens(const McpOAuthContext& context, const std::string& server_url,
                                       const std::optional<SavedAuthorization>& saved) {
    using R = RevocationOutcome;
    if (!saved) return R::noCredentials;
    const OAuthCredentials& c = saved->credentials;
    if (saved->client && !mcp_oauth_target_eq(*saved->client, c)) return R::unavailable;
    if (!c.token_response) return R::noCredentials;
    if (!c.issuer) return R::unavailable;
    auto server = http::parse_url(server_url);
    if (!server) return R::unavailable;
    OAuthFlow flow(server_url, context.client, std::make_shared<MemoryCredentials>());
    if (!flow.discover()) return R::unavailable;
    auto issuer = flow.issuer();
    // Derived metadata was published by no server, so it cannot vouch for a revocation endpoint.
    if (flow.derived() || !issuer || *issuer != *c.issuer) return R::unavailable;
    const json::Value* endpoint = flow.metadata().find("revocation_endpoint");
    if (!endpoint || !endpoint->is_string()) return R::unsupported;
    auto url = http::parse_url(endpoint->as_string());
    if (!url || !url->username.empty() || url->password || url->fragment) return R::unavailable;
    const bool local = url->scheme == "http" && http::is_direct_local_host(url->host);
    // Plain http passes only on this machine and at the issuer's own origin: an issuer on local
    // port 8080 with an endpoint on 9090 gives unavailable.
    if (!(url->scheme == "https" || (local && same_origin(http::parse_url(*c.issuer), *url))))
        return R::unavailable;

    const json::Value* methods = flow.metadata().find("revocation_endpoint_auth_methods_supported");
    const bool has_secret = saved->client.has_value();
    bool basic;
    // client_secret_basic is the standard's default when the server lists no methods; a client
    // without a secret names itself in the form instead.
    if (!methods || !methods->is_array()) {
        basic = has_secret;
    } else if (has_secret) {
        if (json_array_has_text(methods, "client_secret_basic")) basic = true;
        else if (json_array_has_text(methods, "client_secret_post")) basic = false;
        else return R::unsupported;
    } else {
        // Without a secret only the client id can be sent, and a list naming one of these three
        // methods is enough to try it.
        if (!json_array_has_text(methods, "none") && !json_array_has_text(methods, "client_secret_basic") &&
            !json_array_has_text(methods, "client_secret_post"))
            return R::unsupported;
        basic = false;
    }

    http::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    o.connect_to = context.connect_to;
    if (context.proxy_for) {
        auto proxy = context.proxy_for(endpoint->as_string());
        // A failed proxy lookup stops here rather than sending the tokens directly.
        if (!proxy) return R::unavailable;
        o.proxy = *proxy;
    }
    o.headers.push_back("content-type: application/x-www-form-urlencoded");
    if (basic) {
        // Encoding under the name "a" gives "a=" and the value, and substr(2) drops the first two
        // characters. An id "x:y" becomes "x%3Ay", so the colon added between id and secret stays
        // the only one.
        std::string pair = http::form_encode({{"a", c.client_id}}).substr(2) + ":" +
                           http::form_encode({{"a", saved->client->client_secret}}).substr(2);
        o.headers.push_back("authorization: Basic " + base64::encode(pair));
    }
    o.headers.push_back("Expect:");
    auto client = http::Client::create(std::move(o));
    if (!client) return R::unavailable;

    std::vector<std::pair<std::string, std::string>> tokens;
    const json::Value& t = *c.token_response;
    if (const json::Value* refresh = t.find("refresh_token"); refresh && refresh->is_string())
        tokens.emplace_back(refresh->as_string(), "refresh_token");
    if (const json::Value* access = t.find("access_token"); access && access->is_string())
        tokens.emplace_back(access->as_string(), "access_token");
    int revoked = 0;
    // A failed request does not stop the loop, so the access token is still tried when the refresh
    // token's request fails.
    for (const auto& [token, hint] : tokens) {
        http::FormPairs form{{"token", token}, {"token_type_hint", hint}};
        if (!basic) {
            form.emplace_back("client_id", c.client_id);
            if (has_secret) form.emplace_back("client_secret", saved->client->client_secret);
        }
        std::string body = http::form_encode(form);
        auto answer = client->request("POST", endpoint->as_string(), &body);
        if (answer && answer->status == 200) ++revoked;
    }
    // Two of two confirmed is revoked, one of two is partial, none is unavailable. The test for
    // more than zero matters when no token was text: 0 equals 0 and would read as revoked.
    if (revoked == static_cast<int>(tokens.size()) && revoked > 0) return R::revoked;
    if (revoked > 0) return R::partial;
    return R::unavailable;
}

namespace {

// Revocation with a deadline: a call still running then is left to finish on its own.
RevocationOutcome revoke_within(const McpOAuthContext& context, const std::string& url,
                                const std::optional<SavedAuthorization>& saved) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<RevocationOutcome> outcome;
    };
    // Held jointly, and the thread captures copies of its arguments, because it may still be
    // running after this function has returned.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, context, url, saved] {
        RevocationOutcome o = RevocationOutcome::unavailable;
        // An exception leaving a thread ends the process. Caught here, it leaves the outcome at
        // unavailable and the waiting caller is still woken.
        try {
            o = revoke_stored_tokens(context, url, saved);
        } catch (...) {
        }
        std::lock_guard lock(shared->m);
        shared->outcome = o;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    // The condition is tested before waiting as well, so an outcome set before this point is not
    // missed.
    if (!shared->cv.wait_for(lock, context.revoke_limit, [&] { return shared->outcome.has_value(); }))
        return RevocationOutcome::unavailable;
    return *shared->outcome;
}

// Shown after the vault has been emptied, so the texts differ only in what became of the tokens on
// the server.
std::string_view revocation_message(RevocationOutcome o) {
    switch (o) {
        case RevocationOutcome::revoked: return "已断开本机授权，服务端令牌撤销请求已确认";
        case RevocationOutcome::partial: return "已断开本机授权，部分服务端令牌撤销未获确认；可在提供方账号设置中核对";
        case RevocationOutcome::unsupported: return "已断开本机授权；提供方未提供可用的撤权接口，可在其账号设置中撤销";
        case RevocationOutcome::unavailable: return "已断开本机授权；服务端撤权未获确认，可在提供方账号设置中撤销";
        case RevocationOutcome::noCredentials: return "本机授权已移除";
    }
    return "";
}

}  // namespace

Result<json::Value> mcp_oauth_disconnect(const McpOAuthContext& context, const std::string& id) {
    auto user = context.signed_in_user_id();
    if (!user) return std::unexpected(user.error());
    auto target = mcp_credentials::oauth_connector_lookup(*context.extensions, id, *user);
    if (!target) return std::unexpected(target.error());
    // Waiting sign-ins are cancelled before the vault is cleared, or one of them could store new
    // credentials afterwards.
    if (auto released = oauth_pending_release(*context.oauth, id, *user); !released)
        return std::unexpected(released.error());
    OAuthVault vault = vault_of(context, target->file, id);
    auto lock = oauth_vault_lock(vault);
    if (!lock) return std::unexpected(auth_required());
    // Read before clearing, since revocation needs the tokens. A failed read does not stop the
    // disconnect: the vault is still cleared, and the revocation is reported as unavailable.
    auto saved = oauth_vault_read(vault);
    if (!oauth_vault_clear(vault)) return std::unexpected(auth_required());
    auto updated = mcp_credentials::connector_oauth_update(*context.extensions, id, *user, false);
    // The tokens are gone here whatever the store says, so the server is asked to revoke
    // them even when the mark could not be cleared.
    RevocationOutcome outcome =
        saved ? revoke_within(context, target->url, *saved) : RevocationOutcome::unavailable;
    if (!updated) return std::unexpected(updated.error());
    return json::object({{"disconnected", true},
                         {"revocation", std::string(oauth_revocation_text(outcome))},
                         {"message", std::string(revocation_message(outcome))}});
}

namespace {

// Same code as auth_required but another text, for when no stored authorization is left.
CommandError sign_in_again() { return CommandError("MCP_AUTH_REQUIRED", "此 MCP 需要浏览器授权"); }

// The access token of a stored record, and whether it can still be sent a minute from now.
struct StoredToken {
    std::string access;
    bool fresh = false;
};

Result<StoredToken> stored_token(const SavedAuthorization& s) {
    if (!s.credentials.token_response) return std::unexpected(auth_required());
    // "OAuth client binding changed": tokens stored for another client are not used.
    if (s.client && !mcp_oauth_target_eq(*s.client, s.credentials)) return std::unexpected(auth_required());
    const json::Value& token = *s.credentials.token_response;
    const json::Value* access = token.find("access_token");
    if (!access || !access->is_string()) return std::unexpected(auth_required());
    const json::Value* expires = token.find("expires_in");
    auto now = oauth_unix_now();
    // Received at 1000 with expires_in 3600, a token ends at 4600: at 4539 it is fresh, at 4540 no
    // longer. If the lifetime, the time of receipt or the clock is missing it counts as fresh, and
    // is replaced only once the caller reports it as refused.
    bool fresh = !expires || !expires->is_integer() || !s.credentials.token_received_at || !now ||
                 *s.credentials.token_received_at + static_cast<std::int64_t>(expires->to_f64()) > *now + 60;
    return StoredToken{access->as_string(), fresh};
}

}  // namespace

// The first read takes no lock, so a usable token is returned without waiting. `refused` is a
// token the server has turned down; it is not returned again even if it looks fresh.
Result<std::string> oauth_connection_token(const McpOAuthContext& context, const OAuthVault& vault,
                                           const std::string& server_url, const std::optional<std::string>& refused) {
    auto first = oauth_vault_read(vault);
    if (!first || !*first) return std::unexpected(auth_required());
    auto seen = stored_token(**first);
    if (!seen) return std::unexpected(seen.error());
    if (seen->fresh && seen->access != refused) return seen->access;

    auto lock = oauth_vault_lock(vault);
    if (!lock) return std::unexpected(auth_required());
    // Read again under the lock, because another caller may have refreshed meanwhile. Its new
    // token is then returned instead of refreshing a second time.
    auto saved = oauth_vault_read(vault);
    if (!saved) return std::unexpected(auth_required());
    if (!*saved) return std::unexpected(sign_in_again());
    const SavedAuthorization& s = **saved;
    auto current = stored_token(s);
    if (!current) return std::unexpected(current.error());
    if (current->fresh && current->access != refused) return current->access;
    OAuthFlow flow(server_url, context.client, std::make_shared<MemoryCredentials>());
    if (!flow.discover()) return std::unexpected(auth_required());
    auto refreshed = flow.refresh(s.credentials, s.client ? std::optional(s.client->client_secret) : std::nullopt);
    if (!refreshed) {
        // The grant is gone, so the vault is cleared and later calls fail without asking the
        // server. After other errors the credentials stay, and a later call can try again.
        if (refreshed.error() == kInvalidGrant) {
            (void)oauth_vault_clear(vault);
            return std::unexpected(sign_in_again());
        }
        return std::unexpected(auth_required());
    }
    // Stored before the token is handed out, since a server may replace the refresh token at each
    // use and the old one would then be worthless.
    if (!oauth_vault_save(vault, *refreshed)) return std::unexpected(auth_required());
    return refreshed->token_response->find("access_token")->as_string();
}

Result<json::Value> mcp_oauth_pending_body(const McpOAuthContext& context, const std::string& id) {
    auto user = context.signed_in_user_id();
    if (!user) return std::unexpected(user.error());
    // The lookup serves only as a check: an unknown connector gives its error, not the empty value
    // that stands for no outstanding sign-in.
    if (auto found = mcp_credentials::oauth_connector_lookup(*context.extensions, id, *user); !found)
        return std::unexpected(found.error());
    return oauth_pending_latest(*context.oauth, *user, id);
}

}  // namespace tellan::mcp_oauth

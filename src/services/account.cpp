// current_user_id, fresh_account_tokens, auth_status and auth_logout.
#include "services/account.hpp"

#include "app/managed_state.hpp"
#include "services/identity_http.hpp"

namespace tellan::services {
namespace {

constexpr std::uint64_t kFreshMargin = 30;
// How long a signed-in user id and its tokens read from the store are taken as current while
// the account's change mark stays the same: a change made past this program (the keyring's own
// tools) shows within it.
constexpr auto kSignedInLife = std::chrono::seconds(1);

std::unexpected<CommandError> sign_in_required() { return fail("AUTH_REQUIRED", "请先登录 Tellan"); }

// Tokens count only for the origin that issued them and with a user id: stored tokens
// without one are treated as signed out everywhere.
bool usable_for(const std::optional<Tokens>& tokens, std::string_view origin) {
    return tokens && tokens->identity_origin == origin && !tokens->user_id.empty();
}

// What a read of the store under `mark` found: the signed-in user's tokens, or none.
void keep_read(SignedInCache& cache, const std::string& origin, const std::string& mark,
               std::chrono::steady_clock::time_point read_at, std::optional<Tokens> tokens) {
    std::lock_guard hold(cache.lock);
    cache.valid = true;
    cache.identity_origin = origin;
    cache.mark = mark;
    cache.read_at = read_at;
    cache.user_id = tokens ? std::optional<std::string>(tokens->user_id) : std::nullopt;
    cache.tokens = std::move(tokens);
}

}  // namespace

Result<std::string> current_user_id(const ServiceState& state) {
    auto config = resolve_service_config(state);
    if (!config) return std::unexpected(config.error());
    const std::string& origin = config->identityOrigin;
    auto& cache = state.signed_in_cache();
    // Read before the store, so that a change made after it shows at the next call.
    const auto mark = account_change_mark(origin);
    const auto now = std::chrono::steady_clock::now();
    if (mark) {
        std::lock_guard hold(cache.lock);
        if (cache.valid && cache.identity_origin == origin && cache.mark == *mark && now - cache.read_at < kSignedInLife) {
            if (!cache.user_id) return sign_in_required();
            return *cache.user_id;
        }
    }
    auto tokens = load_account_tokens(state, origin);
    if (!tokens) return std::unexpected(tokens.error());
    std::optional<std::string> user;
    if (usable_for(*tokens, origin)) user = (*tokens)->user_id;
    if (mark) keep_read(cache, origin, *mark, now, user ? *tokens : std::nullopt);
    if (!user) return sign_in_required();
    return *user;
}

Result<Tokens> fresh_account_tokens(const ServiceState& state, const std::string& identity_origin) {
    // Tokens read within the second while the account's mark stayed the same, fresh past the
    // margin, are what the store holds: the locks guard a refresh only.
    auto& cache = state.signed_in_cache();
    const auto mark = account_change_mark(identity_origin);
    const auto now = std::chrono::steady_clock::now();
    if (mark) {
        std::lock_guard hold(cache.lock);
        if (cache.valid && cache.identity_origin == identity_origin && cache.mark == *mark &&
            now - cache.read_at < kSignedInLife && cache.tokens &&
            unix_now_secs() + kFreshMargin < cache.tokens->access_expires_at)
            return *cache.tokens;
    }
    std::lock_guard credential(state.credential_lock());
    auto account = lock_account(identity_origin);
    if (!account) return std::unexpected(account.error());
    auto folder_lock = FileLock::acquire(state.credentials_lock_file());
    if (!folder_lock) return fail("CREDENTIAL_STORE", "无法取得本机授权锁");

    auto stored = load_account_tokens(state, identity_origin);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || (*stored)->user_id.empty()) return sign_in_required();
    Tokens tokens = std::move(**stored);
    if (tokens.identity_origin != identity_origin) return fail("AUTH_REQUIRED", "请重新登录 Tellan");
    if (unix_now_secs() + kFreshMargin < tokens.access_expires_at) {
        if (mark) keep_read(cache, identity_origin, *mark, now, tokens);
        return tokens;
    }

    auto client = origin_client(identity_origin);
    if (!client) return std::unexpected(client.error());
    auto answer = post_form(*client, identity_origin + std::string(kTokenPath),
                            {{"grant_type", "refresh_token"},
                             {"client_id", std::string(kClientId)},
                             {"refresh_token", tokens.refresh_token}});
    if (!answer) return fail("IDENTITY_UNAVAILABLE", "Tellan 身份服务暂时不可达");

    if (answer->status >= 200 && answer->status <= 299) {
        auto parsed = json::from_text<TokenResponse>(answer->body);
        if (!parsed || !token_response_usable(*parsed))
            return fail("INVALID_TOKEN_RESPONSE", "身份服务返回了无效授权");
        Tokens renewed{identity_origin, std::move(parsed->access_token), std::move(parsed->refresh_token),
                       std::move(parsed->user_id), unix_now_secs() + parsed->expires_in};
        if (auto stored_new = store_account_tokens(state, renewed); !stored_new)
            return std::unexpected(stored_new.error());
        return renewed;
    }
    if (answer->status == 400 || answer->status == 401 || answer->status == 403) {
        auto again = load_account_tokens(state, identity_origin);
        if (!again) return std::unexpected(again.error());
        if (*again && ((*again)->access_token != tokens.access_token ||
                       (*again)->refresh_token != tokens.refresh_token)) {
            // Replaced meanwhile by a sign-in of another data folder, which takes no lock file.
            if ((*again)->identity_origin == identity_origin && unix_now_secs() + kFreshMargin < (*again)->access_expires_at)
                return std::move(**again);
            return fail("IDENTITY_UNAVAILABLE", "本机授权已更新，请稍后重试");
        }
        if (auto removed = delete_account_tokens(state, identity_origin); !removed)
            return std::unexpected(removed.error());
        return fail("AUTH_EXPIRED", "Tellan 授权已失效，请重新登录");
    }
    return fail("IDENTITY_UNAVAILABLE", "Tellan 身份服务暂时不可达");
}

Result<AuthStatus> auth_status(app::CommandContext&, app::Managed<ServiceState> state) {
    std::optional<std::string> last_error;
    {
        std::lock_guard lock(state->flow().lock);
        if (state->flow().flow.active) return AuthStatus{"waiting", std::nullopt, std::nullopt};
        last_error = state->flow().flow.last_error;
    }
    auto config = resolve_service_config(*state);
    if (!config) return AuthStatus{"unconfigured", std::nullopt, last_error};
    auto tokens = load_account_tokens(*state, config->identityOrigin);
    if (!tokens) return std::unexpected(tokens.error());
    if (usable_for(*tokens, config->identityOrigin)) return AuthStatus{"connected", (*tokens)->user_id, last_error};
    return AuthStatus{"disconnected", std::nullopt, last_error};
}

Result<AuthStatus> auth_logout(app::CommandContext& ctx, app::Managed<ServiceState> state) {
    {
        std::lock_guard lock(state->flow().lock);
        if (state->flow().flow.active) return fail("AUTH_IN_PROGRESS", "请先完成当前登录流程");
    }
    // Only a sign-out that goes ahead stops the agent runtime.
    if (const auto* runtime = ctx.state.try_get<AgentRuntimeStop>(); runtime && runtime->stop) runtime->stop();

    auto config = resolve_service_config(*state);
    if (!config) return std::unexpected(config.error());
    std::lock_guard credential(state->credential_lock());
    auto account = lock_account(config->identityOrigin);
    if (!account) return std::unexpected(account.error());
    auto tokens = load_account_tokens(*state, config->identityOrigin);
    if (!tokens) return std::unexpected(tokens.error());
    if (*tokens && (*tokens)->identity_origin == config->identityOrigin) {
        // The revocation is a courtesy: whatever it answers, the tokens are deleted below.
        if (auto client = origin_client(config->identityOrigin))
            (void)post_form(*client, config->identityOrigin + std::string(kRevokePath),
                            {{"client_id", std::string(kClientId)}, {"token", (*tokens)->refresh_token}});
    }
    if (auto removed = delete_account_tokens(*state, config->identityOrigin); !removed)
        return std::unexpected(removed.error());
    return AuthStatus{"disconnected", std::nullopt, std::nullopt};
}

}  // namespace tellan::services

// The signed-in account's forms: the sign-in state, the profile as the gateway sends it and
// as the web view gets it, the stored authorisation of a remote MCP server, and the image
// references of a conversation history.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/untagged.hpp"

namespace tellan::records {

struct AuthStatus {
    std::string state;  // unconfigured, disconnected, waiting, connected
    std::optional<std::string> userId;
    std::optional<std::string> error;
    friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};
constexpr auto json_record(json::tag<AuthStatus>) {
    using namespace json::decl;
    return record<AuthStatus>("AuthStatus", skipping, field("state", &AuthStatus::state),
                              field("userId", &AuthStatus::userId), field("error", &AuthStatus::error));
}

struct AvatarUpload {
    std::string version;
    friend bool operator==(const AvatarUpload&, const AvatarUpload&) = default;
};
constexpr auto json_record(json::tag<AvatarUpload>) {
    using namespace json::decl;
    return record<AvatarUpload>("AvatarUpload", skipping, field("version", &AvatarUpload::version));
}
struct AvatarPreset {
    std::string id;
    friend bool operator==(const AvatarPreset&, const AvatarPreset&) = default;
};
constexpr auto json_record(json::tag<AvatarPreset>) {
    using namespace json::decl;
    return record<AvatarPreset>("AvatarPreset", skipping, field("id", &AvatarPreset::id));
}
struct Avatar : std::variant<AvatarUpload, AvatarPreset> {
    using variant::variant;
};
constexpr auto json_tagged(json::tag<Avatar>) { return json::tagged<Avatar>("Avatar", "kind", {"upload", "preset"}); }

// PROFILE_RESPONSE unless a preset avatar names one of the built-in pictures.
Result<void> check_avatar(const Avatar& avatar);

struct WireProfile {
    std::string accountId;
    std::string email;
    std::optional<Avatar> avatar;
    std::optional<std::string> nickname;
    friend bool operator==(const WireProfile&, const WireProfile&) = default;
};
constexpr auto json_record(json::tag<WireProfile>) {
    using namespace json::decl;
    using P = WireProfile;
    return record<P>("WireProfile", skipping, field("accountId", &P::accountId), field("email", &P::email),
                     field("avatar", &P::avatar), field("nickname", &P::nickname));
}

struct ProfileResponse {
    WireProfile profile;
    friend bool operator==(const ProfileResponse&, const ProfileResponse&) = default;
};
constexpr auto json_record(json::tag<ProfileResponse>) {
    using namespace json::decl;
    return record<ProfileResponse>("ProfileResponse", skipping, field("profile", &ProfileResponse::profile));
}

// The profile view; written as a JSON value.
struct AccountProfile {
    std::string accountId;
    std::string email;
    std::optional<std::string> nickname;
    std::optional<Avatar> avatar;
    std::optional<std::string> avatarDataUrl;
    friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};
constexpr auto json_record(json::tag<AccountProfile>) {
    using namespace json::decl;
    using P = AccountProfile;
    return record<P>("AccountProfile", skipping, field("accountId", &P::accountId), field("email", &P::email),
                     field("nickname", &P::nickname), field("avatar", &P::avatar),
                     field("avatarDataUrl", &P::avatarDataUrl));
}

// A remote MCP server's authorisation as configured: its client and credentials.
struct ConfiguredAuthorization {
    json::Value client;
    json::Value credentials;
    friend bool operator==(const ConfiguredAuthorization&, const ConfiguredAuthorization&) = default;
};
constexpr auto json_record(json::tag<ConfiguredAuthorization>) {
    using namespace json::decl;
    using A = ConfiguredAuthorization;
    return record<A>("ConfiguredAuthorization", skipping, field("client", &A::client),
                     field("credentials", &A::credentials));
}
// A token set obtained for a remote MCP server.
struct StoredTokenSet {
    std::string client_id;
    std::optional<json::Value> token_response;
    std::optional<json::Value> granted_scopes;
    std::optional<json::Value> token_received_at;
    std::optional<json::Value> issuer;
    friend bool operator==(const StoredTokenSet&, const StoredTokenSet&) = default;
};
constexpr auto json_record(json::tag<StoredTokenSet>) {
    using namespace json::decl;
    using S = StoredTokenSet;
    return record<S>("StoredTokenSet", skipping, field("client_id", &S::client_id),
                     field("token_response", &S::token_response), field("granted_scopes", &S::granted_scopes),
                     field("token_received_at", &S::token_received_at), field("issuer", &S::issuer));
}
struct SavedAuthorization : std::variant<ConfiguredAuthorization, StoredTokenSet> {
    using variant::variant;
};
constexpr auto json_untagged(json::tag<SavedAuthorization>) {
    return json::untagged<SavedAuthorization>("SavedAuthorization");
}

// The ids of the images a history's messages carry, in history order, at most `limit`;
// with `users_only`, of the messages whose role is "user" only.
std::vector<std::string> history_image_ids(const json::Value& history, bool users_only, std::size_t limit);
// The same over every message from the newest to the oldest, each message's images in order.
std::vector<std::string> recent_history_image_ids(const json::Value& history, std::size_t limit);

}  // namespace tellan::records

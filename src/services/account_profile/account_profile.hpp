// account_profile: the signed-in account's profile from the identity service, its uploaded
// avatar inline as a data: URL.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/command_table.hpp"
#include "services/service_state.hpp"

namespace tellan::services {

// As fetch_account_profile fills it, exactly one of id and version is set, chosen by kind.
struct Avatar {
    std::string kind;                    // "preset" or "upload"
    std::optional<std::string> id;       // preset
    std::optional<std::string> version;  // upload
};

constexpr auto json_record(json::tag<Avatar>) {
    using namespace json::decl;
    // An empty id or version is left out of the JSON, so a preset carries no version member and an
    // upload no id.
    return record<Avatar>("Avatar", skipping, field("kind", &Avatar::kind), field("id", &Avatar::id).skip_if_none(),
                          field("version", &Avatar::version).skip_if_none());
}

struct AccountProfile {
    std::string accountId;
    std::string email;
    std::optional<std::string> nickname;
    // Empty when the answer's avatar is missing or null.
    std::optional<Avatar> avatar;
    // Set only for an uploaded avatar whose image was fetched and passed its checks. It stays
    // empty for a preset and when the image request answers 404.
    std::optional<std::string> avatarDataUrl;
};

constexpr auto json_record(json::tag<AccountProfile>) {
    using namespace json::decl;
    return record<AccountProfile>("AccountProfile", rejecting, field("accountId", &AccountProfile::accountId),
                                  field("email", &AccountProfile::email), field("nickname", &AccountProfile::nickname),
                                  field("avatar", &AccountProfile::avatar),
                                  field("avatarDataUrl", &AccountProfile::avatarDataUrl));
}

// Width and height from a WebP file's headers, without decoding it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_dimensions(std::string_view bytes);
bool uuid_text(std::string_view text);

// Fails with ACCOUNT_CHANGED when the profile returned for the token belongs to another account
// than account_id.
Result<AccountProfile> fetch_account_profile(const std::string& identity_origin, const std::string& access_token,
                                             const std::string& account_id);
// Adds the token and the checks that accountId is still the signed-in user around
// fetch_account_profile.
Result<AccountProfile> account_profile(app::CommandContext& ctx, app::Managed<ServiceState> state, std::string accountId);

}  // namespace tellan::services

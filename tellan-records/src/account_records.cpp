// Avatar preset check and history image references.
#include "tellan/records/account_records.hpp"

#include <algorithm>
#include <array>

namespace tellan::records {

// Only the preset alternative is checked, by exact match against the list; an avatar of another
// kind passes untouched. A new preset must be added here or it is refused.
Result<void> check_avatar(const Avatar& avatar) {
    static constexpr std::array<std::string_view, 6> kPresets = {"summit", "orbit", "globe", "coast", "terrain", "compass"};
    if (const auto* preset = std::get_if<AvatarPreset>(&avatar);
        preset && std::find(kPresets.begin(), kPresets.end(), preset->id) == kPresets.end())
        return fail("PROFILE_RESPONSE", "账号头像预设无效");
    return {};
}

namespace {

// Appends the message's image ids until `ids` holds `limit`; false once it does.
bool take_message_images(const json::Value& message, bool users_only, std::size_t limit,
                         std::vector<std::string>& ids) {
    // True means "go on with the next message", so malformed or filtered messages are passed over
    // and do not end the walk.
    if (!message.is_object()) return true;
    if (users_only) {
        const json::Value* role = message.find("role");
        if (!role || !role->is_string() || role->as_string() != "user") return true;
    }
    const json::Value* images = message.find("images");
    if (!images || !images->is_array()) return true;
    for (const auto& image : images->as_array()) {
        // Tested before each image, so a limit of 0 yields nothing. With limit 2 and three images,
        // the third one returns false.
        if (ids.size() >= limit) return false;
        // An image without a string id is skipped and uses up none of the limit.
        const json::Value* id = image.is_object() ? image.find("id") : nullptr;
        if (id && id->is_string()) ids.push_back(std::string(id->as_string()));
    }
    return true;
}

}  // namespace

// Ids come in history order, repeats included.
std::vector<std::string> history_image_ids(const json::Value& history, bool users_only, std::size_t limit) {
    std::vector<std::string> ids;
    if (!history.is_array()) return ids;
    for (const auto& message : history.as_array())
        if (!take_message_images(message, users_only, limit, ids)) break;
    return ids;
}

std::vector<std::string> recent_history_image_ids(const json::Value& history, std::size_t limit) {
    std::vector<std::string> ids;
    if (!history.is_array()) return ids;
    const auto& messages = history.as_array();
    // Messages run newest first, but images inside one keep their order: [a, b], [c, d] with limit
    // 3 gives c, d, a.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (!take_message_images(*it, false, limit, ids)) break;
    return ids;
}

}  // namespace tellan::records

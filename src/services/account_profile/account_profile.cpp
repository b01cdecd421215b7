/*
 * Fetches the signed-in account's profile over HTTP, checks the answer field by field and, for an
 * uploaded avatar, fetches the image and embeds it as a data: URL. account_profile supplies the
 * origin and token, and compares the current user with the requested account both before and after
 * the fetch, so a switch in between ends in ACCOUNT_CHANGED instead of a stale profile.
 * fetch_account_profile makes both requests with one client and reads their bodies through
 * capped_get, which bounds what is held in memory. The WebP and UUID checks look only at the bytes
 * or text they are given.
 */
#include "services/account_profile/account_profile.hpp"

#include <algorithm>
#include <chrono>

#include "services/account.hpp"
#include "services/gateway.hpp"
#include "services/gateway_commands.hpp"
#include "services/identity_http.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::services {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kProfileLimit = 16384;
// Counts the raw image bytes. Base64 turns three bytes into four characters, so a full 524288-byte
// image becomes 699052 characters in the data: URL.
constexpr std::size_t kAvatarLimit = 524288;
constexpr auto kRequestLimit = 10s;
// A preset id outside this list fails the whole profile, so a new preset has to be added here
// before an account can use it.
constexpr std::string_view kPresets[] = {"summit", "orbit", "globe", "coast", "terrain", "compass"};

std::unexpected<CommandError> response_error(std::string_view message = "账号资料响应无效") {
    return fail("PROFILE_RESPONSE", std::string(message));
}
std::unexpected<CommandError> unavailable(std::string_view message = "账号资料暂未同步，请稍后重试") {
    return fail("PROFILE_UNAVAILABLE", std::string(message));
}

// Reads b[at] and b[at + 1] unchecked, so callers test the size first. The casts keep bytes of
// 0x80 and above from being sign-extended. Bytes 00 02 give 512.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | (static_cast<unsigned char>(b[at + 2]) << 16); }

// Collects at most `limit` + 1 bytes of a body; more means too large.
std::optional<GatewayAnswer> capped_get(const http::Client& client, const std::string& url, std::size_t limit) {
    // Empty when no status was received. Otherwise the caller has to test both body_broken and the
    // body size before using the body.
    GatewayAnswer answer;
    bool over = false;
    http::StreamReceiver receiver{[&](long status, const http::StreamReceiver::Headers& headers) {
                                      answer.status = status;
                                      answer.headers = headers;
                                      return true;
                                  },
                                  [&](std::string_view bytes) {
                                      // Room is left for one byte past the limit, which marks the
                                      // body as too large. With a limit of 16384 and 16380 bytes
                                      // held, a 100-byte piece adds 5, giving 16385, and the
                                      // stream is stopped. Stopping there also keeps the
                                      // subtraction from wrapping.
                                      answer.body.append(bytes.substr(0, limit + 1 - answer.body.size()));
                                      over = answer.body.size() > limit;
                                      return !over;
                                  }};
    auto end = client.stream("GET", url, nullptr, receiver);
    if (end.error && end.status == 0) return std::nullopt;
    answer.status = end.status;
    answer.body_broken = end.error.has_value();
    return answer;
}

bool white_space_at_ends(std::string_view text) { return text::trim(text).size() != text.size(); }

// Control characters as the profile rules count them, including U+0080 to U+009F.
bool control_char(std::string_view text) { return text::has_control_char(text); }

}  // namespace

// Accepts four spellings: 32 bare hex digits, the 36-character hyphenated form, that form in
// braces, and that form after "urn:uuid:". Hex digits may be of either case, but the prefix must
// be lower case.
bool uuid_text(std::string_view t) {
    auto hex_run = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); }); };
    auto hyphenated = [&](std::string_view s) {
        // The size test comes first because the hyphen positions are indexed directly, and because
        // hex_run is true for an empty piece.
        return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' && hex_run(s.substr(0, 8)) &&
               hex_run(s.substr(9, 4)) && hex_run(s.substr(14, 4)) && hex_run(s.substr(19, 4)) && hex_run(s.substr(24));
    };
    if (t.size() == 32) return hex_run(t);
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated(t.substr(1, 36));
    if (t.starts_with("urn:uuid:")) return hyphenated(t.substr(9));
    return hyphenated(t);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_dimensions(std::string_view b) {
    // Sixteen bytes cover the RIFF tag, its size, the WEBP tag and the first chunk's tag, so the
    // substr calls below stay in range. The RIFF size itself is not compared with the data.
    if (b.size() < 16 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return std::nullopt;
    auto chunk = b.substr(12, 4);
    if (chunk == "VP8 " && b.size() >= 30) {
        if (static_cast<unsigned char>(b[23]) != 0x9d || static_cast<unsigned char>(b[24]) != 0x01 ||
            static_cast<unsigned char>(b[25]) != 0x2a)
            return std::nullopt;
        // The low 14 bits hold the size and the top two a scaling hint, which the mask drops. A
        // size of 0 can come out here; the caller's range check refuses it.
        return std::pair{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
    }
    if (chunk == "VP8L" && b.size() >= 25) {
        if (static_cast<unsigned char>(b[20]) != 0x2f) return std::nullopt;
        std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
        // Width minus one sits in the low 14 bits and height minus one in the next 14. For
        // example, 0x007FC1FF holds 511 in both and gives 512 by 512.
        return std::pair{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    // The extended header stores the canvas width and height, each minus one, in three bytes.
    // Bytes FF 01 00 read as 511 and give 512.
    if (chunk == "VP8X" && b.size() >= 30) return std::pair{le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
}

Result<AccountProfile> fetch_account_profile(const std::string& identity_origin, const std::string& access_token,
                                             const std::string& account_id) {
    auto client = origin_client(identity_origin, kRequestLimit, {"Authorization: Bearer " + access_token});
    if (!client) return std::unexpected(client.error());
    auto answer = capped_get(*client, identity_origin + "/api/account/session", kProfileLimit);
    if (!answer) return unavailable();
    // Tested before the general status check so that a refused token asks for a new sign-in
    // instead of a retry.
    if (answer->status == 401 || answer->status == 403) return fail("AUTH_REQUIRED", "请重新登录 Tellan");
    if (answer->status < 200 || answer->status > 299) return unavailable();
    if (answer->body_broken || answer->body.size() > kProfileLimit) return response_error();
    auto body = json::parse(answer->body);
    const json::Value* wire = body ? body->find("profile") : nullptr;
    if (!wire || !wire->is_object()) return response_error();
    auto text_member = [&](std::string_view key) -> const json::Value* { return wire->find(key); };
    const json::Value* id = text_member("accountId");
    const json::Value* email = text_member("email");
    const json::Value* nickname = text_member("nickname");
    const json::Value* avatar = text_member("avatar");
    if (!id || !id->is_string() || !email || !email->is_string()) return response_error();
    // A null nickname counts as absent; another type that is not a string fails the profile.
    if (nickname && !nickname->is_null() && !nickname->is_string()) return response_error();
    std::optional<Avatar> chosen;
    if (avatar && !avatar->is_null()) {
        const json::Value* kind = avatar->find("kind");
        if (!avatar->is_object() || !kind || !kind->is_string()) return response_error();
        // The kind decides which member must be present: "preset" needs id and "upload" needs
        // version. An unknown kind leaves the name empty and is rejected below.
        const std::string member = kind->as_string() == "preset" ? "id" : kind->as_string() == "upload" ? "version" : "";
        const json::Value* value = member.empty() ? nullptr : avatar->find(member);
        if (!value || !value->is_string()) return response_error();
        chosen = Avatar{kind->as_string(), std::nullopt, std::nullopt};
        (member == "id" ? chosen->id : chosen->version) = value->as_string();
    }

    AccountProfile profile{id->as_string(), email->as_string(), std::nullopt, chosen, std::nullopt};
    // The token decides whose profile comes back, so the answer's own account id is compared with
    // the one asked for.
    if (profile.accountId != account_id) return fail("ACCOUNT_CHANGED", "账号已切换，请重试");
    if (profile.email.size() > 254 || control_char(profile.email)) return response_error();
    if (nickname && nickname->is_string()) {
        const std::string& n = nickname->as_string();
        // The length goes through text::char_count, while the email limit above counts bytes. Bad
        // text is refused, not trimmed, so a nickname that is shown is exactly the one received.
        if (n.empty() || text::char_count(n) > 40 || control_char(n) || white_space_at_ends(n))
            return response_error("账号昵称响应无效");
        profile.nickname = n;
    }
    if (!chosen) return profile;
    if (chosen->kind == "preset") {
        if (std::find(std::begin(kPresets), std::end(kPresets), *chosen->id) == std::end(kPresets))
            return response_error("账号头像预设无效");
        return profile;
    }
    // Checked before the version is put into the avatar URL.
    if (!uuid_text(*chosen->version)) return response_error("账号头像版本无效");
    auto image = capped_get(*client, identity_origin + "/api/account/avatar?" + http::form_encode({{"v", *chosen->version}}),
                            kAvatarLimit);
    if (!image) return unavailable("头像暂未同步，请稍后重试");
    // A missing image is the one image failure that still returns the profile: avatar stays set
    // and avatarDataUrl stays empty. The other failures below discard the profile.
    if (image->status == 404) return profile;
    if (image->status == 401 || image->status == 403) return fail("AUTH_REQUIRED", "请重新登录 Tellan");
    if (image->status < 200 || image->status > 299) return unavailable();
    const std::string* type = find_header(image->headers, "content-type");
    if (!type || !std::all_of(type->begin(), type->end(), [](unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }))
        return response_error("账号头像响应无效");
    // Parameters and outer blanks are cut off, so "image/webp ; q=1" compares as "image/webp". The
    // comparison is case-sensitive.
    std::string_view media(*type);
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    if (media != "image/webp") return response_error("账号头像响应无效");
    const std::string& bytes = image->body;
    if (image->body_broken || bytes.size() > kAvatarLimit || bytes.size() < 12 || !bytes.starts_with("RIFF") ||
        bytes.substr(8, 4) != "WEBP")
        return response_error("账号头像响应无效");
    auto size = webp_dimensions(bytes);
    if (!size) return response_error("账号头像响应无效");
    // Both sides must be from 1 to 512 pixels, judged from the headers alone.
    if (size->first < 1 || size->first > 512 || size->second < 1 || size->second > 512)
        return response_error("账号头像尺寸无效");
    profile.avatarDataUrl = "data:image/webp;base64," + base64::encode(bytes);
    return profile;
}

Result<AccountProfile> account_profile(app::CommandContext&, app::Managed<ServiceState> state, std::string accountId) {
    return guarded("PROFILE_UNAVAILABLE", "账号资料同步中断，请重试", [&]() -> Result<AccountProfile> {
        auto config = resolve_service_config(*state);
        if (!config) return std::unexpected(config.error());
        auto tokens = fresh_account_tokens(*state, config->identityOrigin);
        if (!tokens) return std::unexpected(tokens.error());
        // Read after the token step, which can block on locks and the network, so that a switch
        // during that wait is noticed.
        auto user = current_user_id(*state);
        if (!user) return std::unexpected(user.error());
        if (*user != accountId) return fail("ACCOUNT_CHANGED", "账号已切换，请重试");
        auto profile = fetch_account_profile(config->identityOrigin, tokens->access_token, accountId);
        if (!profile) return std::unexpected(profile.error());
        // The fetch can take long enough for the user to sign out or switch, so the account is
        // read again before the profile is handed over.
        auto after = current_user_id(*state);
        if (!after) return std::unexpected(after.error());
        if (*after != accountId) return fail("ACCOUNT_CHANGED", "账号已切换，请重试");
        return std::move(*profile);
    });
}

}  // namespace tellan::services

// Sign-in state, profiles, saved MCP authorisations (untagged) and history image walks.
#include <gtest/gtest.h>

#include "tellan/records/account_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::from_value_text;
using testing::text_error;
using testing::value_error;

// Pins the JSON forms of account records, the order in which saved authorisations are matched, and
// the walks that gather image ids from a chat history. Expected texts are compared whole, so a
// change in key order, null handling or error wording fails here.
TEST(AccountRecords, StatusAndProfileForms) {
    EXPECT_EQ(json::to_text(AuthStatus{"unconfigured", {}, {}}), R"({"state":"unconfigured","userId":null,"error":null})");

    auto bare = json::from_text<ProfileResponse>(R"({"profile":{"accountId":"a1","email":"a@example.com"}})");
    ASSERT_TRUE(bare) << bare.error();
    // The response carries no avatar data address, so the view is built with that member empty and
    // must write it as null.
    const AccountProfile view{bare->profile.accountId, bare->profile.email, bare->profile.nickname,
                              bare->profile.avatar, std::nullopt};
    // Going through a value sorts the keys, whereas the direct text above keeps the declared
    // order.
    EXPECT_EQ(json::to_text(json::to_value(view)),
              R"({"accountId":"a1","avatar":null,"avatarDataUrl":null,"email":"a@example.com","nickname":null})");

    EXPECT_EQ(json::to_text(json::to_value(Avatar{AvatarPreset{"orbit"}})), R"({"id":"orbit","kind":"preset"})");
    EXPECT_EQ(json::to_text(json::to_value(Avatar{AvatarUpload{"v3"}})), R"({"kind":"upload","version":"v3"})");
    // The unknown member x is ignored, not refused.
    EXPECT_EQ(from_value_text<ProfileResponse>(
                  R"({"profile":{"accountId":"a","email":"e","avatar":{"kind":"upload","version":"v3"},"x":1}})")
                  .profile.avatar,
              (std::optional<Avatar>(AvatarUpload{"v3"})));
    EXPECT_EQ(value_error<Avatar>(R"({"id":"orbit"})"), "missing field `kind`");
    // An array is read as the fields in order, so an empty one fails on its length and not on its
    // type.
    EXPECT_EQ(value_error<ProfileResponse>(R"([])"), "invalid length 0, expected struct ProfileResponse with 1 element");
    EXPECT_TRUE(check_avatar(AvatarPreset{"compass"}));
    EXPECT_EQ(check_avatar(AvatarPreset{"moon"}).error().message, "账号头像预设无效");
}

TEST(AccountRecords, SavedAuthorizationTriesItsShapesInOrder) {
    auto configured = json::from_text<SavedAuthorization>(R"({"client":{"id":"c"},"credentials":{"secret_ref":"r"}})");
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_EQ(configured->index(), 0u);
    // The null issuer must be accepted as an absent one.
    auto tokens = json::from_text<SavedAuthorization>(R"({"client_id":"c","token_response":{"access":"x"},"issuer":null})");
    ASSERT_TRUE(tokens) << tokens.error();
    ASSERT_EQ(tokens->index(), 1u);
    EXPECT_EQ(std::get<StoredTokenSet>(*tokens).client_id, "c");
    // A configured shape missing its credentials falls through to the token set, which needs client_id.
    EXPECT_EQ(value_error<SavedAuthorization>(R"({"client":{"id":"c"}})"),
              "data did not match any variant of untagged enum SavedAuthorization");
    // Reading from text adds a position: the quoted word is six characters long, hence column 6.
    EXPECT_EQ(text_error<SavedAuthorization>(R"("text")"),
              "data did not match any variant of untagged enum SavedAuthorization at line 1 column 6");
    EXPECT_EQ(json::to_text(*configured), R"({"client":{"id":"c"},"credentials":{"secret_ref":"r"}})");
}

TEST(AccountRecords, HistoryImageWalks) {
    const auto history = json::parse(
        R"([{"role":"user","images":[{"id":"a"},"b",{"id":7},{"id":"c"}]},
            {"role":"assistant","images":[{"id":"d"}]},
            {"role":"user","images":{"id":"e"}},
            {"images":[{"id":"f"}]},
            "not a message"])")
                             .value();
    // The string "b" and the numeric id 7 are skipped, as are images that are not an array and the
    // message that is plain text. The message without a role still counts.
    EXPECT_EQ(history_image_ids(history, false, 10), (std::vector<std::string>{"a", "c", "d", "f"}));
    // With the flag set, only messages whose role is user count, which drops d and also f, whose
    // message has no role.
    EXPECT_EQ(history_image_ids(history, true, 10), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(history_image_ids(history, false, 3), (std::vector<std::string>{"a", "c", "d"}));
    // Messages are walked from newest to oldest, but ids within a message keep their order, so a
    // stands before c.
    EXPECT_EQ(recent_history_image_ids(history, 10), (std::vector<std::string>{"f", "d", "a", "c"}));
    // The limit cuts inside a message: a still fits, c does not.
    EXPECT_EQ(recent_history_image_ids(history, 3), (std::vector<std::string>{"f", "d", "a"}));
    // A history that is an object instead of an array gives no ids.
    EXPECT_TRUE(recent_history_image_ids(json::parse(R"({"images":[{"id":"a"}]})").value(), 8).empty());
}

}  // namespace
}  // namespace tellan::records

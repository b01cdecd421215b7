/*
 * Checks the bookkeeping of pending sign-ins without any network: records are filed straight into
 * an OAuthState, and then the release, prune, latest, status, cancel and open functions are called
 * on it. A record is bound to an account and a connector, and its state decides what may still
 * happen to it: a waiting one can be cancelled, a saving one cannot. The browser is replaced by a
 * callback, so opening an address can be observed. The last test compares the registered commands
 * with the program's vocabulary.
 */
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/command_vocabulary.hpp"
#include "mcp_oauth/commands.hpp"
#include "mcp_oauth/oauth_state.hpp"
#include "tellan/base/json/record.hpp"
#include "vocabulary_check.hpp"

namespace tellan::mcp_oauth {
namespace {

using namespace std::chrono_literals;

class PendingMap : public ::testing::Test {
protected:
    // Files a record directly, replacing one with the same id. The age is subtracted from the
    // current steady time, so expiry can be tested without waiting. Each record gets its own
    // cancel flag, lowered.
    void file(const std::string& id, const std::string& owner, const std::string& connector, const std::string& state,
              std::chrono::seconds age = 0s, std::string url = "https://as.example/authorize?state=s") {
        oauth.records[id] = PendingAuthorization{owner, connector, "请在浏览器中完成授权", std::move(url),
                                                 std::chrono::steady_clock::now() - age, state,
                                                 std::make_shared<std::atomic<bool>>(false)};
    }
    std::string view(const std::string& id) { return json::to_text(oauth_pending_view(id, oauth.records.at(id))); }
    OAuthState oauth;
};

TEST_F(PendingMap, ReleaseCancelsWaitingSignInsOfTheAccountUnlessOneIsSaving) {
    file("a", "alice", "web", "waiting");
    file("b", "bob", "web", "waiting");
    file("c", "alice", "web", "authorized");
    ASSERT_TRUE(oauth_pending_release(oauth, "web", "alice"));
    EXPECT_EQ(view("a"), R"({"authorizationId":"a","connectorId":"web","message":"授权已取消","state":"cancelled"})");
    // The state alone is not enough: the shared flag is what other holders of the record's sign-in
    // can see, so both must change.
    EXPECT_TRUE(oauth.records.at("a").cancel_flag->load());
    EXPECT_EQ(oauth.records.at("b").state, "waiting");
    EXPECT_EQ(oauth.records.at("c").state, "authorized");
    EXPECT_TRUE(oauth_connector_busy(oauth.records, "web"));  // bob's still counts
    // A connector without records is released successfully.
    EXPECT_TRUE(oauth_pending_release(oauth, "none", "alice"));

    file("d", "alice", "web", "saving");
    file("e", "alice", "web", "waiting");
    EXPECT_EQ(oauth_pending_release(oauth, "web", "alice").error(),
              CommandError("MCP_AUTH_BUSY", "授权正在保存，请稍后再操作"));
    // The release is all or nothing: one saving record refuses it, and the waiting one beside it
    // stays untouched.
    EXPECT_EQ(oauth.records.at("e").state, "waiting");
}

// The limit is inclusive: 600 seconds is dropped and 599 kept. The younger record is real time
// away from expiry by just one second, so nothing slow may come between filing and pruning.
TEST_F(PendingMap, PruneDropsRecordsOfTenMinutesAndPendingShowsTheLatestOutstanding) {
    file("old", "alice", "web", "waiting", 600s);
    file("young", "alice", "web", "failed", 599s);
    oauth_pending_prune(oauth.records);
    EXPECT_FALSE(oauth.records.contains("old"));
    EXPECT_TRUE(oauth.records.contains("young"));

    // The only record left has failed, so it no longer counts as outstanding and the answer is
    // null.
    EXPECT_TRUE(oauth_pending_latest(oauth, "alice", "web").is_null());
    file("w1", "alice", "web", "waiting", 5s);
    file("w2", "alice", "web", "saving", 1s);
    file("w3", "bob", "web", "waiting", 0s);
    // Waiting and saving both count, and the later start wins: w2 is 1 second old, w1 is 5. The
    // newest, w3, belongs to bob and is passed over.
    EXPECT_EQ(oauth_pending_latest(oauth, "alice", "web").find("authorizationId")->as_string(), "w2");
}

TEST_F(PendingMap, StatusCancelAndOpenSeeOnlyTheAccountsRecords) {
    file("w", "alice", "web", "waiting");
    file("s", "alice", "web", "saving");
    // Another account's record gives the same error as a missing id, so the answer does not reveal
    // that it exists.
    EXPECT_EQ(oauth_status(oauth, "bob", "w").error(), CommandError("MCP_AUTH_NOT_FOUND", "未找到此授权"));
    EXPECT_EQ(oauth_status(oauth, "alice", "missing").error(), CommandError("MCP_AUTH_NOT_FOUND", "未找到此授权"));
    // Cancelling during the save is no error: the record comes back unchanged and its flag stays
    // down.
    EXPECT_EQ(json::to_text(oauth_cancel(oauth, "alice", "s").value()),
              R"({"authorizationId":"s","connectorId":"web","message":"请在浏览器中完成授权","state":"saving"})");
    EXPECT_FALSE(oauth.records.at("s").cancel_flag->load());
    auto first = oauth_cancel(oauth, "alice", "w").value();
    EXPECT_EQ(first.find("state")->as_string(), "cancelled");
    // A second cancel changes nothing and returns the same view.
    EXPECT_EQ(oauth_cancel(oauth, "alice", "w").value(), first);
    EXPECT_EQ(oauth_open(oauth, "alice", "w").error(), CommandError("MCP_AUTH_NOT_FOUND", "授权已结束，请重新发起"));

    std::vector<std::string> opened;
    oauth.open_browser = [&](const std::string& url) -> std::expected<void, std::string> {
        opened.push_back(url);
        return {};
    };
    struct Case {
        const char* url;
        const char* message;  // empty: opened
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123/authorize?x=1", ""},
        {"https://as.example/authorize", ""},
        {"http://127.0.0.2/authorize", "授权地址必须使用 HTTPS 或本机 HTTP"},
        {"http://example.com/authorize", "授权地址必须使用 HTTPS 或本机 HTTP"},
        {"https://user@as.example/authorize", "授权地址必须使用 HTTPS 或本机 HTTP"},
        {"https://as.example/authorize#frag", "授权地址必须使用 HTTPS 或本机 HTTP"},
        {"not a url", "授权地址无效"},
    };
    for (const auto& c : cases) {
        // Filing under the same id replaces the previous record, so each address starts from a
        // fresh waiting sign-in.
        file("o", "alice", "other", "waiting", 0s, c.url);
        auto r = oauth_open(oauth, "alice", "o");
        EXPECT_EQ(r ? std::string() : r.error().message, c.message) << c.url;
    }
    // Just the two accepted addresses reached the browser callback; the refused ones were stopped
    // before it.
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:8123/authorize?x=1", "https://as.example/authorize"}));
    oauth.open_browser = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no"); };
    file("o", "alice", "other", "waiting");
    EXPECT_EQ(oauth_open(oauth, "alice", "o").error(),
              CommandError("MCP_AUTH_BROWSER", "无法打开授权浏览器，请检查系统默认浏览器"));
}

TEST(OAuthCommands, FollowTheirRows) {
    app::CommandTable table;
    add_oauth_commands(table);
    // The count catches a command added or lost, which the loop below would not notice because it
    // visits only registered names.
    EXPECT_EQ(table.names().size(), 6u);
    for (const auto& name : table.names()) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(table.find(name)->kind, row->kind) << name;
        auto params = app::vocabulary_params(*row);
        ASSERT_TRUE(params) << name;
        EXPECT_TRUE(app::testing::MatchesRow(table.find(name)->params, *params)) << name;
    }
}

}  // namespace
}  // namespace tellan::mcp_oauth

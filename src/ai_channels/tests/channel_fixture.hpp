// A process's state with the AI channels on a private folder, keys in memory, a signed-in
// account that a test can switch, and the channel commands in the table.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai_channels/channel_store.hpp"
#include "ai_channels/setup.hpp"
#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::ai_channels::testing {

namespace fs = std::filesystem;

// Nothing is escaped, so the id must be plain JSON text. `extra` lands just before the closing
// brace and must bring its own leading comma, as in `,"thinking":"adaptive"`.
inline std::string model_json(std::string_view id, unsigned context = 32000, unsigned output = 4096,
                              std::string_view extra = "") {
    return fmt::format(R"({{"id":"{}","name":"{} model","contextWindow":{},"maxOutputTokens":{}{}}})", id, id, context,
                       output, extra);
}

class ChannelHarness {
public:
    // The random folder name keeps harnesses that run at the same time off each other's store.
    ChannelHarness() : folder_(fs::temp_directory_path() / ("tellan-ai-channels-" + random_uuid_v4())) {
        channels_ = std::make_shared<AiChannels>();
        channels_->folder = folder_ / "ai-channels";
        channels_->keys = keys_;
        harness_.state().manage<AiChannels>(channels_);
        // The lambda reads `user_` on each call, so `sign_in` takes effect for the next command
        // without rebuilding anything. An empty user means signed out.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard lock(user_lock_);
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
        add_ai_channel_commands(harness_.table());
    }
    ~ChannelHarness() {
        // The error code overload is used because a throw from a destructor would end the whole
        // test program.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    void sign_in(std::string user) {
        std::lock_guard lock(user_lock_);
        user_ = std::move(user);
    }
    app::InvokeReply call(std::string_view command, std::string_view args) { return harness_.call_json(command, args); }
    // A refusal is recorded as a test failure but does not stop the test.
    json::Value ok(std::string_view command, std::string_view args) {
        auto reply = call(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << reply.json;
        return json::parse(reply.json).value_or(json::Value());
    }
    // Saves a channel over `base` and gives its view.
    json::Value save(std::string_view name, std::string_view key, std::string_view models = "",
                     std::string_view base = "http://127.0.0.1:9/v1", std::string_view protocol = "chatCompletions",
                     std::string_view id = "") {
        // An empty id or key leaves its member out altogether instead of sending an empty string.
        // No id creates a channel, an id updates that one, and an update without a key keeps the
        // stored key.
        const std::string id_member = id.empty() ? "" : fmt::format(R"("id":"{}",)", id);
        const std::string key_member = key.empty() ? "" : fmt::format(R"(,"apiKey":"{}")", key);
        return ok("ai_channel_save",
                  fmt::format(R"({{"draft":{{{}"name":"{}","baseUrl":"{}","protocol":"{}","enabled":true,"models":[{}]{}}}}})",
                              id_member, name, base, protocol, models.empty() ? model_json("m1") : std::string(models),
                              key_member));
    }
    // Each call opens a connection of its own, so tests see what was really committed.
    sqlite::Database db() { return channels_store_open(*channels_).value(); }
    // Reads the first column only. SQL NULL comes back as the text NULL, so it cannot be told from
    // a stored string of that spelling.
    std::vector<std::string> column(const std::string& sql) {
        auto d = db();
        auto st = d.prepare(sql).value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.is_null(0) ? "NULL" : st.column_text(0));
        return out;
    }
    // The assertion returns from this helper only, so the calling test carries on after a failed
    // statement.
    void exec(const std::string& sql) { ASSERT_TRUE(db().exec(sql)) << sql; }

    AiChannels& channels() { return *channels_; }
    const std::shared_ptr<AiChannels>& shared_channels() const { return channels_; }
    platform::MemoryCredentialStore& keys() { return *keys_; }
    app::ManagedState& state() { return harness_.state(); }
    app::testing::AppHarness& harness() { return harness_; }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    std::shared_ptr<platform::MemoryCredentialStore> keys_ = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<AiChannels> channels_;
    app::testing::AppHarness harness_;
    std::mutex user_lock_;
    // Tests start signed in, and rows they insert by hand name this same owner.
    std::string user_ = "user-1";
};

}  // namespace tellan::ai_channels::testing

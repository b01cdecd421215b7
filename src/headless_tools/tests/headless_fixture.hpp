// A desktop process state with a signed-in account and a conversation whose workspace is a
// fresh folder, and calls of the executor against it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "app/account.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "headless_tools/executor.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::headless_tools::testing {

namespace stdfs = std::filesystem;

class HeadlessTest : public ::testing::Test {
protected:

    void SetUp() override {
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(user_lock_);
            if (user_.empty()) return std::unexpected(CommandError{"AUTH_REQUIRED", "请先登录 Tellan"});
            return user_;
        }});
        workspace_ = app::testing::test_root() /
                     ("headless-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        stdfs::remove_all(workspace_);
        stdfs::create_directories(workspace_);
        workspace_ = stdfs::canonical(workspace_);
        // A conversation stays bound to its first workspace, so each test has its own.
        static int serial = 0;
        conversation_ = "conv-headless-" + std::to_string(++serial);
        set_permission(WorkspacePermission::fullAccess);
    }

    void set_permission(WorkspacePermission permission) { set_permission(permission, conversation_); }
    void set_permission(WorkspacePermission permission, const std::string& conversation) {
        auto saved = app::save_workspace_settings(harness_.app(), harness_.state(), conversation, workspace_.string(),
                                                  permission);
        ASSERT_TRUE(saved) << saved.error().message;
    }
    void sign_in(std::string user) {
        std::lock_guard hold(user_lock_);
        user_ = std::move(user);
    }

    Result<json::Value> run(std::string tool, json::Value args, std::string conversation = {}, std::string key = {}) {
        if (conversation.empty()) conversation = conversation_;
        // Plans are stored under ids made from the key, so each test has keys of its own.
        if (key.empty()) key = "ai:run-" + conversation_ + ":call_0123456789";
        HeadlessToolCall call{std::move(args), harness_.state(), std::move(conversation), std::move(tool),
                              std::move(key)};
        auto answer = headless_tool_execute(call);
        expect_no_private_path(answer);
        return answer;
    }
    // Every answer of the suite, result or error, is checked: no path of the workspace or of
    // the program's data folder reaches the agent.
    void expect_no_private_path(const Result<json::Value>& answer) const {
        const std::string text = answer ? json::to_text(*answer) : answer.error().code + " " + answer.error().message;
        for (const auto& folder : {workspace_, harness_.app().data_dir})
            EXPECT_EQ(text.find(folder.string()), std::string::npos) << folder << " in " << text;
    }
    Result<json::Value> run_json(std::string tool, std::string_view args, std::string conversation = {}) {
        return run(std::move(tool), json::parse(args).value(), std::move(conversation));
    }

    mutable app::testing::AppHarness harness_;
    stdfs::path workspace_;
    std::string conversation_;
    std::mutex user_lock_;
    std::string user_ = "alice";
};

inline std::string shown(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : r.error().code + " " + r.error().message;
}

}  // namespace tellan::headless_tools::testing

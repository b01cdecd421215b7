// A desktop process state with a signed-in account and a conversation whose workspace is a
// fresh folder, and calls of the executor against it, without a window or as the window's
// page makes them (native_tool_call for a live run). Every answer is scanned for the
// workspace's and the data folder's paths and for the test's secrets; at the end the stored
// files and what the process logged are scanned for the secrets too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/account.hpp"
#include "app/workspace_settings.hpp"
#include "app_fixture.hpp"
#include "codex_runtime/codex_state.hpp"
#include "headless_tools/executor.hpp"
#include "headless_tools/window_tools.hpp"
#include "tellan/base/fs/atomic_write.hpp"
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
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        workspace_ = app::testing::test_root() / ("headless-" + name);
        stdfs::remove_all(workspace_);
        stdfs::create_directories(workspace_);
        workspace_ = stdfs::canonical(workspace_);
        // A conversation stays bound to its first workspace, so each test has its own.
        static int serial = 0;
        conversation_ = "conv-headless-" + std::to_string(++serial);
        set_permission(WorkspacePermission::fullAccess);
        capture_log(app::testing::test_root() / ("headless-" + name + ".stderr"));
    }
    // Derived suites end with this, before they remove anything of the data folder.
    void TearDown() override {
        expect_no_secret_logged();
        if (!secrets_.empty())
            for (const auto& folder : {workspace_, data_dir()}) expect_no_secret_in_files(folder);
        release_log();
    }

    // A password, key or token of the test that no answer, stored file or log line may carry.
    void secret(std::string value) { secrets_.push_back(std::move(value)); }
    // A file the test itself wrote with a secret in it for the program to read (a credential
    // file of the workspace): the scan of stored files leaves it out.
    void given(const stdfs::path& file) { given_.push_back(stdfs::weakly_canonical(file)); }
    // Points the suite's calls and scans at another process state: a subsystem's own harness.
    void attach(app::ManagedState& state, const stdfs::path& workspace, std::string conversation) {
        state_ = &state;
        workspace_ = stdfs::canonical(workspace);
        conversation_ = std::move(conversation);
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
        HeadlessToolCall call{std::move(args), *state_, std::move(conversation), std::move(tool), std::move(key)};
        auto answer = headless_tool_execute(call);
        expect_no_leak(answer);
        return answer;
    }
    Result<json::Value> run_json(std::string tool, std::string_view args, std::string conversation = {},
                                 std::string key = {}) {
        return run(std::move(tool), json::parse(args).value(), std::move(conversation), std::move(key));
    }
    // The call of a live window turn of the signed-in user in the conversation, through the
    // window's command; its answer is checked as every other.
    Result<json::Value> run_in_window(std::string tool, json::Value args, std::string conversation = {},
                                      std::string execution = "op-1") {
        if (conversation.empty()) conversation = conversation_;
        const std::string run = "window-run-" + conversation;
        if (!codex_) {
            codex_ = std::make_shared<codex_runtime::CodexState>(workspace_.parent_path() / ("codex-" + conversation_));
            harness_.state().manage(codex_);
            add_window_tool_commands(harness_.table());
        }
        {
            std::lock_guard hold(user_lock_);
            std::lock_guard lock(codex_->live_runs->mutex);
            codex_->live_runs->runs[run] = codex_runtime::LiveRun{user_, conversation, user_ + ":" + conversation,
                                                                  nullptr, std::make_shared<std::atomic<bool>>(false)};
        }
        const auto reply = harness_.call("native_tool_call", json::object({{"runId", run},
                                                                           {"conversationId", conversation},
                                                                           {"tool", std::move(tool)},
                                                                           {"arguments", std::move(args)},
                                                                           {"executionId", std::move(execution)}}));
        auto value = json::parse(reply.json);
        Result<json::Value> answer = value ? Result<json::Value>(*value)
                                           : std::unexpected(CommandError{"REPLY_UNREADABLE", reply.json});
        if (!reply.ok && value)
            answer = std::unexpected(CommandError{(*value)["code"].is_string() ? (*value)["code"].as_string() : reply.json,
                                                  (*value)["message"].is_string() ? (*value)["message"].as_string() : ""});
        expect_no_leak(answer);
        return answer;
    }
    Result<json::Value> run_json_in_window(std::string tool, std::string_view args, std::string conversation = {}) {
        return run_in_window(std::move(tool), json::parse(args).value(), std::move(conversation));
    }
    // Every answer of the suite, result or error, is checked: no path of the workspace or of
    // the program's data folder and no secret of the test reaches the agent.
    void expect_no_leak(const Result<json::Value>& answer) const {
        const std::string text = answer ? json::to_text(*answer) : answer.error().code + " " + answer.error().message;
        for (const auto& folder : {workspace_, data_dir()})
            EXPECT_EQ(text.find(folder.string()), std::string::npos) << folder << " in " << text;
        for (const auto& secret : secrets_) EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << text;
    }
    void expect_no_secret_in_files(const stdfs::path& folder) const {
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            if (std::find(given_.begin(), given_.end(), stdfs::weakly_canonical(it->path())) != given_.end()) continue;
            const auto bytes = fs::read_file(it->path());
            if (!bytes) continue;  // gone meanwhile
            for (const auto& secret : secrets_)
                EXPECT_EQ(bytes->find(secret), std::string::npos) << "a secret stored in " << it->path();
        }
    }
    void expect_no_secret_logged() const {
        std::fflush(stderr);
        const std::string log = fs::read_file(log_file_).value_or("");
        for (const auto& secret : secrets_)
            EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log:\n" << log;
    }
    // For the scans' own test, which leaves its secrets behind on purpose.
    void clear_secrets() { secrets_.clear(); }
    const stdfs::path& data_dir() const { return state_->get<app::AppState>().data_dir; }

    mutable app::testing::AppHarness harness_;
    std::shared_ptr<codex_runtime::CodexState> codex_;
    stdfs::path workspace_;
    std::string conversation_;
    std::mutex user_lock_;
    std::string user_ = "alice";

private:
    // What the process and the children that share its error stream write there during the
    // test goes to a file, scanned and then passed on at the end.
    void capture_log(const stdfs::path& file) {
        log_file_ = file;
        std::fflush(stderr);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << file;
        saved_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved_stderr_, 0);
        ASSERT_EQ(::dup2(fd, 2), 2);
        ::close(fd);
    }
    void release_log() {
        if (saved_stderr_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_stderr_, 2);
        ::close(saved_stderr_);
        saved_stderr_ = -1;
        const std::string log = fs::read_file(log_file_).value_or("");
        for (std::size_t done = 0; done < log.size();) {
            const auto n = ::write(2, log.data() + done, log.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        stdfs::remove(log_file_);
    }

    app::ManagedState* state_ = &harness_.state();
    std::vector<std::string> secrets_;
    std::vector<stdfs::path> given_;
    stdfs::path log_file_;
    int saved_stderr_ = -1;
};

inline std::string shown(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : r.error().code + " " + r.error().message;
}

}  // namespace tellan::headless_tools::testing

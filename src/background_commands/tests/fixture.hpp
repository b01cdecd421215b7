// A data folder in the build tree with a signed-in account and a conversation bound to a
// workspace folder, for the background-command tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"

namespace tellan::background_commands::testing {

// Beside the test program: the agent runtime refuses homes under the temporary folder.
inline std::filesystem::path fresh_dir(const std::string& name) {
    static int counter = 0;
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "background-commands-test-data" /
               (std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The agent runtime's sandbox mounts an empty temporary folder over the real one, so a build
// tree under it (the engine's own helper programs, the workspaces) is out of the sandbox's reach.
inline bool sandbox_hides_build_tree() {
    std::error_code ec;
    auto temp = std::filesystem::canonical(std::filesystem::temp_directory_path(), ec);
    if (ec) return false;
    auto here = std::filesystem::read_symlink("/proc/self/exe").lexically_relative(temp);
    return !here.empty() && *here.begin() != "..";
}

inline constexpr const char* kConversation = "conversation-1";

struct World {
    explicit World(const std::string& name, WorkspacePermission permission = WorkspacePermission::confirmEach)
        : root(fresh_dir(name)) {
        auto app = std::make_shared<app::AppState>();
        app->data_dir = root / "data";
        app->ledger_path = app->data_dir / "agent-tasks.sqlite";
        std::filesystem::create_directories(app->data_dir);
        state.manage(app);
        state.emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard hold(lock);
            if (user.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user;
        }});
        workspace = root / "workspace";
        std::filesystem::create_directories(workspace);
        bind(kConversation, workspace, permission);
    }

    void bind(const std::string& conversation, const std::filesystem::path& folder, WorkspacePermission permission) {
        auto saved = app::save_workspace_settings(app(), state, conversation, folder.string(), permission);
        if (!saved) throw std::runtime_error(saved.error().message);
    }
    void sign_in(const std::string& id) {
        std::lock_guard hold(lock);
        user = id;
    }
    app::AppState& app() { return state.get<app::AppState>(); }

    std::filesystem::path root;
    std::filesystem::path workspace;
    app::ManagedState state;
    std::mutex lock;
    std::string user = "user-1";
};

}  // namespace tellan::background_commands::testing

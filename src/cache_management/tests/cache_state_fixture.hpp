// A process state for the cache commands: a data folder of its own with the ledger path,
// a switchable signed-in account, and the tile-cache tree the job runs would leave there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "cache_management/cache_operations.hpp"
#include "cache_tree_fixture.hpp"
#include "gdal_tools.hpp"

namespace tellan::cache_management::testing {

namespace fs = std::filesystem;

inline constexpr const char* kJobA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kJobB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kRevision(64, 'b');

template <class T>
std::string code_of(const Result<T>& r) {
    return r ? "ok" : r.error().code;
}
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "" : r.error().message;
}

class CacheState {
public:
    CacheState() {
        fs::create_directories(data);
        auto app = std::make_shared<app::AppState>();
        app->ledger_path = data / "agent-tasks.sqlite";
        app->data_dir = data;
        state.manage(app);
        state.emplace<app::AccountSource>(app::AccountSource{[flag = signed_in]() -> Result<std::string> {
            if (!*flag) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return std::string("user-1");
        }});
    }
    // No operation of a test outlives it.
    ~CacheState() { EXPECT_TRUE(ensure_idle()) << "an operation was left running"; }

    app::AppState& app() { return state.get<app::AppState>(); }
    void sign_out() { *signed_in = false; }

    // Two per-plan caches (one bound, one not) and one shared revision: nine tiles.
    void make_tree() {
        core::testing::make_plan_cache(cache / kJobA, core::testing::three_tiles(), "p:" + std::string(64, 'a'));
        core::testing::make_plan_cache(cache / kJobB, core::testing::three_tiles(), std::nullopt);
        core::testing::make_shared_cache(cache / "shared" / kRevision, core::testing::three_tiles());
    }

    // The record once its operation has ended.
    CacheOperation wait_end(const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (true) {
            auto record = cache_maintenance_status(state, id);
            if (!record) {
                ADD_FAILURE() << record.error().code;
                return {};
            }
            if (record->state != "running" || std::chrono::steady_clock::now() > deadline) return *record;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    core::testing::TempDir dir{"tellan-cache-commands"};
    fs::path root = fs::canonical(dir.path());
    fs::path data = root / "data";
    fs::path cache = data / "tile-cache";
    std::shared_ptr<bool> signed_in = std::make_shared<bool>(true);
    app::ManagedState state;
};

}  // namespace tellan::cache_management::testing

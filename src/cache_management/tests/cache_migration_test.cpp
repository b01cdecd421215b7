// Migration operations over a real ledger: each job is planned from its job row, plan and
// registered source; jobs that cannot be planned are skipped with a warning.
#include <gtest/gtest.h>

#include "app/tests/imagery_plan_fixture.hpp"
#include "cache_state_fixture.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/core/cache_maintenance/cache_inventory.hpp"
#include "tellan/core/imagery/plan_tile_cache.hpp"
#include "tellan/task_engine/ledger.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::cache_management {
namespace {

using testing::CacheState;
using testing::kJobB;
namespace fs = std::filesystem;

void execute(const fs::path& ledger, std::string_view sql, const std::string& parameter) {
    auto db = sqlite::Database::open(ledger).value();
    auto st = db.prepare(sql).value();
    ASSERT_TRUE(st.bind(1, parameter).run());
}

std::vector<std::string> unknown_ids(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("unknown-" + std::to_string(100000 + i));
    return ids;
}

TEST(CacheMigration, JobsArePlannedFromTheLedgerAndTheRestAreSkippedWithWarnings) {
    CacheState s;
    const auto& ledger_path = s.app().ledger_path;
    app::testing::ImageryPlans plans(ledger_path, "migrate");
    const auto job = plans.job(plans.approved("a"));
    const auto no_plan = plans.job(plans.approved("b"));
    app::testing::ImageryPlans removed(ledger_path, "removed");
    const auto no_source = removed.job(removed.approved("c"));
    execute(ledger_path, "UPDATE jobs SET plan_id='gone' WHERE job_id=?1", no_plan.jobId);
    execute(ledger_path, "DELETE FROM sources WHERE source_id=?1", removed.source().id);
    // The job's cache is bound to its plan hash and its registered source, as its run left it.
    auto ledger = task_engine::ledger_open(ledger_path).value();
    const auto endpoint = task_engine::ledger_source_get(ledger, plans.source().id).value().value().endpoint;
    core::testing::make_plan_cache(s.cache / job.jobId, core::testing::three_tiles(),
                                   core::tile_cache_binding(job.planHash, endpoint, {}));

    auto run = [&](std::optional<std::vector<std::string>> ids) {
        auto id = cache_maintenance_start(s.state, MaintenanceAction::migrate, std::move(ids));
        EXPECT_TRUE(id) << id.error();
        return id ? s.wait_end(*id) : CacheOperation{};
    };

    std::vector<std::string> ids{job.jobId, no_plan.jobId, no_source.jobId};
    const auto unknown = unknown_ids(25);
    ids.insert(ids.end(), unknown.begin(), unknown.end());
    auto migrated = run(ids);
    EXPECT_EQ(migrated.state, "completed");
    EXPECT_EQ(migrated.action, "migrate");
    EXPECT_EQ(migrated.progress.migrated, 3u);
    EXPECT_EQ(migrated.progress.skipped, 27u);
    std::vector<std::string> warnings{no_plan.jobId + "：未找到原计划", no_source.jobId + "：图源已移除"};
    for (std::size_t i = 0; i < 18; ++i) warnings.push_back(unknown[i] + "：未找到任务记录");
    EXPECT_EQ(migrated.progress.warnings, warnings);
    auto inventory = core::scan_cache_inventory(s.cache).value();
    ASSERT_EQ(inventory.sharedCaches.size(), 1u);
    EXPECT_EQ(inventory.sharedCaches[0].tileCount, 3u);

    // Without job ids the inventory's job caches are taken: the migrated one is skipped by the
    // routine, an unknown one gets its warning.
    core::testing::make_plan_cache(s.cache / kJobB, core::testing::three_tiles(), std::nullopt);
    auto all = run(std::nullopt);
    EXPECT_EQ(all.state, "completed");
    EXPECT_EQ(all.progress.migrated, 0u);
    EXPECT_EQ(all.progress.skipped, 4u);
    EXPECT_EQ(all.progress.warnings, std::vector<std::string>{std::string(kJobB) + "：未找到任务记录"});

    auto none = run(std::vector<std::string>{});
    EXPECT_EQ(none.state, "completed");
    EXPECT_EQ(none.progress.migrated + none.progress.skipped, 0u);
    EXPECT_TRUE(none.progress.warnings.empty());

    // At most 100,000 job ids; the skipped count stays exact past the 20 warnings.
    auto most = run(unknown_ids(100000));
    EXPECT_EQ(most.state, "completed");
    EXPECT_EQ(most.progress.skipped, 100000u);
    EXPECT_EQ(most.progress.warnings.size(), 20u);
    auto over = run(unknown_ids(100001));
    EXPECT_EQ(over.state, "failed");
    EXPECT_EQ(over.error, "一次最多迁移十万个历史任务");
    EXPECT_TRUE(ensure_idle());

    // A ledger that cannot be opened ends the migration with its message.
    fs::remove(ledger_path);
    fs::create_directories(ledger_path);
    auto unopened = run(std::nullopt);
    EXPECT_EQ(unopened.state, "failed");
    EXPECT_TRUE(unopened.error && !unopened.error->empty());
}

}  // namespace
}  // namespace tellan::cache_management

// The cache inventory and the relocation preflight over the tile-cache scans.
#include "cache_management/cache_views.hpp"

#include <exception>

#include <algorithm>
#include <cctype>
#include <map>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/shared_tile_cache.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::cache_management {
namespace {

// A step that fails by throwing answers CACHE_ERROR with the failure's text.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
    // An error that the step returns passes through unchanged; the handlers turn thrown failures
    // into the same result type, so callers have one path to check.
    try {
        return step();
    } catch (const std::exception& e) {
        return fail("CACHE_ERROR", e.what());
    } catch (...) {
        return fail("CACHE_ERROR", "缓存读取任务异常结束");
    }
}

Result<void> views_signed_in(const app::ManagedState& state) {
    return guarded([&]() -> Result<void> {
        auto user = app::signed_in_user_id(state);
        if (!user) return std::unexpected(user.error());
        return {};
    });
}

namespace engine = task_engine;

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A download's plan added to what its cache holds: the newest plan names the source.
void add_plan(CacheContent& content, const engine::Plan& plan, UtcTime& newest) {
    // A count of zero marks the first plan, for which `newest` holds no real time yet. On equal
    // times the name already set stays.
    if (content.downloads == 0 || plan.createdAt > newest) {
        content.sourceName = plan.sourceName;
        newest = plan.createdAt;
    }
    const auto& b = plan.spec.bounds;
    // The first plan replaces the zero box. Without this the minimum with 0 would stretch a box at
    // west 100 back to 0.
    if (content.downloads == 0) content.bounds = b;
    // Grows the box to cover both areas: 100, 20, 110, 30 joined with 105, 10, 120, 25 gives 100,
    // 10, 120, 30.
    content.bounds = {std::min(content.bounds[0], b[0]), std::min(content.bounds[1], b[1]),
                      std::max(content.bounds[2], b[2]), std::max(content.bounds[3], b[3])};
    // Adds the levels not yet listed, then sorts: 3, 5 joined with 4, 5 gives 3, 4, 5.
    for (auto zoom : plan.spec.zoomLevels)
        if (std::ranges::find(content.zoomLevels, zoom) == content.zoomLevels.end()) content.zoomLevels.push_back(zoom);
    std::ranges::sort(content.zoomLevels);
    // Counted last, since the two checks for the first plan above depend on the old value.
    ++content.downloads;
}

// What each listed cache holds, from the plans of the downloads that filled it: only plans
// bound to this account or to none. The listing stands without it: a ledger that cannot be
// read leaves the caches unnamed.
std::vector<CacheContent> cache_contents(const std::filesystem::path& ledger_path, const std::string& account,
                                         const CacheInventory& inventory) {
    std::error_code ec;
    if (inventory.jobCaches.empty() && inventory.sharedCaches.empty()) return {};
    // The error_code overload reports a failed check as false instead of throwing, which here
    // means an empty list.
    if (!std::filesystem::exists(ledger_path, ec)) return {};
    auto ledger = engine::ledger_open(ledger_path);
    if (!ledger) return {};
    auto plans = engine::ledger_plans_with_jobs(*ledger);
    if (!plans) return {};
    std::map<std::string, std::pair<CacheContent, UtcTime>> found;  // by key, with its newest plan's time
    for (const auto& plan_id : *plans) {
        auto owner = engine::imagery_plan_owner_find(*ledger, plan_id);
        // Three cases: an owner lookup that fails skips the plan, a plan bound to another account
        // is skipped, and one without an owner is kept.
        if (!owner || (*owner && (*owner)->ownerId != account)) continue;
        auto stored = engine::ledger_plan_get(*ledger, plan_id);
        auto job = engine::ledger_first_job_for_plan(*ledger, plan_id);
        if (!stored || !*stored || !job || !*job) continue;
        const engine::Plan& plan = (*stored)->plan;
        // One plan can count towards two caches, its job's own and the shared one. Job ids are
        // lower-cased here and again on lookup, so a difference in case does not hide a match.
        std::vector<std::string> keys{lower((*job)->jobId)};
        // The shared cache its run kept tiles in, keyed by the source as it is registered now.
        auto source = engine::ledger_source_get(*ledger, plan.spec.sourceId);
        // When the source is no longer registered the shared key cannot be formed, and the plan
        // describes its job cache alone.
        if (source && *source) {
            const auto& options = plan.spec.exportOptions;
            keys.push_back(core::shared_cache_key((*source)->endpoint,
                                                  options ? options->overlaySources
                                                          : std::vector<engine::OverlaySourceRef>{}));
        }
        for (const auto& key : keys) {
            // The first use of a key creates an empty content with zero downloads, which is the
            // state add_plan takes as its start.
            auto& [content, newest] = found[key];
            add_plan(content, plan, newest);
        }
    }
    std::vector<CacheContent> contents;
    auto take = [&](const std::string& key) {
        auto it = found.find(lower(key));
        if (it == found.end()) return;
        contents.push_back(it->second.first);
        // Answers with the key as the inventory spells it, not the lower-cased one, so a reader
        // can match the two lists by equality.
        contents.back().key = key;
    };
    // Caches without a matching plan are left out, so `contents` can be shorter than the inventory
    // and has to be matched by key, not by position.
    for (const auto& cache : inventory.jobCaches) take(cache.jobId);
    for (const auto& cache : inventory.sharedCaches) take(cache.revision);
    return contents;
}

}  // namespace

Result<CacheStatus> cache_inventory(app::ManagedState& state) {
    if (auto ok = views_signed_in(state); !ok) return std::unexpected(ok.error());
    const auto& app = state.get<app::AppState>();
    auto directory = core::cache_location_load(app.ledger_path);
    if (!directory) return std::unexpected(directory.error().command_error());
    CacheStatus status;
    status.directory = text::replace_invalid_utf8(directory->string());
    {
        // Released before running_cache_operation takes the table lock, so the two locks are not
        // held together here.
        std::lock_guard hold(app.running_jobs->mutex);
        for (const auto& [id, control] : app.running_jobs->jobs) status.activeJobs.push_back(id);
    }
    status.operation = running_cache_operation();
    // A scan that fails ends the whole command, unlike the contents below, which fall back to an
    // empty list.
    auto scanned = guarded([&]() -> Result<CacheInventory> {
        auto inventory = core::scan_cache_inventory(*directory);
        if (!inventory) return std::unexpected(inventory.error().command_error());
        return std::move(*inventory);
    });
    if (!scanned) return std::unexpected(scanned.error());
    status.inventory = std::move(*scanned);
    // Asks for the account again because the first check keeps no id. If it is gone by now, the
    // status is still answered, with no contents.
    if (auto user = app::signed_in_user_id(state))
        status.contents = guarded([&]() -> Result<std::vector<CacheContent>> {
                              return cache_contents(app.ledger_path, *user, status.inventory);
                          }).value_or(std::vector<CacheContent>{});
    return status;
}

Result<CacheRelocationPreflight> cache_relocation_preflight(app::ManagedState& state, const std::string& target_path) {
    if (auto ok = views_signed_in(state); !ok) return std::unexpected(ok.error());
    const auto& ledger_path = state.get<app::AppState>().ledger_path;
    return guarded([&]() -> Result<CacheRelocationPreflight> {
        auto checked = core::relocation_preflight(ledger_path, target_path);
        // A refused target comes back as the command's error; the path clean-up below is for a
        // successful check.
        if (!checked) return std::unexpected(checked.error().command_error());
        // The answer is JSON text: bytes of a name that are no UTF-8 become U+FFFD.
        checked->sourcePath = text::replace_invalid_utf8(checked->sourcePath);
        checked->targetPath = text::replace_invalid_utf8(checked->targetPath);
        return std::move(*checked);
    });
}

}  // namespace tellan::cache_management

// The cache inventory and the relocation preflight over the tile-cache scans.
#include "cache_management/cache_views.hpp"

#include <exception>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/text.hpp"

namespace tellan::cache_management {
namespace {

// A step that fails by throwing answers CACHE_ERROR with the failure's text.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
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

}  // namespace

Result<CacheStatus> cache_inventory(app::ManagedState& state) {
    if (auto ok = views_signed_in(state); !ok) return std::unexpected(ok.error());
    const auto& app = state.get<app::AppState>();
    auto directory = core::cache_location_load(app.ledger_path);
    if (!directory) return std::unexpected(directory.error().command_error());
    CacheStatus status;
    status.directory = text::replace_invalid_utf8(directory->string());
    {
        std::lock_guard hold(app.running_jobs->mutex);
        for (const auto& [id, control] : app.running_jobs->jobs) status.activeJobs.push_back(id);
    }
    status.operation = running_cache_operation();
    auto scanned = guarded([&]() -> Result<CacheInventory> {
        auto inventory = core::scan_cache_inventory(*directory);
        if (!inventory) return std::unexpected(inventory.error().command_error());
        return std::move(*inventory);
    });
    if (!scanned) return std::unexpected(scanned.error());
    status.inventory = std::move(*scanned);
    return status;
}

Result<CacheRelocationPreflight> cache_relocation_preflight(app::ManagedState& state, const std::string& target_path) {
    if (auto ok = views_signed_in(state); !ok) return std::unexpected(ok.error());
    const auto& ledger_path = state.get<app::AppState>().ledger_path;
    return guarded([&]() -> Result<CacheRelocationPreflight> {
        auto checked = core::relocation_preflight(ledger_path, target_path);
        if (!checked) return std::unexpected(checked.error().command_error());
        // The answer is JSON text: bytes of a name that are no UTF-8 become U+FFFD.
        checked->sourcePath = text::replace_invalid_utf8(checked->sourcePath);
        checked->targetPath = text::replace_invalid_utf8(checked->targetPath);
        return std::move(*checked);
    });
}

}  // namespace tellan::cache_management

// The order in which a backup or an install takes and releases its guards.
#include "desktop_backups/quiet_stores.hpp"

#include <optional>

#include "app/managed_state.hpp"
#include "background_runtime/client.hpp"
#include "cache_management/cache_operations.hpp"

namespace tellan::desktop_backups {

// Runs a caller's body between gates that refuse while work is active and guards held until the
// body has returned. A refusal by the gates becomes an UPDATE_TASKS_ACTIVE object built with
// error_json, while errors of the checks and the body pass through as they came. Both guards are
// locals, so an early return gives back what was taken up to that point.
json::Value error_json(const CommandError& error) {
    return json::object({{"code", json::Value(error.code)}, {"message", json::Value(error.message)}});
}

Answer with_quiet_stores(app::ManagedState& state, std::string_view agent_busy, std::string_view cache_busy,
                         const std::function<Answer()>& body,
                         const std::function<std::expected<void, json::Value>()>& checks,
                         bool keep_stopped_after_success) {
    const auto tasks_active = [](std::string_view message) {
        return std::unexpected(error_json(CommandError("UPDATE_TASKS_ACTIVE", std::string(message))));
    };
    const auto* guards = state.try_get<StoreGuards>();
    std::shared_ptr<void> quit_guard;
    if (guards && guards->agent_quit_guard) {
        auto taken = guards->agent_quit_guard();
        if (!taken) return tasks_active(agent_busy);
        quit_guard = std::move(*taken);
    }
    if (guards && guards->running_agent_tasks && guards->running_agent_tasks() > 0) return tasks_active(agent_busy);
    if (!cache_management::ensure_idle()) return tasks_active(cache_busy);
    if (checks)
        if (auto checked = checks(); !checked) return std::unexpected(std::move(checked.error()));
    std::optional<background_runtime::BackgroundMaintenance> maintenance;
    if (const auto* client = state.try_get<background_runtime::BackgroundClient>()) {
        auto begun = client->begin_maintenance();
        if (!begun) return std::unexpected(std::move(begun.error()));
        maintenance.emplace(std::move(*begun));
    }
    if (guards && guards->agent_reset) guards->agent_reset();
    auto answer = body();
    // Has to come before the reset below, which ends the maintenance. A failed body skips it, so a
    // failed install does not leave the runtime stopped.
    if (answer && keep_stopped_after_success && maintenance) maintenance->keep_stopped();
    // Ends the maintenance while the quit guard is still held, the same order in which an early
    // return destroys these locals.
    maintenance.reset();
    quit_guard.reset();
    return answer;
}

}  // namespace tellan::desktop_backups

/*
 * Loads, checks and saves each owner's context preferences and works out the window and compaction
 * limit they give with a model's limits. The commands wrap the app state in a ContextSources,
 * which supplies the signed-in user and the model limits to the report and update functions. An
 * update checks the new preferences against the limits before it writes them, then answers with a
 * freshly loaded report. Both paths compare the signed-in user again after fetching limits, so a
 * change of account in between ends the call.
 */
#include "context_settings/context_settings.hpp"

#include <algorithm>

#include "ai_channels/channel_store.hpp"
#include "ai_channels/routes.hpp"
#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "services/gateway.hpp"

namespace tellan::context_settings {
namespace {

// This conversation id has no budget of its own: saving skips the budget row for it and the report
// leaves out spending.
constexpr std::string_view kDefaultConversation = "default";
// Run before both reading and writing, so neither depends on the other having created the table.
// There is one row per owner, with the preferences as JSON text in body.
constexpr std::string_view kTableSchema =
    "CREATE TABLE IF NOT EXISTS context_preferences(owner TEXT PRIMARY KEY,body TEXT NOT NULL)";
// Both bounds are inclusive and apply to the window the user asks for as well as to the one the
// model reports.
constexpr std::int64_t kMinWindow = 16000;
constexpr std::int64_t kMaxWindow = 4000000;

// A missing window is valid and means no limit of the user's own. The percentage must lie between
// 50 and 95, both included.
bool in_range(const StoredPreferences& p) {
    const bool window_ok = !p.contextWindowTokens ||
                           (*p.contextWindowTokens >= kMinWindow && *p.contextWindowTokens <= kMaxWindow);
    return window_ok && p.autoCompactPercent >= 50 && p.autoCompactPercent <= 95;
}

// A JSON integer that is not negative; none for anything else.
std::optional<std::uint64_t> whole(const json::Value* v) {
    if (!v || !v->is_integer()) return std::nullopt;
    // Unsigned values are read as they are, since one above the signed 64-bit range would not fit
    // as_i64.
    if (v->kind() == json::Kind::unsigned_integer) return v->as_u64();
    if (v->as_i64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_i64());
}

// Gives JSON null for a missing key or a value that is not an object, so a report can be filled in
// without a check for each field.
json::Value member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    return v ? *v : json::Value();
}

// Passes on a failed lookup unchanged and reports kAccountChanged when another user is signed in.
// On success it returns the id, which the update uses as the owner.
Result<std::string> same_account(const ContextSources& sources, const std::string& expected) {
    auto now = sources.signed_in_user_id();
    if (!now) return std::unexpected(now.error());
    if (*now != expected) return std::unexpected(context_settings_error(kAccountChanged));
    return now;
}

// Stores the preferences, and the conversation's budget unless it is "default", together.
Result<void> store_settings(const ai_channels::AiChannels& channels, const std::string& owner,
                            const std::string& conversation, const StoredPreferences& preferences,
                            std::optional<std::uint32_t> budget_credits) {
    const auto save_failed = [] { return std::unexpected(context_settings_error("无法保存上下文设置。")); };
    auto db = execution_safety::execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    if (!db->exec(kTableSchema)) return save_failed();
    // The write lock is taken before the first write, and both rows are committed together. Each
    // early return below happens before the commit, so a failed budget write does not leave new
    // preferences behind on their own.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return save_failed();
    auto write = db->prepare("INSERT OR REPLACE INTO context_preferences(owner,body) VALUES(?1,?2)");
    if (!write) return save_failed();
    write->bind(1, owner).bind(2, json::to_text(preferences));
    if (!write->run()) return save_failed();
    if (conversation != kDefaultConversation) {
        auto budget = db->prepare(
            "INSERT INTO execution_budgets VALUES(?1,?2,?3) ON CONFLICT(owner,conversation) DO UPDATE SET "
            "budget=excluded.budget");
        if (!budget) return std::unexpected(execution_safety::safety_error(execution_safety::kLedgerError));
        budget->bind(1, owner).bind(2, conversation);
        // The amount is widened to 64 bits before it is multiplied into units, so the product is
        // not computed in 32 bits. Without an amount, NULL replaces any earlier budget: leaving it
        // out clears the budget.
        if (budget_credits)
            budget->bind(3, static_cast<std::int64_t>(*budget_credits) * execution_safety::kUnitsPerCredit);
        else
            budget->bind_null(3);
        if (!budget->run()) return std::unexpected(execution_safety::safety_error(execution_safety::kLedgerError));
    }
    if (!tx->commit()) return save_failed();
    return {};
}

ContextSources state_sources(app::ManagedState& state) {
    // Both functions hold the state by reference, so the returned sources must not be used after
    // the state is gone.
    return {[&state] { return app::signed_in_user_id(state); },
            [&state](const std::string& owner, const std::string& conversation) -> Result<json::Value> {
                auto route = ai_channels::channel_route_resolve(state.get<ai_channels::AiChannels>(), owner, conversation);
                if (!route) return std::unexpected(route.error());
                // A personal route with a model, or a complete sponsored route, describes its own
                // limits in the snapshot. For other routes the gateway is asked, which makes this
                // call a possible network request.
                if ((ai_channels::route_is_personal(*route) && route->model) || route->sponsored_complete())
                    return ai_channels::route_snapshot_to_json(*route);
                return services::gateway_request_json(state.get<services::ServiceState>(), "/api/agent/capabilities");
            }};
}

Result<ContextSettingsReport> context_settings_get(app::CommandContext& ctx, std::string conversationId,
                                                   std::string accountId) {
    // Exceptions are turned into an error result here, so the command reports a failed read in the
    // same form as any other error.
    try {
        const ContextSources sources = state_sources(ctx.state);
        // Compares the account the caller expects with the one signed in before anything is loaded
        // for it.
        if (auto same = same_account(sources, accountId); !same) return std::unexpected(same.error());
        return context_settings_report(ctx.state.get<ai_channels::AiChannels>(), sources, conversationId);
    } catch (...) {
        return std::unexpected(context_settings_error("上下文设置读取中断。"));
    }
}

Result<ContextSettingsReport> context_settings_set(app::CommandContext& ctx, std::string conversationId,
                                                   std::string accountId, records::ContextPreferences preferences,
                                                   std::optional<std::uint32_t> budgetCredits) {
    try {
        return context_settings_update(ctx.state.get<ai_channels::AiChannels>(), state_sources(ctx.state),
                                       conversationId, accountId, preferences, budgetCredits);
    } catch (...) {
        return std::unexpected(context_settings_error("上下文设置保存中断。"));
    }
}

}  // namespace

CommandError context_settings_error(std::string_view message) {
    return CommandError("CONTEXT_SETTINGS", std::string(message));
}

// Adds the resolved values to the limits and returns them. With a model window of 200000, a
// requested 100000, 8192 output tokens and 80 percent, the effective window is 100000. The
// compaction limit is the least of 95000, 80000 and 90784, so 80000.
Result<json::Value> context_window_resolve(json::Value limits, const StoredPreferences& preferences) {
    if (!in_range(preferences)) return std::unexpected(context_settings_error(kRangeMessage));
    // Limits that are not an object yield no window and return here, before the later code looks
    // up or sets members on them.
    const auto window = whole(limits.is_object() ? limits.find("contextWindow") : nullptr);
    if (!window || *window < kMinWindow || *window > kMaxWindow)
        return std::unexpected(context_settings_error("模型没有返回可用的上下文上限。"));
    // A missing, negative or non-integer output limit counts as 4096.
    const std::uint64_t output = whole(limits.find("maxOutputTokens")).value_or(4096);
    // The preference can only lower the window: asking for 300000 from a model with 200000 still
    // gives 200000.
    const std::uint64_t effective =
        preferences.contextWindowTokens ? std::min<std::uint64_t>(*window, *preferences.contextWindowTokens) : *window;
    // With a window of 16000 and 15000 output tokens the reserve is 16024, so the settings are
    // refused. The unsigned subtraction further down relies on this check.
    if (effective <= output + 1024)
        return std::unexpected(context_settings_error("上下文预算过小，需为模型输出和请求结构留出空间。"));
    const std::uint64_t percent = preferences.autoCompactPercent;
    limits["modelContextWindow"] = *window;
    // Replaces the model's window with the effective one and keeps the original in
    // modelContextWindow. Resolving the returned value again would therefore take the reduced
    // window for the model's.
    limits["contextWindow"] = effective;
    limits["requestedContextWindow"] =
        preferences.contextWindowTokens ? json::Value(std::uint64_t{*preferences.contextWindowTokens}) : json::Value();
    limits["autoCompactPercent"] = percent;
    // In a small window the reserve decides: 16000 tokens with 4096 for output and 90 percent give
    // 15200, 14400 and 10880, so compaction starts at 10880.
    limits["autoCompactTokenLimit"] =
        std::min({effective * 95 / 100, effective * percent / 100, effective - output - 1024});
    return limits;
}

Result<StoredPreferences> load_context_preferences(const ai_channels::AiChannels& channels, const std::string& owner) {
    const auto read_failed = [] { return std::unexpected(context_settings_error("无法读取上下文设置。")); };
    auto db = ai_channels::channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    if (!db->exec(kTableSchema)) return read_failed();
    auto st = db->prepare("SELECT body FROM context_preferences WHERE owner=?1");
    if (!st) return read_failed();
    st->bind(1, owner);
    auto row = st->step();
    if (!row) return read_failed();
    // The step succeeded but found no row, so an owner who has saved nothing gets the default
    // preferences and no error.
    if (!*row) return StoredPreferences{};
    auto read = json::from_text<records::ContextPreferences>(st->column_text(0));
    if (!read) return std::unexpected(context_settings_error("上下文设置记录损坏。"));
    const StoredPreferences stored{read->contextWindowTokens, read->autoCompactPercent};
    // Stored values pass the same range check as new ones, so a row outside the limits is reported
    // and not used.
    if (!in_range(stored)) return std::unexpected(context_settings_error(kRangeMessage));
    return stored;
}

Result<ContextSettingsReport> context_settings_report(const ai_channels::AiChannels& channels,
                                                      const ContextSources& sources, const std::string& conversation) {
    auto owner = sources.signed_in_user_id();
    if (!owner) return std::unexpected(owner.error());
    auto preferences = load_context_preferences(channels, *owner);
    if (!preferences) return std::unexpected(preferences.error());
    auto limits = sources.limits(*owner, conversation);
    if (!limits) return std::unexpected(limits.error());
    // Fetching the limits can take a while, and the user may have changed since the preferences
    // were loaded.
    if (auto same = same_account(sources, *owner); !same) return std::unexpected(same.error());
    // Passes a copy, so the report fields below still show the model's own contextWindow and not
    // the effective one.
    auto resolved = context_window_resolve(*limits, *preferences);
    ContextSettingsReport report{*preferences, member(*limits, "model"), member(*limits, "contextWindow"),
                                 member(*limits, "maxOutputTokens")};
    if (conversation != kDefaultConversation) {
        auto status = execution_safety::execution_budget_status(channels, *owner, conversation);
        if (!status) return std::unexpected(status.error());
        report.spending = execution_safety::budget_credits_json(*status);
    }
    // Preferences that do not fit the model do not fail the report. It carries the message in
    // configurationError and leaves the two computed values unset, so the stored settings can
    // still be shown.
    if (resolved) {
        report.effectiveContextWindow = whole(resolved->find("contextWindow"));
        report.autoCompactTokenLimit = whole(resolved->find("autoCompactTokenLimit"));
    } else {
        report.configurationError = resolved.error().message;
    }
    return report;
}

// All checks come before the write: account, budget range, fit with the model, then the account
// once more. A refusal at any of them leaves the stored settings as they were.
Result<ContextSettingsReport> context_settings_update(const ai_channels::AiChannels& channels,
                                                      const ContextSources& sources, const std::string& conversation,
                                                      const std::string& account,
                                                      const records::ContextPreferences& preferences,
                                                      std::optional<std::uint32_t> budget_credits) {
    auto owner = same_account(sources, account);
    if (!owner) return std::unexpected(owner.error());
    if (budget_credits && (*budget_credits < 1 || *budget_credits > execution_safety::kMaxBudgetCredits))
        return std::unexpected(context_settings_error(execution_safety::kBudgetRange));
    const StoredPreferences stored{preferences.contextWindowTokens, preferences.autoCompactPercent};
    auto limits = sources.limits(*owner, conversation);
    if (!limits) return std::unexpected(limits.error());
    // Only success or failure matters here; the resolved limits are dropped and the report
    // computes them again from what was stored.
    if (auto fits = context_window_resolve(std::move(*limits), stored); !fits) return std::unexpected(fits.error());
    if (auto same = same_account(sources, *owner); !same) return std::unexpected(same.error());
    if (auto saved = store_settings(channels, *owner, conversation, stored, budget_credits); !saved)
        return std::unexpected(saved.error());
    // The settings are already committed at this point, so an error from the report does not mean
    // that they were not saved.
    return context_settings_report(channels, sources, conversation);
}

void add_context_settings_commands(app::CommandTable& table) {
    // The names follow the order of the function's parameters after ctx, so the list and the
    // signature have to be changed together.
    table.add("context_settings_get", app::async_command(&context_settings_get, {"conversationId", "accountId"}));
    table.add("context_settings_set", app::async_command(&context_settings_set, {"conversationId", "accountId",
                                                                                 "preferences", "budgetCredits"}));
}

void add_setup_steps(app::SetupSteps& steps) { steps.commands.push_back(add_context_settings_commands); }

}  // namespace tellan::context_settings

// Context preferences per account (the largest context window a turn may use and the
// automatic compaction threshold), the effective limits of a conversation's model, and the
// web view's context_settings_get and context_settings_set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "execution_safety/spending.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::ai_channels {
struct AiChannels;
}

namespace tellan::context_settings {

inline constexpr std::string_view kRangeMessage = "上下文预算需为 16,000–4,000,000 Token，压缩阈值需为 50–95%。";
inline constexpr std::string_view kAccountChanged = "账号已切换，请重新打开设置。";

// CONTEXT_SETTINGS with `message`.
CommandError context_settings_error(std::string_view message);

// The stored body and the report's `preferences`: the two kept keys, in this order.
struct StoredPreferences {
    std::optional<std::uint32_t> contextWindowTokens;
    std::uint8_t autoCompactPercent = 90;
    friend bool operator==(const StoredPreferences&, const StoredPreferences&) = default;
};
constexpr auto json_record(json::tag<StoredPreferences>) {
    using namespace json::decl;
    using P = StoredPreferences;
    return record<P>("Preferences", rejecting, field("contextWindowTokens", &P::contextWindowTokens),
                     field("autoCompactPercent", &P::autoCompactPercent));
}

struct ContextSettingsReport {
    StoredPreferences preferences;
    json::Value model;
    json::Value modelContextWindow;
    json::Value maxOutputTokens;
    std::optional<execution_safety::SpendingJson> spending;
    std::optional<std::uint64_t> effectiveContextWindow;
    std::optional<std::uint64_t> autoCompactTokenLimit;
    std::optional<std::string> configurationError;
};
constexpr auto json_record(json::tag<ContextSettingsReport>) {
    using namespace json::decl;
    using R = ContextSettingsReport;
    return record<R>("ContextSettingsReport", rejecting, field("preferences", &R::preferences),
                     field("model", &R::model), field("modelContextWindow", &R::modelContextWindow),
                     field("maxOutputTokens", &R::maxOutputTokens), field("spending", &R::spending).skip_if_none(),
                     field("effectiveContextWindow", &R::effectiveContextWindow).skip_if_none(),
                     field("autoCompactTokenLimit", &R::autoCompactTokenLimit).skip_if_none(),
                     field("configurationError", &R::configurationError).skip_if_none());
}

// The limits object with modelContextWindow, contextWindow (effective), requestedContextWindow,
// autoCompactPercent and autoCompactTokenLimit set; CONTEXT_SETTINGS when the preferences are
// out of range or the model cannot honour them.
Result<json::Value> context_window_resolve(json::Value limits, const StoredPreferences& preferences);

// The account's stored preferences, or the defaults (no budget, 90 %).
Result<StoredPreferences> load_context_preferences(const ai_channels::AiChannels& channels, const std::string& owner);

// Where the account and the limits of a conversation's model come from.
struct ContextSources {
    std::function<Result<std::string>()> signed_in_user_id;
    // The limits object of the conversation's route: its own for a personal route with channel
    // or a complete sponsored route, else the gateway's capabilities.
    std::function<Result<json::Value>(const std::string& owner, const std::string& conversation)> limits;
};

Result<ContextSettingsReport> context_settings_report(const ai_channels::AiChannels& channels,
                                                      const ContextSources& sources, const std::string& conversation);

// Checks the preferences against the conversation's model, then stores them and the
// conversation's budget (none clears it; "default" has none) in one transaction.
Result<ContextSettingsReport> context_settings_update(const ai_channels::AiChannels& channels,
                                                      const ContextSources& sources, const std::string& conversation,
                                                      const std::string& account,
                                                      const records::ContextPreferences& preferences,
                                                      std::optional<std::uint32_t> budget_credits);

void add_context_settings_commands(app::CommandTable& table);
void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::context_settings

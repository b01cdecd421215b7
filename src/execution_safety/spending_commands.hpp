// The web view's spending commands: a conversation's status, and reconciling its unknown
// request costs with the gateway.
#pragma once

#include <functional>
#include <string>

#include "execution_safety/spending.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::execution_safety {

inline constexpr std::size_t kReconcileBatch = 8;

struct ReconcileSources {
    std::function<Result<std::string>()> signed_in_user_id;
    // The gateway's answer for GET /api/agent/generations/<id>.
    std::function<Result<json::Value>(const std::string& generation)> fetch_generation;
};

// Asks the gateway for up to eight unknown charges, those least recently asked first, fills
// what it learns and answers the fresh status.
Result<SpendingJson> reconcile_spending(const ai_channels::AiChannels& channels, const ReconcileSources& sources,
                                        const std::string& conversation);

// execution_spending_get and execution_spending_reconcile.
void add_spending_commands(app::CommandTable& table);

}  // namespace tellan::execution_safety

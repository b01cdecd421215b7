// execution_spending_get and execution_spending_reconcile.
#include "execution_safety/spending_commands.hpp"

#include <vector>

#include "ai_channels/channel_store.hpp"
#include "app/account.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "services/gateway.hpp"
#include "tellan/base/utc_time.hpp"

namespace tellan::execution_safety {
namespace {

// Serves two commands: one reads a conversation's spending, the other first asks the gateway about
// generations whose charge is unknown. reconcile_spending takes a batch of these, fetches each,
// notes the attempt, fills in the charge when the answer matches, and returns the refreshed
// status. Account lookup and fetch reach it through ReconcileSources, so it does not depend on the
// application state. The account is compared with the starting one before each fetch and again
// before the result is read.
constexpr std::string_view kAccountChangedGet = "账号已切换，请重新读取会话费用。";
constexpr std::string_view kAccountChangedReconcile = "账号已切换，费用核对已取消。";
constexpr std::string_view kReconcileLost = "费用核对中断，请重试。";
constexpr std::string_view kGenerationMismatch = "模型费用结果的请求归属不一致。";

// When each unknown generation was last asked for, so that ones the gateway keeps pending do
// not hide the rest: the least recently asked go first.
constexpr std::string_view kChecksSchema =
    "CREATE TABLE IF NOT EXISTS execution_cost_checks(owner TEXT,generation TEXT,checked INTEGER,PRIMARY KEY(owner,generation));";

Result<std::vector<std::string>> least_recently_checked(const ai_channels::AiChannels& channels,
                                                        const std::string& owner, const std::string& conversation) {
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    // note_checked writes to this table without creating it, so this function has to run first.
    if (!db->exec(kChecksSchema)) return std::unexpected(safety_error(kLedgerError));
    // The left join keeps generations that have no check yet. For them IS NOT NULL is 0, so they
    // lead; then comes the oldest check, and the id breaks ties. With a unchecked, b checked at
    // 200 and c at 100, the order is a, c, b.
    auto st = db->prepare(
        "SELECT c.generation FROM execution_costs c LEFT JOIN execution_cost_checks k ON k.owner=c.owner AND "
        "k.generation=c.generation WHERE c.owner=?1 AND c.conversation=?2 AND c.charge IS NULL "
        "ORDER BY k.checked IS NOT NULL,k.checked,c.generation LIMIT ?3");
    if (!st) return std::unexpected(safety_error(kLedgerError));
    // The limit bounds how many fetches one reconcile makes.
    st->bind(1, owner).bind(2, conversation).bind(3, static_cast<std::int64_t>(kReconcileBatch));
    std::vector<std::string> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(safety_error(kLedgerError));
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

Result<void> note_checked(const ai_channels::AiChannels& channels, const std::string& owner,
                          const std::string& generation, std::int64_t order) {
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("INSERT INTO execution_cost_checks VALUES(?1,?2,?3) ON CONFLICT(owner,generation) DO UPDATE "
                          "SET checked=excluded.checked");
    if (!st) return std::unexpected(safety_error(kLedgerError));
    st->bind(1, owner).bind(2, generation).bind(3, order);
    if (!st->run()) return std::unexpected(safety_error(kLedgerError));
    return {};
}

// A failed lookup and a changed account both end the reconcile, the first with the lookup's own
// error.
Result<std::string> same_account(const ReconcileSources& sources, const std::string& owner) {
    auto now = sources.signed_in_user_id();
    if (!now) return std::unexpected(now.error());
    if (*now != owner) return std::unexpected(safety_error(kAccountChangedReconcile));
    return now;
}

Result<SpendingJson> execution_spending_get(app::CommandContext& ctx, std::string accountId,
                                            std::string conversationId) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    // The caller names the account it expects. Refusing a mismatch keeps one account's figures
    // from being shown under another.
    if (*owner != accountId) return std::unexpected(safety_error(kAccountChangedGet));
    auto status = execution_budget_status(ctx.state.get<ai_channels::AiChannels>(), *owner, conversationId);
    if (!status) return std::unexpected(status.error());
    return budget_credits_json(*status);
}

Result<SpendingJson> execution_spending_reconcile(app::CommandContext& ctx, std::string conversationId) {
    app::ManagedState& state = ctx.state;
    // Both callbacks hold state by reference, so sources must not be kept beyond this call.
    ReconcileSources sources{
        [&state] { return app::signed_in_user_id(state); },
        [&state](const std::string& generation) -> Result<json::Value> {
            return services::gateway_request_json(state.get<services::ServiceState>(),
                                                  "/api/agent/generations/" + generation);
        }};
    // An exception becomes an ordinary command error. Charges filled before it stay in the ledger,
    // and a retry asks only for those still unknown.
    try {
        return reconcile_spending(state.get<ai_channels::AiChannels>(), sources, conversationId);
    } catch (...) {
        return std::unexpected(safety_error(kReconcileLost));
    }
}

}  // namespace

Result<SpendingJson> reconcile_spending(const ai_channels::AiChannels& channels, const ReconcileSources& sources,
                                        const std::string& conversation) {
    auto owner = sources.signed_in_user_id();
    if (!owner) return std::unexpected(owner.error());
    auto taken = least_recently_checked(channels, *owner, conversation);
    if (!taken) return std::unexpected(taken.error());
    const UtcTime now = UtcTime::now();
    // Only the order of these numbers matters. Starting from the clock in nanoseconds and adding
    // one per generation keeps the batch's own order: a start of 1000 with three generations
    // stores 1000, 1001 and 1002.
    std::int64_t order = now.seconds * 1'000'000'000 + now.nanos;
    for (const auto& generation : *taken) {
        // The account can change during an earlier fetch, while charges are still written under
        // the starting owner, so it is checked each time round.
        if (auto same = same_account(sources, *owner); !same) return std::unexpected(same.error());
        auto answer = sources.fetch_generation(generation);
        // Noted before the answer is examined, so a generation whose fetch failed or whose answer
        // is refused also moves back in the queue.
        if (auto noted = note_checked(channels, *owner, generation, order++); !noted)
            return std::unexpected(noted.error());
        // A failed fetch leaves this charge unknown and does not stop the batch.
        if (!answer) continue;
        if (!answer->is_object()) return std::unexpected(safety_error(kGenerationMismatch));
        // An answer naming another generation or conversation ends the run before its charge is
        // stored. Charges filled earlier in the loop remain.
        const json::Value* id = answer->find("generationId");
        const json::Value* conv = answer->find("conversationId");
        if (!id || !conv || !id->is_string() || !conv->is_string() ||
            id->as_string() != generation || conv->as_string() != conversation)
            return std::unexpected(safety_error(kGenerationMismatch));
        // An answer without a settled charge gives none, which fill_generation_charge accepts as
        // nothing to do, so a later run can ask again.
        if (auto filled = fill_generation_charge(channels, *owner, conversation, generation, generation_charge_of(*answer));
            !filled)
            return std::unexpected(filled.error());
    }
    // Covers a switch during the last fetch; without it the previous account's figures would be
    // returned.
    if (auto same = same_account(sources, *owner); !same) return std::unexpected(same.error());
    auto status = execution_budget_status(channels, *owner, conversation);
    if (!status) return std::unexpected(status.error());
    return budget_credits_json(*status);
}

void add_spending_commands(app::CommandTable& table) {
    table.add("execution_spending_get",
              app::inline_command(&execution_spending_get, {"accountId", "conversationId"}));
    // Registered as async because it makes a gateway request for each generation in the batch.
    table.add("execution_spending_reconcile", app::async_command(&execution_spending_reconcile, {"conversationId"}));
}

}  // namespace tellan::execution_safety

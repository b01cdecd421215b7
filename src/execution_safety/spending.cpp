// The spending ledger's tables and statements.
#include "execution_safety/spending.hpp"

#include <charconv>
#include <limits>

#include "ai_channels/channel_store.hpp"

namespace tellan::execution_safety {
namespace {

// Keeps conversation budgets and the charge of each generation in SQLite and adds them up into a
// SpendingStatus. record_generation_cost books a generation first, with a null charge while the
// cost is unknown or 0 when there is none. fill_generation_charge later replaces the null, with an
// amount such as generation_charge_of reads from a billing answer. execution_budget_status reads
// budget and charges back, and budget_credits_json turns units into credits. The functions that
// touch the database open the store themselves, which creates missing tables, so no setup call has
// to come first.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS execution_budgets(owner TEXT,conversation TEXT,budget INTEGER,PRIMARY KEY(owner,conversation));"
    "CREATE TABLE IF NOT EXISTS execution_costs(owner TEXT,generation TEXT,conversation TEXT,charge INTEGER,PRIMARY KEY(owner,generation));"
    "CREATE TABLE IF NOT EXISTS execution_reviews(owner TEXT,conversation TEXT,run TEXT,request TEXT,reason TEXT,decision TEXT,additional INTEGER,created TEXT,PRIMARY KEY(owner,request));";

std::unexpected<CommandError> ledger_failure() { return std::unexpected(safety_error(kLedgerError)); }

// Gives none outside 0 to 4,294,967,295, so a count that does not fit becomes an error instead of
// wrapping.
std::optional<std::uint32_t> as_u32(std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

CommandError safety_error(std::string_view message) { return CommandError("EXECUTION_SAFETY", std::string(message)); }

Result<sqlite::KeptDatabase> execution_safety_store_open(const ai_channels::AiChannels& channels) {
    auto db = ai_channels::channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    // Runs on each open. IF NOT EXISTS skips tables already there, so a column added to kSchema
    // would not reach an existing database.
    if (!db->exec(kSchema)) return ledger_failure();
    return std::move(*db);
}

Result<void> set_conversation_budget(const ai_channels::AiChannels& channels, const std::string& owner,
                                     const std::string& conversation, std::optional<std::uint32_t> budgetCredits) {
    // Zero is refused rather than read as "no budget"; an empty optional is the way to clear it.
    if (budgetCredits && (*budgetCredits == 0 || *budgetCredits > kMaxBudgetCredits))
        return std::unexpected(safety_error(kBudgetRange));
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(
        "INSERT INTO execution_budgets VALUES(?1,?2,?3) ON CONFLICT(owner,conversation) DO UPDATE SET budget=excluded.budget");
    if (!st) return ledger_failure();
    st->bind(1, owner).bind(2, conversation);
    // Stored in units: 5,000 credits become 5,000,000,000, more than 32 bits hold. Clearing keeps
    // the row with a null budget, which execution_budget_status reads as no budget.
    if (budgetCredits) st->bind(3, static_cast<std::int64_t>(*budgetCredits) * kUnitsPerCredit);
    else st->bind_null(3);
    if (!st->run()) return ledger_failure();
    return {};
}

Result<void> record_generation_cost(const ai_channels::AiChannels& channels, const std::string& owner,
                                    const std::string& conversation, const std::string& generation, bool cost_unknown) {
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    // Insert first and read the row back: a check before the insert lets a concurrent booking
    // of the same generation in another conversation pass and store nothing.
    auto insert = db->prepare("INSERT OR IGNORE INTO execution_costs VALUES(?1,?2,?3,?4)");
    if (!insert) return ledger_failure();
    insert->bind(1, owner).bind(2, generation).bind(3, conversation);
    // Null marks a charge still to be filled, while 0 is a known charge that
    // fill_generation_charge leaves alone.
    if (cost_unknown) insert->bind_null(4);
    else insert->bind(4, std::int64_t{0});
    // OR IGNORE lets a second booking succeed without storing anything, so success here does not
    // tell which conversation holds the generation.
    if (!insert->run()) return ledger_failure();
    // The key is owner and generation without the conversation, so there is at most one row, and
    // it names the conversation that booked first.
    auto read = db->prepare("SELECT conversation FROM execution_costs WHERE owner=?1 AND generation=?2");
    if (!read) return ledger_failure();
    read->bind(1, owner).bind(2, generation);
    auto row = read->step();
    if (!row || !*row) return ledger_failure();
    if (!read->is_null(0) && read->column_text(0) != conversation)
        return std::unexpected(safety_error(kGenerationConversationMismatch));
    return {};
}

Result<void> fill_generation_charge(const ai_channels::AiChannels& channels, const std::string& owner,
                                    const std::string& conversation, const std::string& generation,
                                    std::optional<std::int64_t> charge) {
    // A charge past what a conversation may spend is no charge to book: it stays unknown.
    if (!charge || *charge < 0 || *charge > kMaxChargeUnits) return {};
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    // COALESCE keeps a charge that is already there, so the first one filled wins, even a 0. When
    // owner, generation and conversation match no row, nothing changes and the call still
    // succeeds.
    auto st = db->prepare(
        "UPDATE execution_costs SET charge=COALESCE(charge,?1) WHERE owner=?2 AND generation=?3 AND conversation=?4");
    if (!st) return ledger_failure();
    st->bind(1, *charge).bind(2, owner).bind(3, generation).bind(4, conversation);
    if (!st->run()) return ledger_failure();
    return {};
}

// Text and integer charges both end up in amount, and the sign and state are then checked in one
// place. find is called without testing that generation is an object; reconcile_spending makes
// that test before it calls.
std::optional<std::int64_t> generation_charge_of(const json::Value& generation) {
    const json::Value* billing = generation.find("billing");
    if (!billing || !billing->is_object()) return std::nullopt;
    const json::Value* state = billing->find("state");
    const json::Value* charge = billing->find("chargeNanoCny");
    if (!state || !state->is_string() || !charge) return std::nullopt;
    // The comparison is with the exact text, so a released charge given as the number 0 or as "00"
    // yields none.
    if (state->as_string() == "released")
        return charge->is_string() && charge->as_string() == "0" ? std::optional<std::int64_t>(0) : std::nullopt;
    std::optional<std::int64_t> amount;
    if (charge->is_string()) {
        // A decimal with an optional sign; from_chars takes "-" but not "+".
        std::string_view text = charge->as_string();
        // Drops one leading plus, so "+15" reads as 15. In "+-15" the plus stays and from_chars
        // rejects the text; without it the text would read as -15.
        if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The parse must end where the text ends, which refuses "12abc" and "1.5". A number past
        // the 64-bit range sets ec and leaves amount empty.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) amount = v;
    } else if (charge->kind() == json::Kind::unsigned_integer) {
        // A larger value does not fit the signed type, so amount stays empty and the charge
        // remains unknown.
        if (charge->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            amount = static_cast<std::int64_t>(charge->as_u64());
    } else if (charge->kind() == json::Kind::signed_integer) {
        amount = charge->as_i64();
    }
    // A state other than settled yields none even when the amount was readable.
    if (state->as_string() == "settled" && amount && *amount >= 0) return amount;
    return std::nullopt;
}

Result<SpendingStatus> execution_budget_status(const ai_channels::AiChannels& channels, const std::string& owner,
                                               const std::string& conversation) {
    auto db = execution_safety_store_open(channels);
    if (!db) return std::unexpected(db.error());
    SpendingStatus status;
    auto budget = db->prepare("SELECT budget FROM execution_budgets WHERE owner=?1 AND conversation=?2");
    if (!budget) return ledger_failure();
    budget->bind(1, owner).bind(2, conversation);
    auto row = budget->step();
    if (!row) return ledger_failure();
    // No row and a null budget both leave status.budget empty, for which review_reason asks no
    // review.
    if (*row && !budget->is_null(0)) {
        // A SQLite column declared INTEGER can still hold text or a real, so the stored type is
        // checked before the value is used.
        if (budget->column_type(0) != sqlite::ColumnType::integer) return ledger_failure();
        status.budget = budget->column_int64(0);
    }
    // Summed here, not by SQLite's SUM, which fails past the 64-bit range: what was stored
    // before charges were bounded (or by hand) then reads as spent to the limit.
    auto costs = db->prepare("SELECT generation,charge FROM execution_costs WHERE owner=?1 AND conversation=?2");
    if (!costs) return ledger_failure();
    costs->bind(1, owner).bind(2, conversation);
    std::uint64_t recorded = 0;
    while (true) {
        auto next = costs->step();
        if (!next) return ledger_failure();
        if (!*next) break;
        // Counts uncharged rows too, so recordedRequests includes unknownRequests: two charged
        // generations and one uncharged give 3 and 1.
        ++recorded;
        if (costs->is_null(1)) {
            // The ids are kept, not just their number, because review_reason compares them with
            // the acknowledged ones.
            status.unchargedGenerations.insert(costs->column_text(0));
            continue;
        }
        if (costs->column_type(1) != sqlite::ColumnType::integer) return ledger_failure();
        const std::int64_t charge = costs->column_int64(1);
        // A negative charge would lower the total and hide spending, so the whole read fails.
        if (charge < 0) return ledger_failure();
        // Compares with the room left before adding, since signed overflow is undefined. With
        // spent 5 below the maximum, a charge of 7 gives the maximum.
        status.spent = charge > std::numeric_limits<std::int64_t>::max() - status.spent
                           ? std::numeric_limits<std::int64_t>::max()
                           : status.spent + charge;
    }
    auto unknown = as_u32(static_cast<std::int64_t>(status.unchargedGenerations.size()));
    auto counted = as_u32(static_cast<std::int64_t>(recorded));
    if (!unknown || !counted) return ledger_failure();
    status.unknownRequests = *unknown;
    status.recordedRequests = *counted;
    return status;
}

SpendingJson budget_credits_json(const SpendingStatus& status) {
    SpendingJson out;
    // Integer division would drop part of a credit, but both writers of the budget store whole
    // credits.
    if (status.budget) out.budgetCredits = *status.budget / kUnitsPerCredit;
    // The spent amount keeps its fraction: 2,500,000 units become 2.5.
    out.spentCredits = static_cast<double>(status.spent) / 1'000'000.0;
    out.unknownRequests = status.unknownRequests;
    out.recordedRequests = status.recordedRequests;
    return out;
}

}  // namespace tellan::execution_safety

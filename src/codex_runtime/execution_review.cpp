/*
 * Settles what a run's execution review waits for: the user's answer to a held review, the result
 * of a pending tool call and the charge of a generation. It also holds a blocking retry helper for
 * writes. The answer and tool functions change the review without locking, so the caller must hold
 * the monitor's lock across them.
 */
#include "codex_runtime/execution_review.hpp"

#include <thread>

namespace tellan::codex_runtime {
namespace {

namespace safety = execution_safety;

const std::string* text_at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

Result<bool> execution_review_answer(ExecutionReview& review, const std::string& request_id, const json::Value& answer) {
    // The same answer sent again succeeds without effect, while a different one for a settled id
    // is refused.
    if (auto it = review.answered.find(request_id); it != review.answered.end()) {
        if (it->second == answer) return true;
        return std::unexpected(safety::safety_error("这条执行确认已经处理。"));
    }
    if (review.held && review.held->id == request_id) {
        if (review.held->decision) return std::unexpected(safety::safety_error("这条执行确认已经处理。"));
        const std::string* decision = text_at(answer, "decision");
        safety::ReviewDecision taken;
        if (decision && *decision == "continue") {
            const json::Value* credits = answer.is_object() ? answer.find("additionalCredits") : nullptr;
            // Only an unsigned integer from 1 up to the limit counts as credits, and the range is
            // checked before the narrowing to 32 bits. With 0 credits, a review held for its
            // budget is refused, while one held for another reason simply continues.
            if (credits && credits->kind() == json::Kind::unsigned_integer && credits->as_u64() >= 1 &&
                credits->as_u64() <= safety::kMaxBudgetCredits) {
                taken = {safety::ReviewDecision::Kind::continue_with_credits, static_cast<std::uint32_t>(credits->as_u64())};
            } else if (review.held->reason == safety::ReviewReason::budget) {
                return std::unexpected(safety::safety_error("请输入追加的会话预算。"));
            } else {
                taken = {safety::ReviewDecision::Kind::continue_turn, 0};
            }
        } else if (decision && *decision == "stop") {
            taken = {safety::ReviewDecision::Kind::stop, 0};
        } else {
            return std::unexpected(safety::safety_error("请选择继续或停止执行。"));
        }
        // Reached only with a valid choice; the refusals above leave the review undecided, so the
        // user can answer again.
        review.held->decision = taken;
        review.answered[request_id] = answer;
        return true;
    }
    // An id with the review prefix that is neither held nor answered is refused here, so the
    // caller does not treat it as a tool's answer.
    if (request_id.size() > 16 && request_id.starts_with(kReviewPrefix))
        return std::unexpected(safety::safety_error("这条执行确认已失效，请使用当前确认卡。"));
    return false;
}

void pending_tool_settle(ExecutionReview& review, const std::string& request_id, const json::Value& answer) {
    auto& pending = review.monitor.pendingToolCalls;
    auto it = pending.find(request_id);
    if (it == pending.end()) return;
    // Moved out before the erase, which destroys the entry. An unknown or already settled id has
    // returned above, so a call is noted once.
    const safety::PendingToolCall call = std::move(it->second);
    pending.erase(it);
    safety::note_completed_item(review.monitor, request_id, call.tool, call.arguments, answer);
}

Result<void> execution_cost_settle(const ai_channels::AiChannels& channels, const std::string& owner,
                                   const std::string& conversation, const std::string& generation,
                                   const json::Value& record, bool charged) {
    const std::string* named = text_at(record, "generationId");
    const std::string* of = text_at(record, "conversationId");
    if (!named || *named != generation || !of || *of != conversation)
        return std::unexpected(safety::safety_error("模型费用结果的请求归属不一致。"));
    // An uncharged generation is entered as zero; a charged one may yield no value, which is
    // passed on as empty, not as zero.
    const std::optional<std::int64_t> charge = charged ? safety::generation_charge_of(record) : std::int64_t{0};
    return safety::fill_generation_charge(channels, owner, conversation, generation, charge);
}

// Blocks the calling thread. Waits of 500 and 1000 ms allow three writes in all, and an empty list
// allows one; the last result is returned.
Result<void> write_retried(const std::function<Result<void>()>& write,
                           const std::vector<std::chrono::milliseconds>& waits) {
    auto written = write();
    for (const auto wait : waits) {
        if (written) break;
        std::this_thread::sleep_for(wait);
        written = write();
    }
    return written;
}

}  // namespace tellan::codex_runtime

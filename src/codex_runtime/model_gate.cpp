/*
 * Counts and books a run's model requests, starts each on its own thread, and holds one back while
 * a human review is open. gate() either passes a line on or parks it in held_line_ and emits a
 * review request. review_step() is polled until the shared review state carries a decision,
 * applies it and moves the line to replay_, where take_replay() fetches it. An empty LoopEnd lets
 * the caller's loop go on, a value ends it. The review state is shared between threads, so it is
 * read and changed here under the monitor's lock.
 */
#include "codex_runtime/model_gate.hpp"

#include <thread>

#include "app/managed_state.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "codex_runtime/model_requests.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "execution_safety/spending.hpp"
#include "services/service_state.hpp"
#include "execution_safety/review.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::codex_runtime {

namespace {

namespace safety = execution_safety;

}  // namespace

// The exchange empties the slot, so a released line is handed out once.
std::optional<json::Value> ModelGate::take_replay() { return std::exchange(replay_, std::nullopt); }

// The review gate of a "model" line: carried out, held, dropped, or the loop's end.
LoopEnd ModelGate::gate(json::Value line) {
    // After a stop the line is dropped without an answer, and the loop is not ended from here.
    if (run_.turn.shared->stop->load()) return std::nullopt;
    // There is room for one held line; a second would overwrite the first, so it ends the run.
    if (held_line_) return Result<json::Value>(fail("EXECUTION_SAFETY", "执行确认期间收到重复模型请求。"));
    const json::Value request_id = host_member_or_null<"model">(line, "requestId");
    // Counted before the comparison: with a limit of 3 the fourth request is refused, with 0 the
    // first. The host gets its answer before the loop ends.
    if (++model_requests_ > run_.model_request_limit) {
        answer_host_request(*run_.turn.shared->writer, request_id, fail("EXECUTION_SAFETY", "本轮模型请求次数已达上限，已停止执行"), true);
        return Result<json::Value>(fail("EXECUTION_SAFETY", "本轮模型请求次数已达上限，已停止执行"));
    }
    const std::string* generation_text = host_text<"model">(line, "generationId");
    const std::string generation = generation_text ? *generation_text : std::string();
    if (run_.books.channels) {
        auto status = safety::execution_budget_status(*run_.books.channels, run_.turn.owner, run_.turn.conversation_id);
        if (!status) return Result<json::Value>(std::unexpected(status.error()));
        auto review_request = review_request_due(*status);
        if (!review_request) return Result<json::Value>(std::unexpected(review_request.error()));
        // The review is decided before the cost and the receipt are opened below, so a held line
        // has opened neither and its replay does not open them twice.
        if (*review_request) return hold_for_review(request_id, std::move(line), std::move(**review_request));
        if (auto opened = safety::record_generation_cost(*run_.books.channels, run_.turn.owner, run_.turn.conversation_id, generation,
                                                         run_.books.charged);
            !opened)
            return Result<json::Value>(std::unexpected(opened.error()));
    }
    if (!run_.books.receipts.empty())
        if (auto begun = execution_receipts::receipt_request_begin(run_.books.receipts, run_.turn.owner, run_.turn.run_id, generation);
            !begun)
            return Result<json::Value>(std::unexpected(begun.error()));
    (void)run_.emit(json::object({{"type", "model"}, {"generationId", host_member_or_null<"model">(line, "generationId")}}));
    // The thread is detached and may outlive this call, so the job takes shared pointers and
    // copies, not references to the gate. The line is moved in last, after the event above has
    // read its generationId.
    std::thread(serve_model_request,
                ModelJob{run_.turn.state.shared<services::ServiceState>(), run_.ledger, run_.turn.shared, run_.turn.owner,
                         run_.turn.conversation_id, run_.isolated, run_.route, run_.books, std::move(line)})
        .detach();
    return std::nullopt;
}

// The review request when the spending or a repeat asks for one; a run nobody watches cannot
// be reviewed and stops.
Result<std::optional<json::Value>> ModelGate::review_request_due(const safety::SpendingStatus& status) {
    // One lock covers the judgement and the storing of the held review, so no other holder of the
    // lock sees one without the other.
    auto& review = *run_.turn.shared->review;
    std::lock_guard lock(review.monitor.lock);
    auto reason = safety::review_due(status, review.acknowledged, review.monitor);
    if (!reason) return std::optional<json::Value>();
    // This comes before review.held is filled, so a run that cannot be reviewed leaves no open
    // review behind.
    if (run_.turn.background || run_.isolated)
        return fail("USER_INPUT_REQUIRED", "会话预算或重复操作需要人工确认，请回到会话检查后继续。");
    const std::string id = std::string(kReviewPrefix) + random_uuid_v4();
    // Stored before the request is emitted, so an answer that comes at once already finds its id.
    // The decision starts empty, which is what review_step() waits on.
    review.held = HeldReview{status, id, *reason, std::nullopt};
    return std::optional<json::Value>(json::object(
        {{"type", "request"},
         {"requestId", id},
         {"method", kReviewMethod},
         {"params", json::object({{"reason", safety::review_reason_name(*reason)},
                                  {"spending", json::to_value(safety::budget_credits_json(status))},
                                  {"lastTool", review.monitor.lastTool},
                                  {"conversationId", run_.turn.conversation_id}})}}));
}

// The model line waits, and the host with it, until the review is answered.
LoopEnd ModelGate::hold_for_review(const json::Value& request_id, json::Value line, json::Value review_request) {
    // Gives back the count gate() took, as the replay is counted again: the fifth request goes
    // from 5 to 4 and returns to 5 when replayed.
    --model_requests_;
    if (auto paused = host_write_line(
            *run_.turn.shared->writer, program_line<"userInputState">({{"requestId", request_id}, {"waiting", true}}));
        !paused)
        return Result<json::Value>(std::unexpected(paused.error()));
    // The line is parked before the request is shown, so holding() is already true when an answer
    // can arrive.
    held_line_ = std::move(line);
    if (auto shown = run_.emit(std::move(review_request)); !shown) return Result<json::Value>(std::unexpected(shown.error()));
    return std::nullopt;
}

// The open review, on each pass: nothing yet, the held line replayed, or the loop's end.
LoopEnd ModelGate::review_step() {
    auto& review = *run_.turn.shared->review;
    auto user = signed_in(run_.turn.state);
    // Checked on each pass, even before a decision is there, so a review does not outlast a change
    // of account.
    if (!user || *user != run_.turn.owner) return Result<json::Value>(fail("ACCOUNT_CHANGED", "账号已切换，执行确认已取消。"));
    std::optional<HeldReview> taken;
    {
        std::lock_guard lock(review.monitor.lock);
        // A review without a decision stays in place. Moving from an optional leaves it engaged,
        // so the reset is needed to keep the decision from being applied twice.
        if (review.held && review.held->decision) {
            taken = std::move(review.held);
            review.held.reset();
        }
    }
    if (!taken) return std::nullopt;
    if (auto applied = safety::apply_review_decision(*run_.books.channels, run_.turn.owner, run_.turn.conversation_id, run_.turn.run_id,
                                                     taken->id, taken->reason, *taken->decision, UtcTime::now());
        !applied)
        return Result<json::Value>(std::unexpected(applied.error()));
    // Needs a held line, so this step belongs to the time when holding() is true.
    json::Value line = std::move(*held_line_);
    held_line_.reset();
    // On a stop the line is let go without a replay. The flag makes gate() drop later lines, and
    // the interrupt tells the host; the loop's end is left to the caller.
    if (taken->decision->kind == safety::ReviewDecision::Kind::stop) {
        run_.turn.shared->stop->store(true);
        (void)host_write_line(*run_.turn.shared->writer, program_line<"interrupt">({}));
        return std::nullopt;
    }
    {
        // Clears what raised this review, or the replayed line would raise it again. Only the
        // uncharged generations of the snapshot the user was asked about are acknowledged, so one
        // that appears later can still call for a review.
        std::lock_guard lock(review.monitor.lock);
        review.monitor.repeatStreak = 0;
        review.monitor.policySignalled = false;
        review.acknowledged.insert(taken->snapshot.unchargedGenerations.begin(),
                                   taken->snapshot.unchargedGenerations.end());
    }
    (void)host_write_line(*run_.turn.shared->writer, program_line<"policyResume">({}));
    // After a repeat the model is told so by a developer message at the end of its input; a
    // request whose input is not an array is replayed unchanged.
    if (taken->reason == safety::ReviewReason::repeat)
        if (json::Value* body = host_member<"model">(line, "request"); body && body->is_object())
            if (json::Value* input = body->find("input"); input && input->is_array())
                input->as_array().push_back(json::object(
                    {{"role", "developer"},
                     {"content", json::Value(json::Array{json::object(
                                     {{"type", "input_text"}, {"text", kRepeatContinuation}})})}}));
    (void)host_write_line(*run_.turn.shared->writer,
                          program_line<"userInputState">(
                              {{"requestId", host_member_or_null<"model">(line, "requestId")}, {"waiting", false}}));
    replay_ = std::move(line);
    return std::nullopt;
}

}  // namespace tellan::codex_runtime

/*
 * Carries one model request from its line to the host's answer: it checks the account, adds the
 * live task state, generates over a personal route or the gateway, then settles the cost and
 * writes the receipt. The steps up to the answer sit in one lambda, so their failures meet in a
 * single outcome. The host is answered last on each path, so the books are dealt with before it
 * can go on. Results leave through the shared turn state, as the thread has no caller to return
 * to.
 */
#include "codex_runtime/model_requests.hpp"

#include <cstdio>

#include "codex_runtime/execution_review.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "services/hosted_generation.hpp"
#include "services/service_state.hpp"
#include "task_state_context/task_state.hpp"

namespace tellan::codex_runtime {

void serve_model_request(ModelJob job) {
    const json::Value request_id = host_member_or_null<"model">(job.line, "requestId");
    const std::string* generation = host_text<"model">(job.line, "generationId");
    const std::string generation_id = generation ? *generation : std::string();
    auto outcome = [&]() -> Result<json::Value> {
        // Asked again here, because the account can change between the gate and this thread.
        auto user = signed_in(job.services.get());
        if (!user) return std::unexpected(user.error());
        if (*user != job.owner) return fail("AUTH_REQUIRED", "账号已切换，请重新发起此会话请求");
        // Taken from the line, not copied: it holds the whole model input.
        json::Value request;
        // The ids were copied out above, so the line may lose its request; without one the request
        // stays null.
        if (json::Value* given = host_member<"model">(job.line, "request")) request = std::move(*given);
        if (!job.isolated) {
            namespace tasks = task_state_context;
            const json::Value live =
                tasks::task_state_context_build(job.ledger, job.owner, job.conversation_id, tasks::kModelInputLimit);
            request = tasks::task_state_insert_into_request(std::move(request), live);
        }
        const RelayContext relay{job.shared->stop, job.shared->writer, request_id};
        // A personal route generates by itself; anything else goes to the gateway, with a null
        // sponsor when there is no route.
        if (job.route && route_is_personal(*job.route))
            return job.route->generate(generation_id, job.conversation_id, std::move(request), relay);
        return gateway_stream(*job.services, generation_id, job.conversation_id, std::move(request), relay,
                              job.route ? sponsor_request_part(*job.route) : json::Value());
    }();
    {
        // Requests run on threads of their own and share this field, hence the lock. A success
        // clears the error of an earlier request, so the field tells how the latest one to finish
        // ended.
        std::lock_guard lock(job.shared->last_error_mutex);
        if (outcome) job.shared->last_model_error.reset();
        else job.shared->last_model_error = outcome.error();
    }
    if (!outcome) {
        send_spending(*job.shared, job.books, job.owner, job.conversation_id);
        // A personal channel keeps the record of a failed generation: it is receipted and shown.
        if (job.route && route_is_personal(*job.route) && job.books.records &&
            job.books.records->read)
            if (auto stored = job.books.records->read(job.owner, generation_id); stored && *stored) {
                // The result of the receipt is ignored here, since the host is about to get the
                // generation's own error anyway.
                if (!job.books.receipts.empty())
                    (void)execution_receipts::receipt_request_record(job.books.receipts, job.owner, job.books.run_id,
                                                                     **stored);
                (void)job.shared->send(json::object({{"type", "generationResult"}, {"generation", **stored}}));
            }
        answer_host_request(*job.shared->writer, request_id, std::move(outcome), true);
        return;
    }
    // A cost that cannot be settled stays unknown: the next request asks for a review and
    // reconciliation prices it; the paid answer still reaches the model.
    if (job.books.channels)
        if (auto settled = execution_cost_settle(*job.books.channels, job.owner, job.conversation_id, generation_id,
                                                 *outcome, job.books.charged);
            !settled)
            std::fprintf(stderr, "Tellan agent turn: the cost of generation %s stays unknown (%s)\n",
                         generation_id.c_str(), settled.error().message.c_str());
    // Sent after the settling, so the figures can include this request's cost.
    send_spending(*job.shared, job.books, job.owner, job.conversation_id);
    // Unlike an unsettled cost, a receipt that cannot be written withholds the answer: the host
    // gets the receipt's error and no generationResult is sent.
    if (!job.books.receipts.empty())
        if (auto recorded = execution_receipts::receipt_request_record(job.books.receipts, job.owner, job.books.run_id,
                                                                       *outcome);
            !recorded) {
            // The turn that fails on it ends with this error, not with an empty answer.
            {
                std::lock_guard lock(job.shared->last_error_mutex);
                job.shared->last_model_error = recorded.error();
            }
            answer_host_request(*job.shared->writer, request_id, std::unexpected(recorded.error()), false);
            return;
        }
    (void)job.shared->send(json::object({{"type", "generationResult"}, {"generation", *outcome}}));
    // The outcome is moved only now, as the receipt and the event above still read it.
    answer_host_request(*job.shared->writer, request_id, std::move(outcome), true);
}

}  // namespace tellan::codex_runtime

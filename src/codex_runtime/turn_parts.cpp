/*
 * Gives the parts of a turn their common helpers: readers of JSON members, the signed-in account,
 * the spending event and the reply to a host request. The readers accept a value that is not an
 * object and report the member as absent. The two senders ignore the result of their write, so a
 * failed delivery does not fail the caller.
 */
#include "codex_runtime/turn_parts.hpp"

#include "app/managed_state.hpp"
#include "codex_runtime/line_protocol.hpp"
#include "execution_safety/spending.hpp"
#include "services/account.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::codex_runtime {

// The pointer reaches into value and holds only while value lives unchanged, so it must not be
// kept from a temporary.
const std::string* text_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// Returns a copy, which may outlive value; a missing key and an explicit null look the same to the
// caller.
json::Value member_or_null(const json::Value& value, std::string_view key) {
    const json::Value* member = value.is_object() ? value.find(key) : nullptr;
    return member ? *member : json::Value();
}

// Nothing is kept between calls, so a caller can ask again later and compare the answer with its
// owner to notice a switched account.
Result<std::string> signed_in(const services::ServiceState* services) {
    if (!services) return fail("AUTH_REQUIRED", "请先登录 Tellan");
    return services::current_user_id(*services);
}

Result<std::string> signed_in(const app::ManagedState& state) { return signed_in(state.try_get<services::ServiceState>()); }

void send_spending(TurnShared& shared, const Bookkeeping& books, const std::string& owner,
                   const std::string& conversation_id) {
    namespace safety = execution_safety;
    if (!books.channels) return;
    auto status = safety::execution_budget_status(*books.channels, owner, conversation_id);
    // A budget that cannot be read sends no event; the spending report is not worth failing a
    // request for.
    if (!status) return;
    (void)shared.send(json::object({{"type", "spending"},
                                     {"accountId", owner},
                                     {"conversationId", conversation_id},
                                     {"spending", json::to_value(safety::budget_credits_json(*status))}}));
}

// The request id goes back as it came, which lets the host pair the reply with its request. The
// outcome is taken by value so that its value can be moved into the line; without with_code an
// error carries its message alone.
void answer_host_request(HostWriter& writer, const json::Value& request_id, Result<json::Value> outcome, bool with_code) {
    json::Value line;
    if (outcome)
        line = program_line<"response">({{"requestId", request_id}, {"value", std::move(*outcome)}});
    else if (with_code)
        line = program_line<"response">(
            {{"requestId", request_id}, {"error", outcome.error().message}, {"errorCode", outcome.error().code}});
    else
        line = program_line<"response">({{"requestId", request_id}, {"error", outcome.error().message}});
    (void)host_write_line(writer, line);
}

}  // namespace tellan::codex_runtime

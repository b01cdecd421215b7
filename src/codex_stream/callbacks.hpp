// Claims and replies of a run's callbacks (the host requests a page answers), and the
// records of follow-ups sent into a running turn.
#pragma once

#include <string>

#include "codex_stream/run_stream.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_stream {

// {"state":"claimed"} for the first claimant, and again for every later one while a step of the
// user's (a "request" event, or a tool marked `userStep`: a question, a desktop form) is
// unanswered; {"state":"outcome-unknown"}
// while a tool call is claimed and unanswered; {"state":"replied","response":...} once a reply
// is recorded. CODEX_RUN_CONFLICT when the owner has no such run of that conversation.
Result<json::Value> run_callback_claim(RunStreamStore& store, const std::string& owner, const std::string& run,
                                       const std::string& conversation, const std::string& request);

// Records the command that answered a request (replacing an earlier one) and marks it replied.
Result<void> run_reply_record(RunStreamStore& store, const std::string& owner, const std::string& run,
                              const std::string& request, const json::Value& response);

// The fingerprint of a follow-up body: SHA-256 of its compact text, keys in ascending order.
std::string followup_fingerprint(const json::Value& body);

// True when a new record was made; false when the same follow-up was recorded before.
// CODEX_FOLLOWUP_CONFLICT when the id was used for another run, conversation or body.
Result<bool> followup_submit(RunStreamStore& store, const std::string& owner, const std::string& run,
                             const std::string& conversation, const std::string& request, const json::Value& body);

// A failed delivery: "outcome-unknown" for CODEX_PROCESS_ERROR, else "failed", with {code, message}.
Result<void> followup_fail(RunStreamStore& store, const std::string& owner, const std::string& request,
                           const CommandError& error);

// {state, runId, conversationId, clientRequestId, result}; "not-submitted" for an unknown id;
// a "sending" follow-up whose run is no longer live answers "outcome-unknown".
Result<json::Value> followup_status(RunStreamStore& store, const std::string& owner, const std::string& conversation,
                                    const std::string& request);

}  // namespace tellan::codex_stream

// The records of a download job: its state, the job row as commands write it, its
// numbered events, and the approval that allowed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/failure_diagnostic.hpp"

namespace tellan::task_engine {

// Carries download jobs, their numbered events and plan approvals between C++ values and JSON.
// Each type is paired with an overload chosen by its json::tag, which ties members or states to
// their JSON names. A job refers to its plan and approval by id and, like the approval, repeats
// the plan hash, so the two can be compared without loading the plan.
enum class JobState { queued, downloading, paused, processing, verifying, completed, partial, failed, cancelled };
// A new state needs a pair here as well as an enumerator. Renaming a text changes how JSON written
// earlier reads back.
constexpr auto json_enum(json::tag<JobState>) {
    return json::enumeration<JobState>("JobState", {{JobState::queued, "queued"},
                                                    {JobState::downloading, "downloading"},
                                                    {JobState::paused, "paused"},
                                                    {JobState::processing, "processing"},
                                                    {JobState::verifying, "verifying"},
                                                    {JobState::completed, "completed"},
                                                    {JobState::partial, "partial"},
                                                    {JobState::failed, "failed"},
                                                    {JobState::cancelled, "cancelled"}});
}

struct Job {
    std::string jobId;
    std::string planId;
    std::string approvalId;
    // Job creation compares this too: a new idempotency key for a plan that already has its job
    // returns that job when the hash is the same.
    std::string planHash;
    std::string idempotencyKey;  // exactly as the creating request carried it
    JobState state = JobState::queued;
    std::int64_t version = 0;
    UtcTime createdAt;
    // Compares the state and version too, so copies of one job read before and after a transition
    // are unequal.
    friend bool operator==(const Job&, const Job&) = default;
};
constexpr auto json_record(json::tag<Job>) {
    using namespace json::decl;
    return record<Job>("Job", rejecting, field("jobId", &Job::jobId), field("planId", &Job::planId),
                       field("approvalId", &Job::approvalId), field("planHash", &Job::planHash),
                       field("idempotencyKey", &Job::idempotencyKey), field("state", &Job::state),
                       field("version", &Job::version), field("createdAt", &Job::createdAt));
}

struct JobEvent {
    std::string jobId;
    // An event that leaves the job at version 4 has seq 4, so reading after 4 starts with the next
    // higher one. Unsigned here but signed in Job::version, so comparing the two needs a
    // conversion.
    std::uint64_t seq = 0;  // the job's version after the event
    UtcTime occurredAt;
    JobState state = JobState::queued;
    std::optional<std::string> errorCode;
    // None means the event carries no count, while 0 is a real count and is still written.
    std::optional<std::uint64_t> completedTiles;
    std::optional<std::uint64_t> totalTiles;
    std::optional<std::string> processingStage;
    std::optional<FailureDiagnostic> failureDiagnostic;
    std::optional<json::Value> diagnostic;  // in practice the acquisition diagnostic object
    friend bool operator==(const JobEvent&, const JobEvent&) = default;
};
// Unset optionals are left out, so a plain state change is written with just jobId, seq,
// occurredAt and state.
constexpr auto json_record(json::tag<JobEvent>) {
    using namespace json::decl;
    using E = JobEvent;
    return record<E>("JobEvent", rejecting, field("jobId", &E::jobId), field("seq", &E::seq),
                     field("occurredAt", &E::occurredAt), field("state", &E::state),
                     field("errorCode", &E::errorCode).defaulted().skip_if_none(),
                     field("completedTiles", &E::completedTiles).defaulted().skip_if_none(),
                     field("totalTiles", &E::totalTiles).defaulted().skip_if_none(),
                     field("processingStage", &E::processingStage).defaulted().skip_if_none(),
                     field("failureDiagnostic", &E::failureDiagnostic).defaulted().skip_if_none(),
                     field("diagnostic", &E::diagnostic).defaulted().skip_if_none());
}

struct Approval {
    std::string approvalId;
    std::string planId;
    // Renewing an expired plan must yield the same hash, so a fresh expiry leaves this value
    // matching.
    std::string planHash;
    std::string actor;
    std::string confirmationUiVersion;
    UtcTime approvedAt;
    friend bool operator==(const Approval&, const Approval&) = default;
};
constexpr auto json_record(json::tag<Approval>) {
    using namespace json::decl;
    using A = Approval;
    return record<A>("Approval", rejecting, field("approvalId", &A::approvalId), field("planId", &A::planId),
                     field("planHash", &A::planHash), field("actor", &A::actor),
                     field("confirmationUiVersion", &A::confirmationUiVersion), field("approvedAt", &A::approvedAt));
}

}  // namespace tellan::task_engine

// Stored forms of the work the agent runs on its own: sub-agent tasks, AI schedules and
// their runs; and the start-up rewrite of task bodies left queued or running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::records {

inline constexpr std::string_view kTaskInterruptedError = "后台意外退出；结果记录已保留，未自动重跑";

// A sub-agent task; the times are RFC 3339 texts with the offset "+00:00".
struct AgentTaskRecord {
    std::string id;
    std::string conversationId;
    std::string name;
    bool readOnly = true;
    std::string status;  // queued, running, completed, failed, cancelled, interrupted
    std::string createdAt;
    std::string updatedAt;
    std::string runId;
    std::optional<std::string> threadId;
    std::optional<std::string> result;
    std::optional<std::string> error;
    bool cancelRequested = false;
    std::optional<RouteSnapshot> modelRoute;
    friend bool operator==(const AgentTaskRecord&, const AgentTaskRecord&) = default;
};
constexpr auto json_record(json::tag<AgentTaskRecord>) {
    using namespace json::decl;
    using R = AgentTaskRecord;
    return record<R>("Record", skipping, field("id", &R::id), field("conversationId", &R::conversationId),
                     field("name", &R::name), field("readOnly", &R::readOnly), field("status", &R::status),
                     field("createdAt", &R::createdAt), field("updatedAt", &R::updatedAt), field("runId", &R::runId),
                     field("threadId", &R::threadId), field("result", &R::result), field("error", &R::error),
                     field("cancelRequested", &R::cancelRequested), field("modelRoute", &R::modelRoute));
}

// The time stamp form of task records: UTC with "+00:00".
std::string task_time_stamp(UtcTime t);

// The stored task body with `status` "interrupted", `updatedAt` and `error` replaced where
// they stand, every other member kept byte for byte; none when the body is not a task left
// "queued" or "running" (or not a JSON object).
std::optional<std::string> interrupted_task_body(std::string_view body, std::string_view updated_at);

struct AiSchedule {
    std::string scheduleId;
    std::string ownerId;
    std::string conversationId;
    std::string name;
    std::string prompt;
    json::Value history;
    bool enabled = false;
    UtcTime nextRunAt;
    std::optional<UtcTime> initialNextRunAt;
    std::optional<std::uint32_t> repeatSeconds;
    UtcTime createdAt;
    std::optional<RouteSnapshot> modelRoute;
    friend bool operator==(const AiSchedule&, const AiSchedule&) = default;
};
constexpr auto json_record(json::tag<AiSchedule>) {
    using namespace json::decl;
    using S = AiSchedule;
    return record<S>("AiSchedule", skipping, field("scheduleId", &S::scheduleId), field("ownerId", &S::ownerId),
                     field("conversationId", &S::conversationId), field("name", &S::name),
                     field("prompt", &S::prompt), field("history", &S::history), field("enabled", &S::enabled),
                     field("nextRunAt", &S::nextRunAt), field("initialNextRunAt", &S::initialNextRunAt).skip_if_none(),
                     field("repeatSeconds", &S::repeatSeconds), field("createdAt", &S::createdAt),
                     field("modelRoute", &S::modelRoute));
}

struct AiRun {
    std::string runId;
    std::string scheduleId;
    std::string ownerId;
    std::string conversationId;
    std::string name;
    UtcTime scheduledAt;
    std::string state;  // queued, running, waiting_input, succeeded, failed, cancelled, interrupted
    std::uint32_t attempt = 0;
    std::optional<json::Value> result;
    std::optional<json::Value> error;
    std::optional<UtcTime> startedAt;
    std::optional<UtcTime> finishedAt;
    std::optional<RouteSnapshot> modelRoute;
    friend bool operator==(const AiRun&, const AiRun&) = default;
};
constexpr auto json_record(json::tag<AiRun>) {
    using namespace json::decl;
    using R = AiRun;
    return record<R>("AiRun", skipping, field("runId", &R::runId), field("scheduleId", &R::scheduleId),
                     field("ownerId", &R::ownerId), field("conversationId", &R::conversationId),
                     field("name", &R::name), field("scheduledAt", &R::scheduledAt), field("state", &R::state),
                     field("attempt", &R::attempt), field("result", &R::result), field("error", &R::error),
                     field("startedAt", &R::startedAt), field("finishedAt", &R::finishedAt),
                     field("modelRoute", &R::modelRoute));
}

}  // namespace tellan::records

// Final status of a data-download task in the data ledger.
#include "tellan/core/data_task_finish.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"

namespace tellan::core {

namespace {

// Runs a data-download task and stores its final status in the task's ledger row.
// data_task_finish() downloads under an acquisition diagnostic, decide() turns the result and that
// diagnostic into one Outcome, and record() writes the Outcome. The Outcome is worked out once and
// shared by the write attempts, so a failed write is repeated without downloading again. The task
// is unregistered last, whether or not its status could be written.
struct Outcome {
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> manifest;  // only after a success
    std::optional<std::string> diagnostic;
};

// The kinds that keep a diagnostic; another kind's failure names its cause in its own text.
bool keeps_diagnostic(const std::string& kind) { return kind == "vector" || kind == "tiles3d"; }

Outcome decide(const DataTaskRun& task, const std::expected<json::Value, std::string>& result,
               AcquisitionDiagnostic diagnostic) {
    Outcome outcome;
    if (!result) {
        outcome.error = result.error();
        // The cancel flag counts only after a failure: a download that still succeeded is recorded
        // as completed or partial. A cancelled task keeps its error text but gets no diagnostic.
        if (task.cancel && task.cancel->load()) {
            outcome.status = "cancelled";
            return outcome;
        }
        outcome.status = "failed";
        if (keeps_diagnostic(task.kind)) {
            data_failure_classify(diagnostic, result.error());
            outcome.diagnostic = write_acquisition_diagnostic_text(diagnostic);
        }
        return outcome;
    }
    const json::Value* failures = result->find("failures");
    // A missing, non-array or empty "failures" counts as none, so {"failures":[]} gives completed
    // and a single entry gives partial.
    bool partial = failures && failures->is_array() && !failures->as_array().empty();
    outcome.status = partial ? "partial" : "completed";
    if (keeps_diagnostic(task.kind)) {
        if (partial) {
            diagnostic.phase = "base_download";
        } else {
            // A completed task must not show an error the diagnostic picked up on the way, so
            // those fields are cleared; a partial one keeps them.
            diagnostic.phase = "completed";
            diagnostic.error_code.reset();
            diagnostic.error_http_status.reset();
            diagnostic.failed_source.reset();
        }
        outcome.diagnostic = write_acquisition_diagnostic_text(diagnostic);
    }
    outcome.manifest = json::to_text(*result);
    return outcome;
}

void bind_optional(sqlite::Statement& statement, int index, const std::optional<std::string>& text) {
    if (text) statement.bind(index, *text);
    else statement.bind_null(index);
}

std::expected<void, std::string> record(const DataTaskRun& task, const DataTaskServices& services,
                                        const Outcome& outcome, const std::string& now) {
    auto db = services.open_ledger(task.ledger_path);
    if (!db) return std::unexpected(db.error().message);
    // The two statements number their parameters differently (status is ?4 in the first and ?2 in
    // the second), so the binds below must take the same branch. Without a manifest the row's
    // manifest_json is left as it was.
    auto statement =
        outcome.manifest
            ? db->prepare("UPDATE data_download_tasks SET status=?4,manifest_json=?2,error=NULL,updated_at=?3,"
                          "diagnostic_json=?5 WHERE id=?1")
            : db->prepare("UPDATE data_download_tasks SET status=?2,error=?3,updated_at=?4,diagnostic_json=?5 "
                          "WHERE id=?1");
    if (!statement) return std::unexpected(statement.error().message);
    statement->bind(1, task.id);
    if (outcome.manifest) {
        statement->bind(2, *outcome.manifest).bind(3, now).bind(4, outcome.status);
    } else {
        statement->bind(2, outcome.status);
        bind_optional(*statement, 3, outcome.error);
        statement->bind(4, now);
    }
    bind_optional(*statement, 5, outcome.diagnostic);
    if (auto done = statement->run(); !done) return std::unexpected(done.error().message);
    return {};
}

}  // namespace

void data_task_finish(DataTaskRun task, const DataTaskServices& services) {
    auto [result, diagnostic] = with_acquisition_diagnostic(new_acquisition_diagnostic(), [&] { return task.download(); });
    const Outcome outcome = decide(task, result, std::move(diagnostic));

    auto attempt = [&] {
        // The ledger is opened and the time taken anew on each attempt, so updated_at is the time
        // of the write that succeeded.
        return record(task, services, outcome, format_rfc3339(UtcTime::now(), UtcOffset::z, UtcFraction::micros));
    };
    auto written = attempt();
    // One attempt comes before the loop, so two delays allow up to three writes.
    for (auto delay : services.retry_delays) {
        if (written) break;
        std::this_thread::sleep_for(delay);
        written = attempt();
    }
    if (!written) {
        std::fputs(fmt::format("Tellan data task {} could not record its final status \"{}\": {}\n", task.id,
                               outcome.status, written.error())
                       .c_str(),
                   stderr);
    }
    services.unregister(task.id);
}

}  // namespace tellan::core

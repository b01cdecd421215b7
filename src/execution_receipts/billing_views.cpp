// The billing views over the receipt store.
#include "execution_receipts/billing_views.hpp"

#include <algorithm>
#include <functional>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "execution_receipts/receipt_store.hpp"
#include "imagery_recovery/plan_workspace.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/task_engine/jobs.hpp"

namespace tellan::execution_receipts {
namespace {

// The list query asks for 51 rows, one more than a page, and the extra row only signals that
// another page exists. Change this value and the LIMIT in the SQL together.
constexpr std::uint32_t kPage = 50;
constexpr std::uint32_t kMaxOffset = 100'000;

json::Value nullable(const sqlite::Statement& st, int column) {
    return st.is_null(column) ? json::Value() : json::Value(st.column_text(column));
}

// Stands in for an imagery object whose state could not be established. Because verified is false,
// a single such entry is enough to keep a run from being refundable.
json::Value unavailable_imagery(const std::string& id) {
    return json::object({{"id", json::Value(id)}, {"kind", json::Value("imagery")},
                         {"status", json::Value("unavailable")}, {"verified", false}});
}

// A ledger that cannot be opened or read leaves the object unavailable, as a refused owner binding does.
json::Value imagery_entry(const std::string& owner, const RunSnapshotRow& run, const std::string& kind,
                          const std::string& id, Result<task_engine::Ledger>& ledger) {
    if (!ledger) return unavailable_imagery(id);
    // A link of kind "imagery-job" carries a job id. For other kinds the id is taken as a plan id,
    // and the plan's first job is looked up.
    auto job = kind == "imagery-job" ? task_engine::ledger_job_get(*ledger, id)
                                     : task_engine::ledger_first_job_for_plan(*ledger, id);
    if (!job) return unavailable_imagery(id);
    // When a job was found, the ownership check below runs against the plan that job belongs to,
    // not against the linked id.
    const std::string plan = *job ? (**job).planId : id;
    // Ownership is tested with the account, conversation and workspace of the run before any job
    // state enters the answer. A refusal looks the same as a ledger that cannot be read.
    if (!imagery_recovery::imagery_plan_owner_get(*ledger, owner, run.conversationId, run.workspace, plan))
        return unavailable_imagery(id);
    if (*job)
        return json::object({{"id", json::Value((**job).jobId)}, {"kind", json::Value("imagery")},
                             {"planId", json::Value(plan)}, {"status", json::to_value((**job).state)},
                             {"verified", true}});
    // The plan has no job yet, so the entry has a planId but no id. Its status "planned" is not
    // "failed", so it also blocks a refund.
    return json::object({{"kind", json::Value("imagery")}, {"planId", json::Value(id)},
                         {"status", json::Value("planned")}, {"verified", true}});
}

// The signed-in user and the receipt store.
Result<std::pair<std::string, sqlite::Database>> owner_and_store(const app::ManagedState& state) {
    // The user is resolved first, so a call without a signed-in user returns that error before the
    // store is opened or its folder created.
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    auto path = receipts_store_path(state);
    if (!path) return std::unexpected(path.error());
    auto db = receipts_store_open(*path);
    if (!db) return std::unexpected(db.error());
    return std::pair{std::move(*owner), std::move(*db)};
}

// Hands every row of a run's query (owner, run id) to `each`.
Result<void> each_run_row(sqlite::Database& db, std::string_view sql, const std::string& owner, const std::string& run,
                          const std::function<void(const sqlite::Statement&)>& each) {
    // Rows reach the callback as they are stepped, and the callback must copy what it needs
    // because the next step replaces the column values. If a later step fails, earlier rows have
    // already been handed over, so callers check the result before using what they gathered.
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(receipt_storage_error());
    st->bind(1, owner).bind(2, run);
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(receipt_storage_error());
        if (!*row) return {};
        each(*st);
    }
}

// A generation that is not an object, or has no text state, matches nothing. A malformed stored
// body therefore leaves the run unresolved instead of counting as finished.
bool state_is(const json::Value& generation, std::initializer_list<std::string_view> states) {
    const json::Value* s = generation.is_object() ? generation.find("state") : nullptr;
    if (!s || !s->is_string()) return false;
    return std::ranges::find(states, std::string_view(s->as_string())) != states.end();
}

}  // namespace

Result<std::filesystem::path> receipts_store_path(const app::ManagedState& state) {
    auto* app = state.try_get<app::AppState>();
    // An empty data folder is refused here, since joining onto it would give a path relative to
    // the working directory.
    if (!app || app->data_dir.empty()) return std::unexpected(receipt_storage_error());
    return app->data_dir / "codex-runtime" / "execution-receipts.sqlite";
}

Result<json::Value> billing_runs_list(app::ManagedState& state, const std::optional<std::string>& conversationId,
                                      std::optional<std::uint32_t> offset) {
    auto opened = owner_and_store(state);
    if (!opened) return std::unexpected(opened.error());
    auto& [owner, db] = *opened;
    const std::uint32_t start = std::min(offset.value_or(0), kMaxOffset);
    // Binding NULL to ?2 switches the conversation filter off, so one statement serves both the
    // whole account and a single conversation.
    auto st = db.prepare(
        "SELECT run_id,conversation,status,created_at,finished_at FROM ai_receipt_runs WHERE owner=?1 AND (?2 IS NULL "
        "OR conversation=?2) ORDER BY created_at DESC LIMIT 51 OFFSET ?3");
    if (!st) return std::unexpected(receipt_storage_error());
    st->bind(1, owner);
    if (conversationId) st->bind(2, *conversationId);
    else st->bind_null(2);
    st->bind(3, static_cast<std::int64_t>(start));
    json::Array runs;
    bool more = false;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(receipt_storage_error());
        if (!*row) break;
        // Reached only on the 51st row, which is not returned. From offset 100, 51 rows give 50
        // runs and nextOffset 150, while exactly 50 rows give a null nextOffset.
        if (runs.size() == kPage) {
            more = true;
            break;
        }
        // The first four columns must hold text, and one bad row fails the whole page. finished_at
        // is left out of the check because it is NULL until the run finishes.
        for (int c = 0; c < 4; ++c)
            if (st->column_type(c) != sqlite::ColumnType::text) return std::unexpected(receipt_storage_error());
        runs.push_back(json::object({{"conversationId", json::Value(st->column_text(1))},
                                     {"createdAt", json::Value(st->column_text(3))},
                                     {"finishedAt", nullable(*st, 4)},
                                     {"runId", json::Value(st->column_text(0))},
                                     {"status", json::Value(st->column_text(2))}}));
    }
    return json::object({{"chargesEnabled", false},
                         {"mode", json::Value("preview")},
                         {"nextOffset", more ? json::Value(static_cast<std::uint64_t>(start) + kPage) : json::Value()},
                         {"runs", json::Value(std::move(runs))}});
}

Result<json::Value> billing_run_snapshot(app::ManagedState& state, const std::string& runId) {
    auto opened = owner_and_store(state);
    if (!opened) return std::unexpected(opened.error());
    auto& [owner, db] = *opened;
    auto run = receipt_run_snapshot_row(db, owner, runId);
    if (!run) return std::unexpected(receipt_storage_error());
    // The lookup includes the owner, so a run of another account is answered exactly like one that
    // does not exist.
    if (!*run) return std::unexpected(CommandError("RECEIPT_NOT_FOUND", "执行凭据不存在或属于其他账号"));

    json::Array generations;
    // Ordering by rowid returns the requests in the order they were first inserted; recording a
    // result later updates the row in place and does not move it.
    auto requests = each_run_row(db, "SELECT generation_id,state,body FROM ai_receipt_requests WHERE owner=?1 AND run_id=?2 ORDER BY rowid",
                                 owner, runId, [&](const sqlite::Statement& row) {
                                     // The body is NULL until a result is recorded. In that case,
                                     // or when the text does not parse, the id and state columns
                                     // supply a minimal generation instead.
                                     std::optional<json::Value> body;
                                     if (!row.is_null(2))
                                         if (auto parsed = json::parse(row.column_text(2))) body = std::move(*parsed);
                                     generations.push_back(body ? std::move(*body)
                                                                : json::object({{"generationId", json::Value(row.column_text(0))},
                                                                                {"state", json::Value(row.column_text(1))}}));
                                 });
    if (!requests) return std::unexpected(requests.error());
    json::Array links;
    std::vector<std::pair<std::string, std::string>> linked;
    auto link_rows = each_run_row(db, "SELECT kind,reference FROM ai_receipt_links WHERE owner=?1 AND run_id=?2 ORDER BY kind,reference",
                                  owner, runId, [&](const sqlite::Statement& row) {
                                      // The pairs are kept beside the JSON links because the live
                                      // lookups start only after this query has ended.
                                      linked.emplace_back(row.column_text(0), row.column_text(1));
                                      links.push_back(json::object({{"id", json::Value(linked.back().second)},
                                                                    {"kind", json::Value(linked.back().first)}}));
                                  });
    if (!link_rows) return std::unexpected(link_rows.error());
    // A failed check ends the snapshot here, before any download or ledger is consulted.
    if (auto settings = app::workspace_settings_check(state.get<app::AppState>(), state, (*run)->conversationId); !settings)
        return std::unexpected(settings.error());

    json::Array tasks;
    // Opened at most once, on the first link that is not "data". A failed open is kept as well, so
    // later imagery links become unavailable without another attempt.
    std::optional<Result<task_engine::Ledger>> ledger;
    for (const auto& [kind, id] : linked) {
        json::Value entry;
        if (kind == "data") {
            // The download is looked up within the run's own conversation; if that fails, the link
            // stays visible as an unverified entry.
            auto task = data_jobs::download_get(state, (*run)->conversationId, id);
            entry = task ? json::object({{"id", json::Value(task->id)}, {"kind", json::Value("data")},
                                         {"status", json::Value(task->status)}, {"verified", true}})
                         : json::object({{"id", json::Value(id)}, {"kind", json::Value("data")},
                                         {"status", json::Value("unavailable")}, {"verified", false}});
        } else {
            if (!ledger) ledger = app::app_ledger_open(state);
            entry = imagery_entry(owner, **run, kind, id, *ledger);
        }
        // Different links can lead to one object. If plan p1 has first job j1, a link to p1 and a
        // link to j1 both produce id j1 with planId p1, and only one is kept.
        if (std::ranges::find(tasks, entry) == tasks.end()) tasks.push_back(std::move(entry));
    }
    // all_of is true for an empty list, so a run without model requests has to be excluded
    // explicitly. States "settled" and "failed" together resolve the run; "settled" and
    // "requested" do not.
    const bool resolved = !generations.empty() && std::ranges::all_of(generations, [](const json::Value& g) {
        return state_is(g, {"settled", "failed"});
    });
    // Without tasks the run itself must have failed. With tasks the run's status is ignored and
    // every task must be verified and failed, so one failed download beside a planned imagery
    // entry gives false.
    const bool refundable =
        resolved && (tasks.empty() ? (*run)->status == "failed" : std::ranges::all_of(tasks, [](const json::Value& t) {
            return t["verified"].as_bool() && t["status"].is_string() && t["status"].as_string() == "failed";
        }));
    return json::object({{"chargesEnabled", false},
                         {"conversationId", json::Value((*run)->conversationId)},
                         {"createdAt", json::Value((*run)->createdAt)},
                         {"finishedAt", (*run)->finishedAt ? json::Value(*(*run)->finishedAt) : json::Value()},
                         {"generations", json::Value(std::move(generations))},
                         {"links", json::Value(std::move(links))},
                         {"mode", json::Value("preview")},
                         {"refundEligible", refundable},
                         {"runId", json::Value(runId)},
                         {"status", json::Value((*run)->status)},
                         {"tasks", json::Value(std::move(tasks))},
                         {"usageResolved", resolved}});
}

}  // namespace tellan::execution_receipts

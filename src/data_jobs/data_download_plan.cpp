// Planning a data download.
#include "data_jobs/data_download_plan.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "data_jobs/data_task_store.hpp"
#include "data_jobs/output_folder.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/http/guarded_fetch.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"
#include "tellan/core/acquisition_diagnostic.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/task_engine/plan_commands.hpp"

namespace tellan::data_jobs {

namespace fs = std::filesystem;
using records::DataRequest;

namespace {

// Both limits count bytes, not characters. At three bytes for a common Chinese character in UTF-8,
// a title holds 80 of them. The limits are inclusive: a key of 160 bytes passes and one of 161 is
// refused.
constexpr std::size_t kMaxTitleBytes = 240;
constexpr std::size_t kMaxKeyBytes = 160;

// The request's own output coordinate system, for the kinds that have one.
std::optional<std::string>* target_crs(DataRequest& request) {
    // The pointer leads into the request itself, so a caller can both read the field and write the
    // resolved value back. It holds only while the request keeps this alternative. Null means the
    // kind has no such field, which is not an error.
    if (auto* vector = std::get_if<records::VectorSpec>(&request)) return &vector->request.targetCrs;
    if (auto* online = std::get_if<records::OnlineSpec>(&request)) return &online->targetCrs;
    if (auto* raster = std::get_if<records::RasterSpec>(&request)) return &raster->targetCrs;
    return nullptr;
}

// The canonical code is written back into the request, so later comparisons and the plan hash see
// the resolved value. A request that leaves the field out under a workspace default of EPSG:4326
// becomes the same as one that names EPSG:4326.
Result<void> resolve_output_crs(DataRequest& request, const WorkspaceSettings& workspace,
                                const DataPlanServices& services) {
    auto* crs = target_crs(request);
    if (!crs) return {};
    const bool raster = std::holds_alternative<records::RasterSpec>(request);
    // The request's own choice wins and the workspace default only fills a gap. With neither
    // present the plan is refused instead of a system being picked silently.
    std::optional<std::string> candidate = *crs ? *crs : workspace.outputCrs;
    if (!candidate) return core::output_crs_required(raster ? "请确认原始栅格成果坐标系" : "请通过选项卡确认成果坐标系");
    auto canonical = core::parse_output_crs(*candidate);
    if (!canonical) return std::unexpected(canonical.error());
    // The free choice depends on the kind: EPSG:4326 passes at once for a vector request, but for
    // a raster it has to go through confirm_crs, and EPSG:3857 is the other way round.
    if (*canonical != (raster ? "EPSG:3857" : "EPSG:4326")) {
        // Calling an empty std::function throws, so this test must come before the call.
        // download_plan passes an empty one.
        if (!services.confirm_crs) return fail("CRS_RUNTIME_FAILED", "GIS 运行组件不可用，无法确认成果坐标系");
        if (auto confirmed = services.confirm_crs(*canonical, raster); !confirmed)
            return std::unexpected(confirmed.error());
    }
    *crs = std::move(*canonical);
    return {};
}

// The stamp has whole-second resolution: eight digits, a dash and six digits. Two plans in one
// second get the same stamp, so the folder name needs the id part as well. gmtime_r fills the
// local `parts` and uses no shared buffer.
std::string utc_stamp(UtcTime now) {
    std::time_t seconds = static_cast<std::time_t>(now.seconds);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return fmt::format("{:%Y%m%d-%H%M%S}", parts);
}

// The account's task under this key when the kind finds the retry matching it, with the
// output-folder check passed; read outside any transaction (planning repeats the lookup in its own).
Result<std::optional<records::DataDownloadTask>> stored_task_matching(const DataRequester& requester,
                                                                      const DataKindEngine& engine,
                                                                      std::string_view title, std::string_view key,
                                                                      const DataRequest& request) {
    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    auto existing = data_task_by_key(*db, requester.account_id, requester.conversation_id, key);
    // A ledger error and "no such task" both leave here unchanged. Only a task that was found goes
    // on to the two checks.
    if (!existing || !*existing) return existing;
    // A mismatch under a known key is returned as an error. It does not fall through to planning a
    // new task under that key.
    if (auto matched = engine.match_stored(**existing, title, request); !matched)
        return std::unexpected(matched.error());
    if (auto checked = data_task_output_dir(*db, **existing, requester.workspace.directory); !checked)
        return std::unexpected(checked.error());
    return existing;
}

// The agent's own address is tested as its run will test it, so the user hears at once that it
// cannot be used, and how to go on. A host that does not resolve now is left to the run.
Result<void> check_agent_address(const DataKindEngine& engine, const DataRequest& request) {
    if (!engine.own_address) return {};
    auto own = engine.own_address(request);
    if (!own) return {};
    auto url = http::parse_url(own->url);
    // An address that does not parse, or has no host, passes this test without an error. It only
    // ever refuses a private address.
    if (!url || url->host.empty()) return {};
    http::GuardedFetchOptions options;
    options.lookup = own->lookup;
    auto pin = http::public_address_pin(*url, options);
    // Other pin errors are dropped on purpose of the rule above; only this code is turned into the
    // failure the user sees.
    if (!pin && pin.error().code == "SOURCE_PRIVATE_ADDRESS")
        return fail(std::string(core::kPrivateAddressFailure), std::string(kPrivateAddress));
    return {};
}

}  // namespace

// DataKinds::engine hands out only engines whose `validate` is set, so the call below cannot hit
// an empty function.
Result<ValidatedDataRequest> validate_data_request(const DataKinds& kinds, const DataRequest& request) {
    auto engine = kinds.engine(records::data_request_kind(request));
    if (!engine) return std::unexpected(engine.error());
    return (*engine)->validate(request);
}

// A change in any one of the facts gives another hash. The planner's output folder contains part
// of a random id, so planning the same request twice gives two different hashes. The key names are
// hashed too: renaming one would make hashes computed anew differ from those already stored.
Result<std::string> data_plan_hash(std::string_view owner_id, std::string_view conversation_id,
                                   std::string_view title, const DataRequest& request, std::string_view output_dir,
                                   std::string_view workspace) {
    json::Object facts;
    facts.emplace("conversation", std::string(conversation_id));
    facts.emplace("outputDir", std::string(output_dir));
    facts.emplace("owner", std::string(owner_id));
    facts.emplace("request", json::to_value(request));
    facts.emplace("title", std::string(title));
    facts.emplace("workspace", std::string(workspace));
    return sha256_hex(json::to_text(json::Value(std::move(facts))));
}

Result<std::optional<records::DataDownloadTask>> find_reusable_data_task(sqlite::Database& db, const DataKinds& kinds,
                                                                         const DataRequester& requester,
                                                                         const DataRequest& request) {
    // Requests are compared as JSON text, so a difference in any written field, the resolved
    // coordinate system included, rules a task out. The title is not compared.
    const std::string text = json::to_text(request);
    auto tasks = reusable_data_tasks(db, requester.account_id, requester.conversation_id);
    if (!tasks) return std::unexpected(tasks.error());
    for (auto& task : *tasks) {
        if (json::to_text(task.request) != text) continue;
        // A task whose folder fails the check is passed over and the search goes on. Under a
        // matching idempotency key the same failure is returned as an error.
        if (!data_task_output_dir(db, task, requester.workspace.directory)) continue;
        if (task.status == "completed") {
            // A finished task is reused only while its output still checks out.
            if (!inspect_task_output(kinds, task)) continue;
        }
        return std::optional(std::move(task));
    }
    return std::optional<records::DataDownloadTask>{};
}

// Checks, coordinate system, `prepare` and the address test come before the write transaction, so
// slow work there does not hold the ledger's lock. The transaction then returns the task under
// this key, a reusable one, or a new pending one.
Result<records::DataDownloadTask> data_download_plan(const DataRequester& requester, const DataPlanServices& services,
                                                     std::string_view title, std::string_view idempotency_key,
                                                     DataRequest request) {
    const std::string_view trimmed = text::trim(title);
    // Emptiness is tested on the trimmed title, length and control characters on the title as
    // received. A 239-byte name with two spaces around it is 241 bytes and is refused, although
    // the trimmed form would fit.
    if (trimmed.empty() || title.size() > kMaxTitleBytes || text::has_control_char(title))
        return fail("DATA_PLAN_INVALID", "请输入明确的数据任务名称");
    if (idempotency_key.empty() || idempotency_key.size() > kMaxKeyBytes)
        return fail("DATA_PLAN_INVALID", "任务幂等标识无效");
    // A kind nobody can run is refused before anything is read or written for it.
    auto engine = services.kinds.engine(records::data_request_kind(request));
    if (!engine) return std::unexpected(engine.error());

    if (auto crs = resolve_output_crs(request, requester.workspace, services); !crs)
        return std::unexpected(crs.error());
    // This comes before `prepare`, so a retry that matches gets its stored task without preparing
    // again. Kinds without match_stored have their retries found by the key lookup inside the
    // transaction.
    if ((*engine)->match_stored) {
        auto stored = stored_task_matching(requester, **engine, trimmed, idempotency_key, request);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) return std::move(**stored);
    }
    // `prepare` takes the request over and hands one back, so the old value must not be used
    // afterwards. Validation sees the prepared form.
    if ((*engine)->prepare) {
        auto prepared = (*engine)->prepare(requester, std::move(request));
        if (!prepared) return std::unexpected(prepared.error());
        request = std::move(*prepared);
    }
    auto validated = (*engine)->validate(request);
    if (!validated) return std::unexpected(validated.error());
    if (agent_execution_key(idempotency_key))
        if (auto reachable = check_agent_address(**engine, validated->request); !reachable)
            return std::unexpected(reachable.error());

    auto db = data_ledger_open(requester.ledger_path);
    if (!db) return std::unexpected(db.error());
    // An immediate transaction takes SQLite's write lock at the start. Two calls with the same key
    // therefore cannot both find nothing and both insert: the second one looks only after the
    // first has finished.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(data_storage_error(tx.error()));

    const std::string request_text = json::to_text(validated->request);
    auto existing = data_task_by_key(*db, requester.account_id, requester.conversation_id, idempotency_key);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        auto& task = **existing;
        // The stored title is the trimmed one, so the comparison uses `trimmed`. Reusing a key
        // with another title or request is a conflict and leaves the stored task as it was.
        if (json::to_text(task.request) != request_text || task.title != trimmed)
            return fail("IDEMPOTENCY_CONFLICT", "同一个任务标识对应了不同的请求");
        if (auto checked = data_task_output_dir(*db, task, requester.workspace.directory); !checked)
            return std::unexpected(checked.error());
        return std::move(task);
    }

    // A schedule's run downloads anew into its own folder: it never takes another task's output.
    const bool scheduled = idempotency_key.starts_with("data-schedule:");
    // The key lookup above still applies to scheduled runs, so repeating one run's key returns
    // that run's own task. Only the search across other tasks is skipped.
    auto reusable = scheduled ? Result<std::optional<records::DataDownloadTask>>(std::nullopt)
                              : find_reusable_data_task(*db, services.kinds, requester, validated->request);
    if (!reusable) return std::unexpected(reusable.error());
    // The reused task comes back with its own title and key. The new key is not recorded, so a
    // repeat call with it goes through this search again.
    if (*reusable) {
        if (auto done = tx->commit(); !done) return std::unexpected(data_storage_error(done.error()));
        return std::move(**reusable);
    }

    // One clock reading serves both the folder stamp and the row's times, so they cannot disagree.
    const UtcTime now = services.clock();
    const std::string id = random_uuid_v4();
    const std::string kind(records::data_request_kind(validated->request));
    const fs::path output =
        fs::path(requester.workspace.directory) / fmt::format("{}-{}-{}", kind, utc_stamp(now), id.substr(0, 8));
    if (auto inside = task_engine::ensure_output_in_workspace(requester.workspace.directory, output); !inside)
        return std::unexpected(inside.error());
    // The hash covers the same values that are bound into the row below, so it can be computed
    // again from the stored columns.
    auto hash = data_plan_hash(requester.account_id, requester.conversation_id, trimmed, validated->request,
                               output.string(), requester.workspace.directory);
    if (!hash) return std::unexpected(hash.error());
    const records::DataProgress progress{"pending", 0, validated->total, 0, 0, 0};
    const std::string stamp = format_rfc3339(now, UtcOffset::plus_zero, UtcFraction::shortest);

    // Twelve parameters fill fourteen columns: the status is a literal, and ?12 is used twice so
    // that a new task has equal created and updated times.
    auto insert = db->prepare(
        "INSERT INTO data_download_tasks(id,owner_id,conversation_id,idempotency_key,kind,title,plan_hash,"
        "request_json,output_dir,workspace_root,status,progress_json,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'pending',?11,?12,?12)");
    if (!insert) return std::unexpected(data_storage_error(insert.error()));
    insert->bind(1, id)
        .bind(2, requester.account_id)
        .bind(3, requester.conversation_id)
        .bind(4, idempotency_key)
        .bind(5, kind)
        .bind(6, trimmed)
        .bind(7, *hash)
        .bind(8, request_text)
        .bind(9, output.string())
        .bind(10, requester.workspace.directory)
        .bind(11, json::to_text(progress))
        .bind(12, stamp);
    if (auto done = insert->run(); !done) return std::unexpected(data_storage_error(done.error()));
    // Reading on the same connection sees the row before it is committed. The caller gets the task
    // as the ledger holds it, and a row that cannot be read back is never committed.
    auto task = data_task_get(*db, requester.account_id, requester.conversation_id, id);
    if (!task) return std::unexpected(task.error());
    if (auto done = tx->commit(); !done) return std::unexpected(data_storage_error(done.error()));
    return task;
}

}  // namespace tellan::data_jobs

// The imagery partition: normalising and hashing the request, sizing the parts, the receipt
// and the part plans.
#include "imagery_partition/plans_partition.hpp"

#include <algorithm>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/imagery_job_commands.hpp"
#include "app/ledger_views.hpp"
#include "app/managed_state.hpp"
#include "app/source_commands.hpp"
#include "app/workspace_settings.hpp"
#include "export_crs/export_crs.hpp"
#include "imagery_partition/partition_receipts.hpp"
#include "imagery_recovery/plan_workspace.hpp"
#include "imagery_recovery/recovery_plan.hpp"
#include "source_auth/source_credentials.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/core/storage_preflight.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/partition.hpp"
#include "tellan/task_engine/plan_commands.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::imagery_partition {

namespace fs = std::filesystem;
namespace engine = task_engine;

namespace {

// Sixteen hex digits carry 64 bits of the operation hash, enough to keep the folders of different
// operations apart while the names stay short.
constexpr std::size_t kFolderHashChars = 16;
// Lets the receipt connection wait up to five seconds for a lock held by another connection before
// a statement fails.
constexpr int kReceiptBusyTimeoutMs = 5000;

// The folder must equal the stored JSON text exactly, and the highest rowid picks the latest
// inserted plan when several share that folder.
constexpr std::string_view kPartPlan =
    "SELECT p.plan_id FROM plans p JOIN imagery_plan_owners o ON o.plan_id=p.plan_id WHERE o.owner_id=?1 AND "
    "o.conversation_id=?2 AND o.workspace=?3 AND json_extract(p.body,'$.spec.outputDirectory')=?4 "
    "ORDER BY p.rowid DESC LIMIT 1";

// Sorting comes first because std::unique drops only adjacent repeats: {14, 12, 14} becomes {12,
// 14, 14}, then {12, 14}.
template <class T>
void sort_unique(std::vector<T>& values) {
    std::ranges::sort(values);
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Encoding the texts as a JSON array keeps their boundaries in the hash: {"ab", "c"} and {"a",
// "bc"} give different input, which plain joining would not.
std::string hash_of_texts(std::initializer_list<std::string_view> texts) {
    json::Array items;
    for (std::string_view text : texts) items.push_back(json::Value(std::string(text)));
    return sha256_hex(json::to_text(json::Value(std::move(items))));
}

// Geometry and budgets come from the receipt, while the free space is the value measured by the
// current call, so a replay can report a different canStoreAllParts for the same parts.
PartitionSummary summarise(const engine::Partition& receipt, std::uint64_t parts, std::uint64_t renewed,
                           std::uint64_t available) {
    PartitionSummary s;
    s.requestedBounds = receipt.requestedBounds;
    s.totalTiles = receipt.totalTiles;
    s.partCount = parts;
    s.renewedExpiredUnstartedPlans = renewed;
    for (const auto& plan : receipt.plans) {
        // This is the tile limit the parts were planned with, not the number of tiles in the
        // fullest part. Both maxima start at 0, which is what an empty plan list reports.
        s.chosenTilesPerPart = std::max(s.chosenTilesPerPart, plan.spec.limits.maxTiles);
        s.largestPartFreeDiskBytes = std::max(s.largestPartFreeDiskBytes, plan.requiredFreeDiskBytes);
    }
    s.requiredFreeDiskBytes = receipt.requiredFreeDiskBytes;
    s.availableDiskBytes = available;
    // Equality counts as fitting, in line with partition_tiles_per_part, which rejects a budget
    // only when it exceeds the free bytes.
    s.canStoreAllParts = available >= receipt.requiredFreeDiskBytes;
    s.canStoreLargestPart = available >= s.largestPartFreeDiskBytes;
    s.next = std::string(s.canStoreAllParts ? kNextWhenAllFit : kNextWhenShort);
    return s;
}

}  // namespace

Result<std::string> output_crs_for_formats(std::string_view crs, const std::vector<engine::OutputFormat>& formats) {
    return engine::imagery_output_crs_check(crs, formats, [](std::string_view confirmed) -> Result<void> {
        // The transform is built only to learn whether the CRS is usable; its error is passed on
        // and its value dropped.
        auto transform = export_crs::export_crs_validate(confirmed, true);
        if (!transform) return std::unexpected(transform.error());
        return {};
    });
}

// Binary search that relies on the budget never shrinking as tiles are added. Counts above hi are
// known not to fit or not to be allowed, and lo is 0 or a count that fitted. With a maximum of 5
// and room for 3, it probes 3 (fits, lo = 3), then 4 (too large, hi = 3), and returns 3.
Result<std::uint64_t> partition_tiles_per_part(std::uint64_t format_count, std::uint64_t max_tiles,
                                               std::uint16_t tile_size, std::uint64_t available_bytes) {
    std::uint64_t lo = 0;
    std::uint64_t hi = max_tiles;
    while (lo < hi) {
        // The upper middle, written so that the full 64-bit range does not wrap.
        const std::uint64_t mid = lo + (hi - lo) / 2 + (hi - lo) % 2;
        auto budget = engine::tile_disk_budget(mid, tile_size, format_count, false);
        // An overflowing probe ends the search with its error; it is not taken as "too large",
        // even if a smaller count would fit.
        if (!budget) return std::unexpected(budget.error());
        // Since lo < hi, the upper middle is at least lo + 1, so mid - 1 can't wrap below zero and
        // lo = mid makes progress. The lower middle would loop forever once hi is lo + 1.
        if (*budget > available_bytes) hi = mid - 1;
        else lo = mid;
    }
    return lo;
}

// Only the last component of each part's folder survives: a part in ".../part-001" moves to
// "imagery-<hash_prefix>-part-001" under the workspace. The part is planned again because the
// folder belongs to the spec, and the plan must be made from the spec it carries.
Result<std::vector<engine::Plan>> partition_parts_relocate(std::vector<engine::Plan> parts, const fs::path& workspace,
                                                           std::string_view hash_prefix,
                                                           const engine::RegisteredSource& source, UtcTime now) {
    for (auto& part : parts) {
        const fs::path name = fs::path(part.spec.outputDirectory).filename();
        // A folder text that ends in a separator has no last component, and without one the parts
        // could not be told apart by name.
        if (name.empty()) return std::unexpected(receipt_unavailable());
        engine::TaskSpec spec = engine::task_spec_clone(part.spec);
        spec.outputDirectory = app::path_text(workspace / ("imagery-" + std::string(hash_prefix) + "-" + name.string()));
        auto planned = engine::plan_task_spec(std::move(spec), source.descriptor, now);
        if (!planned) return std::unexpected(planned.error());
        part = std::move(*planned);
    }
    return parts;
}

// An empty result tells the caller to create a plan, either because none matches or because the
// newest one expired without a job. Failures and hidden plans come back as errors, so they can't
// lead to a duplicate.
Result<std::optional<engine::StoredPlan>> partition_part_existing_plan(engine::Ledger& ledger,
                                                                       std::string_view owner_id,
                                                                       std::string_view conversation_id,
                                                                       std::string_view canonical_workspace,
                                                                       const engine::Plan& part, UtcTime now) {
    // The query joins the owner table, so the table has to exist before the statement is prepared,
    // even in a ledger with no owned plans yet.
    if (!engine::ensure_plan_owner_table(ledger)) return std::unexpected(receipt_unavailable());
    auto select = ledger.db.prepare(kPartPlan);
    if (!select) return std::unexpected(receipt_unavailable());
    select->bind(1, owner_id).bind(2, conversation_id).bind(3, canonical_workspace).bind(4, part.spec.outputDirectory);
    auto row = select->step();
    if (!row) return std::unexpected(receipt_unavailable());
    if (!*row) return std::nullopt;
    const std::string plan_id = select->column_text(0);
    auto mark = engine::ledger_plan_visibility(ledger, plan_id);
    if (!mark) return std::unexpected(mark.error());
    // A mark of any kind blocks the part before expiry is looked at; treating it as "none" would
    // create a second plan for work the user put away.
    if (*mark)
        return fail("PARTITION_RECORD_HIDDEN", "分片记录已被清理或丢弃，请先恢复原记录再继续，未新建重复任务");
    auto plan = engine::ledger_plan_get(ledger, plan_id);
    if (!plan) return std::unexpected(plan.error());
    // The id was just read from the plans table, so a missing plan here is a broken record and not
    // an absent one.
    if (!*plan) return std::unexpected(receipt_unavailable());
    auto job = engine::ledger_first_job_for_plan(ledger, plan_id);
    if (!job) return std::unexpected(job.error());
    // A started part is kept whatever its expiry; an unstarted one only while it is current.
    if (*job || now < (*plan)->plan.expiresAt) return std::move(*plan);
    return std::nullopt;
}

Result<PartitionResult> plans_partition_create(const app::ManagedState& state, const std::string& conversationId,
                                               engine::TaskSpec spec, const std::string& /*toolExecutionId*/) {
    const auto& app_state = state.get<app::AppState>();
    auto settings = app::load_workspace_settings(app_state, state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto owner = app::signed_in_user_id(state);
    if (!owner) return std::unexpected(owner.error());
    // Every spelling of the workspace folder names one operation and the same part folders.
    auto workspace = imagery_recovery::canonical_workspace_text(settings->directory);
    if (!workspace) return std::unexpected(workspace.error());

    // The folder in the request is replaced before hashing, so requests that differ only in that
    // folder share one operation.
    spec.outputDirectory = *workspace;
    // Order and repeats are removed before hashing for the same reason: zoom levels {12, 12} and
    // {12} must give one request hash.
    sort_unique(spec.outputFormats);
    sort_unique(spec.zoomLevels);

    // The block closes this ledger connection as soon as the source has been moved out; the part
    // loop opens its own later.
    engine::RegisteredSource source;
    {
        auto ledger = app::app_ledger_open(state);
        if (!ledger) return std::unexpected(ledger.error());
        auto found = engine::ledger_source_get(*ledger, spec.sourceId);
        if (!found) return std::unexpected(found.error());
        if (!*found) return fail("SOURCE_NOT_FOUND", "图源不存在");
        source = std::move(**found);
    }
    // Checked before any receipt or plan is written, so a missing credential leaves no record
    // behind.
    if (auto ready = source_auth::require_source_credential(app::source_secrets(state), source.endpoint); !ready)
        return std::unexpected(ready.error());

    // A reference into spec, so the confirmed CRS assigned below becomes part of the request that
    // is hashed and partitioned.
    auto& options = imagery_recovery::export_options_or_default(spec);
    // A CRS in the request wins over the one saved for the workspace.
    const auto& crs = options.targetCrs ? options.targetCrs : settings->outputCrs;
    if (!crs) return core::output_crs_required("请先确认成果坐标系");
    auto confirmed = output_crs_for_formats(*crs, spec.outputFormats);
    if (!confirmed) return std::unexpected(confirmed.error());
    options.targetCrs = std::move(*confirmed);

    json::Array hashed;
    hashed.push_back(json::to_value(spec));
    // The source record is hashed along with the spec, so a source whose record has changed starts
    // a new operation instead of replaying parts planned for the old one.
    hashed.push_back(json::to_value(source));
    const std::string request_hash = sha256_hex(json::to_text(json::Value(std::move(hashed))));
    // Owner, conversation and workspace join the request hash, so the same request made in another
    // conversation gets its own receipt and folders.
    const std::string operation_hash = hash_of_texts({*owner, conversationId, *workspace, request_hash});
    const ReceiptIdentity identity{"partition:" + operation_hash, *owner, conversationId, *workspace, request_hash};

    // Measured on replays too, since the summary reports current space even when the parts are no
    // longer resized.
    auto available = core::free_disk_space(*workspace);
    if (!available) return std::unexpected(available.error());

    auto receipts = sqlite::Database::open(
        app_state.ledger_path, sqlite::OpenOptions{.create = true, .busy_timeout_ms = kReceiptBusyTimeoutMs});
    if (!receipts) return std::unexpected(receipt_unavailable());
    if (auto r = partition_receipts_ensure(*receipts); !r) return std::unexpected(r.error());
    auto receipt = partition_receipt_read(*receipts, identity);
    if (!receipt) return std::unexpected(receipt.error());
    // Sizing happens only when no receipt exists. A replay keeps the recorded geometry, however
    // much the free space has changed since.
    if (!*receipt) {
        // Each part is sized to fit the free space on its own; all of them together may still need
        // more, which the summary reports separately.
        auto per_part =
            partition_tiles_per_part(spec.outputFormats.size(), spec.limits.maxTiles, source.descriptor.tileSize, *available);
        if (!per_part) return std::unexpected(per_part.error());
        // Zero also results from a request whose own maxTiles is 0, whatever the free space.
        if (*per_part == 0)
            return fail("DISK_INSUFFICIENT", "当前磁盘连一个瓦片的安全预检预算都不足，请选择有可用空间的工作区后继续");
        // The limit changes only after the request hash was taken; otherwise the free space of the
        // moment would leak into the operation id and replays would miss their receipt.
        spec.limits.maxTiles = *per_part;
        const UtcTime now = UtcTime::now();
        auto partition = engine::partition_task_spec(std::move(spec), source.descriptor, now);
        if (!partition) return std::unexpected(partition.error());
        auto relocated = partition_parts_relocate(std::move(partition->plans), *workspace,
                                                  std::string_view(operation_hash).substr(0, kFolderHashChars), source, now);
        if (!relocated) return std::unexpected(relocated.error());
        partition->plans = std::move(*relocated);
        // The receipt is stored before any part plan is created. If a later step fails, the next
        // call finds the same parts and creates only the plans still missing.
        auto written = partition_receipt_write(*receipts, identity, *partition);
        if (!written) return std::unexpected(written.error());
        // The stored version replaces the local one because another call may have written its
        // receipt first.
        receipt = std::optional(std::move(*written));
    }
    const engine::Partition& parts = **receipt;

    auto ledger = app::app_ledger_open(state);
    if (!ledger) return std::unexpected(ledger.error());
    PartitionResult result;
    std::uint64_t renewed = 0;
    for (std::size_t n = 0; n < parts.plans.size(); ++n) {
        const engine::Plan& part = parts.plans[n];
        // Read again for every part, since creating the earlier plans takes time and a part may
        // expire meanwhile.
        const UtcTime now = UtcTime::now();
        auto existing = partition_part_existing_plan(*ledger, *owner, conversationId, *workspace, part, now);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) {
            result.plans.push_back(std::move(**existing));
            continue;
        }
        // The index makes the key stable for a part: the first part of an operation ends in
        // ":partition:0" on each call, so repeating a creation names the same plan request.
        std::string key = identity.operationId + ":partition:" + std::to_string(n);
        // A fresh key lets plan creation renew the expired part in place instead of returning it.
        if (part.expiresAt <= now) {
            key += ":renew:" + random_uuid_v4();
            // Reached only when no usable ledger plan was found, so started parts and parts
            // already renewed are not counted.
            ++renewed;
        }
        // The spec is cloned because the receipt's parts are read again by summarise after the
        // loop.
        auto created = app::create_plan(state, conversationId, engine::task_spec_clone(part.spec), key);
        if (!created) return std::unexpected(created.error());
        result.plans.push_back(std::move(*created));
    }
    result.partition = summarise(parts, result.plans.size(), renewed, *available);
    return result;
}

}  // namespace tellan::imagery_partition

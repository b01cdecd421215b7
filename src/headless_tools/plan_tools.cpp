// plan_imagery, plan_imagery_batch, plans_get and imagery_recovery_plan: the agent's loose
// arguments made into a task for the plan bodies of the web view, and stored plans read back
// as the plan view.
#include "headless_tools/plan_tools.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/imagery_job_commands.hpp"
#include "app/ledger_views.hpp"
#include "app/workspace_files.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "headless_tools/workspace_tools.hpp"
#include "imagery_partition/plans_partition.hpp"
#include "imagery_recovery/plan_workspace.hpp"
#include "imagery_recovery/recovery_plan.hpp"
#include "tellan/task_engine/boundary_commands.hpp"
#include "tellan/task_engine/plan_owner.hpp"
#include "tellan/task_engine/plan_store.hpp"
#include "tellan/task_engine/source_registry.hpp"

namespace tellan::headless_tools {
namespace {

namespace engine = task_engine;

// Turns an agent's planning arguments into stored imagery plans and shapes stored plans into the
// view the agent reads. A planning call checks the source, zooms and sign-in, resolves the
// regions, builds one task per region, and only then stores plans; a partition request leaves that
// path and gets its plans from the partition body. Single, batch, partition and recovery planning
// all answer through the same plan view. Reads of a stored plan go through an ownership check,
// which plans_get runs with its other reads inside one ledger snapshot.
constexpr std::uint8_t kMaxZoom = 22;
// Levels 0 to 22 inclusive make 23, so the widest allowed range just fits.
constexpr std::size_t kMaxZoomLevels = 23;
// Counts the ids the agent sends, before any merge reduces them to one region.
constexpr std::size_t kMaxBatchRegions = 32;
constexpr std::uint64_t kToolMaxTiles = 1000000;
// 2^40 bytes, which is 1,099,511,627,776 or 1 TiB; the left operand must be 64-bit, since shifting
// a 32-bit value by 40 is undefined.
constexpr std::uint64_t kToolMaxDecodedBytes = std::uint64_t{1} << 40;
constexpr std::string_view kDiskWarning =
    "分片已保留，当前磁盘不能同时容纳全部成果；请明确存储或分批迁出方式后再执行";

CommandError input_invalid(std::string_view message) { return {"INPUT_INVALID", std::string(message)}; }

// An argument sent as null counts as not given, so a null zoom beside a real zoomLevels is no
// conflict.
bool present(const json::Value& args, std::string_view key) { return !tool_arg_member(args, key).is_null(); }

// One plan's region: a saved boundary of the conversation, or the `bounds` argument.
using SavedRegion = std::optional<engine::StoredBoundary>;

// Reads the zooms from exactly one of three forms: a list, a single level, or a range. For example
// zoomMin 3 with zoomMax 5 gives 3, 4, 5. On success the result holds 1 to 23 levels, none above
// 22.
Result<std::vector<std::uint8_t>> zoom_levels(const json::Value& args) {
    const bool levels = present(args, "zoomLevels"), one = present(args, "zoom"),
               range = present(args, "zoomMin") || present(args, "zoomMax");
    // Either end of a range selects the range form, so zoomMin beside zoom adds up to 2 and is
    // refused, as is a call with no zoom argument, which adds up to 0.
    if (int(levels) + int(one) + int(range) != 1) return std::unexpected(input_invalid("请提供一种缩放参数"));
    std::vector<std::uint8_t> out;
    if (levels) {
        TELLAN_TRY(auto r, tool_arg_zoom_levels(args));
        out = std::move(r);
    } else if (one) {
        TELLAN_TRY(auto r, tool_arg_u8(args, "zoom"));
        out.push_back(r);
    } else {
        TELLAN_TRY(auto lo, tool_arg_u8(args, "zoomMin"));
        TELLAN_TRY(auto hi, tool_arg_u8(args, "zoomMax"));
        // Bounding the upper end before the loop keeps the list short; equal ends are valid and
        // give one level.
        if (hi < lo || hi > kMaxZoom) return std::unexpected(input_invalid("缩放区间无效"));
        for (unsigned z = lo; z <= hi; ++z) out.push_back(static_cast<std::uint8_t>(z));
    }
    if (out.empty() || out.size() > kMaxZoomLevels) return std::unexpected(input_invalid("缩放级别无效"));
    // The list and single forms have not been compared with the maximum in this function yet; a
    // range already has.
    for (auto z : out)
        if (z > kMaxZoom) return std::unexpected(input_invalid("缩放级别无效"));
    return out;
}

// Gives the regions to plan, in order, and never an empty list on success, which plan_imagery
// relies on when it takes the first view. An empty entry means that the task takes its area from
// the bounds argument; that happens only outside a batch.
Result<std::vector<SavedRegion>> regions(const ToolCall& c, const std::string& owner, bool batch) {
    const auto& args = c.args();
    const auto& ledger = c.app_state.ledger_path;
    if (!batch) {
        const auto& id = tool_arg_member(args, "boundaryId");
        if (!id.is_string()) return std::vector<SavedRegion>{std::nullopt};
        TELLAN_TRY(auto boundary, engine::boundaries_get(ledger, owner, c.conversation(), id.as_string()));
        return std::vector<SavedRegion>{std::move(boundary)};
    }
    TELLAN_TRY(auto ids, tool_arg_string_list(args, "boundaryIds"));
    if (ids.empty() || ids.size() > kMaxBatchRegions) return std::unexpected(input_invalid("请选择 1 到 32 个范围"));
    const auto& mode = tool_arg_member(args, "mode");
    // A merge turns all the ids into one combined boundary, so the batch yields one region: three
    // ids still lead to one task.
    if (mode == json::Value("merge")) {
        TELLAN_TRY(auto name, tool_arg_optional_string(args, "name"));
        TELLAN_TRY(auto merged,
                   engine::boundaries_combine(ledger, owner, c.conversation(), std::move(ids), std::move(name)));
        return std::vector<SavedRegion>{std::move(merged)};
    }
    if (mode != json::Value("split")) return std::unexpected(input_invalid("批量模式无效"));
    std::vector<SavedRegion> out;
    // One failed lookup fails the whole call, before any plan is stored. Ids are not deduplicated
    // here, so a repeated id gives a region for each time it appears.
    for (const auto& id : ids) {
        TELLAN_TRY(auto boundary, engine::boundaries_get(ledger, owner, c.conversation(), id));
        out.emplace_back(std::move(boundary));
    }
    return out;
}

// The export options of one region's task, with the annotation sources resolved.
Result<json::Value> export_options(const ToolCall& c) {
    const auto& args = c.args();
    json::Value options = args.find("exportOptions") ? tool_arg_member(args, "exportOptions") : json::Value(json::Object{});
    // Without overlaySourceIds the agent's options pass unchanged. With it, even as an empty list,
    // the resolved array replaces any overlaySources the options already had.
    if (!args.find("overlaySourceIds")) return options;
    auto ids = tool_arg_string_list(args, "overlaySourceIds");
    if (!ids) return std::unexpected(input_invalid("注记参数无效"));
    TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
    json::Array overlays;
    for (const auto& id : *ids) {
        TELLAN_TRY(auto source, engine::ledger_source_get(ledger, id));
        if (!source) return std::unexpected(CommandError{"SOURCE_NOT_FOUND", "注记图源不存在"});
        // The revision is taken from the ledger at this moment, so the task names the source
        // configuration it was planned against, not merely the source id.
        overlays.push_back(json::Object{{"sourceId", id}, {"configRevision", source->descriptor.configRevision}});
    }
    // An explicit null becomes an object here, otherwise the overlays would have nowhere to go.
    if (options.is_null()) options = json::Object{};
    // Any other non-object is left for the conversion to refuse.
    if (options.is_object()) options.as_object().insert_or_assign("overlaySources", json::Value(std::move(overlays)));
    return options;
}

// Builds the task as JSON and converts it once, so the agent's loose values and the values set
// here pass the same conversion. The tile and byte limits are fixed here and are not read from the
// agent's arguments.
Result<engine::TaskSpec> task_for(const ToolCall& c, const std::string& source_id, const SavedRegion& region,
                                  const std::vector<std::uint8_t>& zooms) {
    TELLAN_TRY(auto directory, app::suggest_output_directory(c.state(), c.conversation()));
    TELLAN_TRY(auto options, export_options(c));
    json::Array levels;
    for (auto z : zooms) levels.push_back(json::Value(unsigned{z}));
    json::Object task{
        {"schemaVersion", "0.1"},
        {"kind", "imagery"},
        {"sourceId", source_id},
        {"zoomLevels", json::Value(std::move(levels))},
        {"outputFormats", tool_arg_member(c.args(), "outputFormats")},
        {"exportOptions", std::move(options)},
        {"outputDirectory", std::move(directory)},
        {"limits", json::Object{{"maxTiles", json::Value(kToolMaxTiles)},
                                {"maxDecodedRgbaBytes", json::Value(kToolMaxDecodedBytes)}}},
    };
    // A saved region supplies both its bounds and its geometry, and the bounds argument is then
    // ignored. Without one, the task has bounds only and no boundary.
    if (region) {
        auto boundary = json::to_value(*region);
        task.emplace("bounds", boundary["bounds"]);
        task.emplace("boundary", boundary["geometry"]);
    } else {
        task.emplace("bounds", tool_arg_member(c.args(), "bounds"));
    }
    auto spec = json::from_value<engine::TaskSpec>(json::Value(std::move(task)));
    if (!spec) return std::unexpected(input_invalid("影像计划参数无效"));
    return std::move(*spec);
}

// Creates the partition's plans for one task and answers them in the batch shape, with plans and
// errors lists, plus the partition itself.
Result<json::Value> partition_answer(const ToolCall& c, engine::TaskSpec spec) {
    TELLAN_TRY(auto result, imagery_partition::plans_partition_create(c.state(), c.conversation(), std::move(spec),
                                                                      c.call.execution_key));
    auto value = tool_result(result);
    if (!value) return value;
    // The plans are read back from the serialized result into stored plans, because tool_plan_view
    // works on that type.
    auto plans = json::from_value<std::vector<engine::StoredPlan>>(tool_arg_member(*value, "plans"));
    if (!plans) return std::unexpected(CommandError{"PARTITION_RESULT_INVALID", "分片计划回执无效"});
    json::Array views;
    for (const auto& plan : *plans) views.push_back(tool_plan_view(plan, c.workspace));
    const json::Value partition = tool_arg_member(*value, "partition");
    // Only an explicit false raises the disk warning; a missing or null value does not.
    const bool short_of_disk = tool_arg_member(partition, "canStoreAllParts") == json::Value(false);
    // Lack of disk space is reported inside a successful answer, next to the plans, so the agent
    // still receives their ids and can act on the message.
    return json::Value(json::Object{
        {"partition", partition},
        {"plans", json::Value(std::move(views))},
        {"errors", json::Value(json::Array{})},
        {"error", short_of_disk ? json::Value("BATCH_DISK_INSUFFICIENT") : json::Value()},
        {"message", short_of_disk ? json::Value(kDiskWarning) : json::Value()},
    });
}

// Runs single and batch planning alike; the flag decides how regions are read, whether a failed
// plan ends the call, and whether the answer is one view or lists.
Result<json::Value> plan_imagery(const ToolCall& c, bool batch) {
    const auto& args = c.args();
    TELLAN_TRY(auto source_id, tool_arg_string(args, "sourceId"));
    std::optional<engine::RegisteredSource> source;
    {
        // This inner scope ends the ledger handle before later steps, such as export_options, open
        // their own. The source is kept outside it because its display name is needed for the
        // views.
        TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
        TELLAN_TRY(auto found, engine::ledger_source_get(ledger, source_id));
        if (!found) return std::unexpected(CommandError{"SOURCE_NOT_FOUND", "图源不存在"});
        source = std::move(found);
    }
    TELLAN_TRY(auto zooms, zoom_levels(args));
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    TELLAN_TRY(auto regs, regions(c, owner, batch));
    const bool partition = tool_arg_member(args, "partition") == json::Value(true);

    // Every region's task is built before any plan is stored: a refused one stores nothing.
    std::vector<engine::TaskSpec> tasks;
    for (const SavedRegion& region : regs) {
        TELLAN_TRY(auto task, task_for(c, source_id, region, zooms));
        if (partition) return partition_answer(c, std::move(task));
        tasks.push_back(std::move(task));
    }
    json::Array views;
    json::Array errors;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        const SavedRegion& region = (regs)[i];
        // The index gives each region its own key within the call: execution key k with two
        // regions yields k:0 and k:1. Changing the order of the regions would therefore change
        // which key each one gets.
        auto plan = app::create_plan(c.state(), c.conversation(), std::move(tasks[i]),
                                     c.call.execution_key + ":" + std::to_string(i));
        if (!plan) {
            // In a split batch the plans stored for earlier regions are answered, not lost.
            if (!batch) return std::unexpected(plan.error());
            errors.push_back(json::Object{{"boundaryId", region ? json::Value(region->summary.boundaryId) : json::Value()},
                                          {"code", plan.error().code},
                                          {"message", plan.error().message}});
            continue;
        }
        auto view = tool_plan_view(*plan, c.workspace);
        // A plan is labelled with its saved region's name; a region without a name, or a plan made
        // from bounds, falls back to the source's display name.
        view.as_object().insert_or_assign(
            "name", region && !region->summary.name.empty() ? json::Value(region->summary.name)
                                                     : json::Value(source->descriptor.displayName));
        views.push_back(std::move(view));
    }
    // A single call has exactly one region and returns early if its plan fails, so the first view
    // exists here.
    if (!batch) return std::move(views.front());
    // A batch whose plans were all refused still answers as a success, with empty plans and one
    // error per region.
    return json::Value(json::Object{{"plans", json::Value(std::move(views))}, {"errors", json::Value(std::move(errors))}});
}

}  // namespace

// Every value other than fullAccess is written as confirmEach, so a mode added later would show as
// the stricter one until it is handled here.
json::Value permission_mode_json(WorkspacePermission permission) {
    return json::Value(permission == WorkspacePermission::fullAccess ? "fullAccess" : "confirmEach");
}

json::Value tool_plan_view(const engine::StoredPlan& stored, const WorkspaceSettings& workspace) {
    const auto& plan = stored.plan;
    // The permission comes from the workspace passed in, not from the stored plan, so the same
    // plan can be shown as needing confirmation in one call and not in another.
    const WorkspacePermission permission = workspace.permission;
    json::Array bounds;
    for (double b : plan.spec.bounds) bounds.push_back(json::Value(b));
    json::Array zooms;
    for (auto z : plan.spec.zoomLevels) zooms.push_back(json::Value(unsigned{z}));
    // Export options are optional, and so is the target CRS inside them; if either is absent the
    // view carries null.
    const auto& options = plan.spec.exportOptions;
    return json::Value(json::Object{
        {"planId", stored.planId},
        {"planHash", plan.planHash},
        {"source", plan.sourceName},
        {"bounds", json::Value(std::move(bounds))},
        {"zoomLevels", json::Value(std::move(zooms))},
        {"outputFormats", json::to_value(plan.spec.outputFormats)},
        {"targetCrs", options && options->targetCrs ? json::Value(*options->targetCrs) : json::Value()},
        {"totalTiles", json::Value(plan.totalTiles)},
        {"requiredFreeDiskBytes", json::Value(plan.requiredFreeDiskBytes)},
        {"permission", permission_mode_json(permission)},
        {"requiresPlanConfirmation", permission != WorkspacePermission::fullAccess},
        {"outputLocation", kPlanOutputLocation},
        {"outputFolder", tool_output_folder(workspace.directory, plan.spec.outputDirectory)},
    });
}

Result<LedgerReadSnapshot> LedgerReadSnapshot::begin(engine::Ledger& ledger) {
    // The owner table the reads look at is made outside the snapshot, which then only reads.
    if (auto table = engine::ensure_plan_owner_table(ledger); !table) return std::unexpected(table.error());
    // In SQLite a deferred transaction takes no lock until its first read. The snapshot object is
    // made only once this succeeds, so a failed begin leaves nothing for the destructor to end.
    if (auto begun = ledger.db.exec("BEGIN DEFERRED"); !begun)
        return std::unexpected(engine::storage_error_from_sqlite(begun.error()));
    return LedgerReadSnapshot(ledger);
}

LedgerReadSnapshot::~LedgerReadSnapshot() {
    // A moved-from snapshot holds null and must not end the transaction that its successor now
    // owns. SQLite can also roll a transaction back by itself after some errors, leaving nothing
    // to commit.
    if (!ledger_ || !ledger_->db.in_transaction()) return;
    // If the commit fails, the rollback tries to keep the connection from going back with a
    // transaction still open.
    if (!ledger_->db.exec("COMMIT")) (void)ledger_->db.exec("ROLLBACK");
}

Result<void> tool_plan_owner_check(const ToolCall& c, std::string_view plan_id) {
    TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
    return tool_plan_owner_check(c, ledger, plan_id);
}

// Works on the caller's ledger, so the check can run inside a snapshot the caller has already
// begun; the other overload opens a ledger for itself.
Result<void> tool_plan_owner_check(const ToolCall& c, engine::Ledger& ledger, std::string_view plan_id) {
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    return imagery_recovery::imagery_plan_owner_get(ledger, owner, c.conversation(), c.workspace.directory, plan_id);
}

Result<json::Value> tool_plan_imagery(const ToolCall& c) { return plan_imagery(c, false); }
Result<json::Value> tool_plan_imagery_batch(const ToolCall& c) { return plan_imagery(c, true); }

Result<json::Value> tool_plans_get(const ToolCall& c) {
    TELLAN_TRY(auto plan_id, tool_arg_string(c.args(), "planId"));
    TELLAN_TRY(auto ledger, app::app_ledger_open(c.state()));
    // Declared after the ledger, so it is destroyed first and the transaction ends while the
    // connection still exists. The ownership, visibility and plan reads below all see the same
    // state.
    TELLAN_TRY(auto snapshot, LedgerReadSnapshot::begin(ledger));
    // Ownership is checked before the plan is loaded, so a plan bound elsewhere is refused by this
    // check and its content is never read.
    TELLAN_RETURN_IF_ERROR(tool_plan_owner_check(c, ledger, plan_id));
    if (auto visible = engine::ledger_ensure_plan_visible(ledger, plan_id); !visible)
        return std::unexpected(visible.error());
    TELLAN_TRY(auto plan, engine::ledger_plan_get(ledger, plan_id));
    if (!plan) return std::unexpected(CommandError{"PLAN_NOT_FOUND", "计划不存在"});
    return tool_plan_view(*plan, c.workspace);
}

// The recovery plan's view, with the job it recovers and how; like every plan it starts
// only through jobs_start.
Result<json::Value> tool_imagery_recovery_plan(const ToolCall& c) {
    TELLAN_TRY(auto job_id, tool_arg_string(c.args(), "jobId"));
    // The mode is converted before any recovery plan is made, so an unreadable one stores nothing.
    auto mode = json::from_value<imagery_recovery::RecoveryMode>(tool_arg_member(c.args(), "mode"));
    if (!mode) return std::unexpected(tool_arg_error("mode"));
    TELLAN_TRY(auto made, imagery_recovery::imagery_recovery_plan(c.state(), c.conversation(), job_id, *mode,
                                                                  c.call.execution_key));
    auto view = tool_plan_view(made.stored, c.workspace);
    // The reference points into the view, so both recovery fields are added to the object that is
    // returned.
    auto& o = view.as_object();
    o.insert_or_assign("originalJobId", json::Value(made.originalJobId));
    o.insert_or_assign("mode", json::to_value(made.mode));
    return view;
}

}  // namespace tellan::headless_tools

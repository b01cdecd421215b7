// The data-download tools: the agent's flat arguments made into a data request for the
// planner, and each task body of the web view answered with the task view.
#include "app/account.hpp"
#include "app/app_state.hpp"
#include "data_jobs/data_download_commands.hpp"
#include "headless_tools/data_task_view.hpp"
#include "headless_tools/plan_tools.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/records/vector_request.hpp"
#include "tellan/task_engine/boundary_commands.hpp"

namespace tellan::headless_tools {
namespace {

namespace dj = data_jobs;

// Stands in for a saved connection's own template, which the planner puts in its place;
// the reserved domain can never be fetched.
constexpr std::string_view kPlaceholderMvtTemplate = "https://saved-connection.invalid/{z}/{x}/{y}.pbf";
// Defaults for the online and boundary kinds, used when the agent gives no value of its own; at
// 500 features a page, 10000 features fill 20 pages.
constexpr std::uint64_t kOnlineMaxFeatures = 10000;
constexpr std::uint64_t kOnlinePageSize = 500;

CommandError plan_invalid(std::string_view message) { return {"DATA_PLAN_INVALID", std::string(message)}; }

bool has(const json::Value& args, std::string_view key) { return args.find(key) != nullptr; }
// The fallback stands in for a missing key only. A key given as JSON null is present, so the null
// is copied and the default is not used.
json::Value copied_or(const json::Value& args, std::string_view key, json::Value fallback) {
    const json::Value* v = args.find(key);
    return v ? *v : std::move(fallback);
}
json::Value formats(std::initializer_list<std::string_view> names) {
    json::Array out;
    for (auto n : names) out.push_back(json::Value(n));
    return json::Value(std::move(out));
}

// The area of one plan, settled in tool_data_download_plan before a request is built, so that the
// builders take it from here and do not read `bounds` or `boundaryId` themselves.
struct Region {
    json::Value bounds;    // null when neither a boundary nor the argument gives any
    json::Value boundary;  // {polygons}, null when no boundary was loaded
};

// The spec shared by the mvt and osm kinds. `targetCrs` and `bounds` are written even when null,
// while `connectionId` and `boundary` are added only when there is a value for them.
json::Value vector_spec(const json::Value& args, const Region& region, json::Value source, bool with_connection) {
    json::Object spec{{"source", std::move(source)},
                      {"targetCrs", copied_or(args, "targetCrs", json::Value())},
                      {"bounds", region.bounds},
                      {"zoomLevels", copied_or(args, "zoomLevels", json::Value(json::Array{}))},
                      {"outputs", copied_or(args, "outputFormats", formats({"geojson", "gpkg"}))},
                      {"allowPartial", copied_or(args, "allowPartial", json::Value(false))}};
    // The osm kind passes false here, so a `connectionId` among its arguments is dropped without
    // an error.
    if (with_connection && tool_arg_member(args, "connectionId").is_string())
        spec.emplace("connectionId", tool_arg_member(args, "connectionId"));
    if (!region.boundary.is_null()) spec.emplace("boundary", region.boundary);
    return json::Value(std::move(spec));
}

// Turns the flat arguments into {kind, spec}. The agent's kinds are not the request's: mvt and osm
// both become "vector", online and boundary both become "online", raster and tiles3d keep their
// names. Values are mostly copied unchecked, because read_data_request judges the finished
// request.
Result<json::Value> request_for(const json::Value& args, const std::string& kind, const std::string& name,
                                const Region& region) {
    if (kind == "mvt") {
        const auto& url = tool_arg_member(args, "sourceUrl");
        // Either an address or a saved connection is enough. With a connection alone the
        // placeholder fills `urlTemplate`; with both, the given address is used and the connection
        // id still goes into the spec.
        if (!url.is_string() && !tool_arg_member(args, "connectionId").is_string())
            return std::unexpected(plan_invalid("请提供 MVT 数据服务地址"));
        json::Object source{{"type", "mvt"}, {"id", "agent-mvt"}, {"name", name},
                            {"urlTemplate", url.is_string() ? url : json::Value(kPlaceholderMvtTemplate)},
                            {"scheme", "xyz"}, {"layers", copied_or(args, "layers", json::Value(json::Array{}))}};
        return json::Value(json::Object{{"kind", "vector"}, {"spec", vector_spec(args, region, std::move(source), true)}});
    }
    if (kind == "osm") {
        // Unlike mvt, an address is optional here: without a string `sourceUrl` the default
        // Overpass endpoint is used.
        const auto& url = tool_arg_member(args, "sourceUrl");
        json::Object source{{"type", "osm"}, {"id", "openstreetmap"}, {"name", name},
                            {"endpoint", url.is_string() ? url : json::Value(records::kDefaultOverpassEndpoint)},
                            {"tags", copied_or(args, "tags", json::Value(json::Array{}))}};
        return json::Value(json::Object{{"kind", "vector"}, {"spec", vector_spec(args, region, std::move(source), false)}});
    }
    if (kind == "raster") {
        // A missing `sourceUrl` is not refused here but written as null, which leaves the verdict
        // to the reading of the request.
        json::Object spec{{"sourceUrl", copied_or(args, "sourceUrl", json::Value())},
                          {"bounds", region.bounds},
                          {"outputs", copied_or(args, "outputFormats", formats({"geotiff"}))},
                          {"targetCrs", copied_or(args, "targetCrs", json::Value())},
                          {"rasterFunction", copied_or(args, "rasterFunction", json::Value())},
                          {"bandIds", copied_or(args, "bandIds", json::Value(json::Array{}))}};
        if (has(args, "timeRange")) spec.emplace("timeRange", tool_arg_member(args, "timeRange"));
        if (!region.boundary.is_null()) spec.emplace("boundary", region.boundary);
        return json::Value(json::Object{{"kind", "raster"}, {"spec", json::Value(std::move(spec))}});
    }
    if (kind == "tiles3d") {
        json::Object spec;
        // This spec carries only what was given. An area that is null is left out, where the
        // vector and raster specs write `bounds` as null.
        if (tool_arg_member(args, "sourceUrl").is_string()) spec.emplace("tilesetUrl", tool_arg_member(args, "sourceUrl"));
        if (tool_arg_member(args, "connectionId").is_string())
            spec.emplace("connectionId", tool_arg_member(args, "connectionId"));
        if (!region.bounds.is_null()) spec.emplace("bounds", region.bounds);
        if (!region.boundary.is_null()) spec.emplace("boundary", region.boundary);
        return json::Value(json::Object{{"kind", "tiles3d"}, {"spec", json::Value(std::move(spec))}});
    }
    if (kind == "online" || kind == "boundary") {
        json::Object spec{{"outputs", copied_or(args, "outputFormats", formats({"geojson", "gpkg"}))},
                          {"maxFeatures", copied_or(args, "maxFeatures", json::Value(kOnlineMaxFeatures))},
                          {"pageSize", copied_or(args, "pageSize", json::Value(kOnlinePageSize))}};
        // Copied only when the key is present, so an option the agent left out stays absent from
        // the spec instead of turning into null.
        for (std::string_view key :
             {"sourceUrl", "onlineConnectionId", "layer", "sourceCrs", "targetCrs", "sourceBoundaryId", "dissolve"})
            if (has(args, key)) spec.emplace(std::string(key), tool_arg_member(args, key));
        if (!region.bounds.is_null()) spec.emplace("bounds", region.bounds);
        if (!region.boundary.is_null()) spec.emplace("boundary", region.boundary);
        return json::Value(json::Object{{"kind", "online"}, {"spec", json::Value(std::move(spec))}});
    }
    // No branch above matched, so an unknown kind is refused before a request exists.
    return std::unexpected(plan_invalid("请选择矢量或三维数据类型"));
}

// Takes the whole result so that a body's call can be passed in directly; its error is carried
// over into the JSON result type.
Result<json::Value> download_view_of(const ToolCall& c, Result<records::DataDownloadTask> task) {
    if (!task) return std::unexpected(task.error());
    return tool_data_task_view(*task, c.workspace.directory);
}

using TaskBody = Result<records::DataDownloadTask> (*)(app::ManagedState&, const std::string&, const std::string&);

// The common path of the tools whose only argument is `taskId`: read the id, run the body for this
// conversation, answer with the task view.
Result<json::Value> by_task(const ToolCall& c, TaskBody body) {
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    return download_view_of(c, body(c.state(), c.conversation(), task_id));
}

}  // namespace

Result<json::Value> tool_data_download_plan(const ToolCall& c) {
    const auto& args = c.args();
    TELLAN_TRY(auto kind, tool_arg_string(args, "kind"));
    TELLAN_TRY(auto name, tool_arg_string(args, "name"));
    // Starts from the agent's own bounds, or null. A `boundaryId` that is not a string is ignored,
    // and these bounds then stand.
    Region region{copied_or(args, "bounds", json::Value()), json::Value()};
    if (const auto& id = tool_arg_member(args, "boundaryId"); id.is_string()) {
        TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
        auto boundary = task_engine::boundaries_get(c.app_state.ledger_path, owner, c.conversation(), id.as_string());
        if (!boundary) return std::unexpected(boundary.error());
        // The boundary's own box replaces any bounds the agent sent, so the box and the polygons
        // in the request describe the same area.
        region.bounds = json::to_value(boundary->summary.bounds);
        region.boundary = json::to_value(boundary->geometry);
    }
    TELLAN_TRY(auto request_value, request_for(args, kind, name, region));
    // The request is read in full before download_plan runs, so arguments that do not form a valid
    // request leave no plan behind. The agent gets one fixed message, not the reader's detail.
    auto request = records::read_data_request(request_value);
    if (!request) return std::unexpected(plan_invalid("数据下载参数无效"));
    TELLAN_TRY(auto task, dj::download_plan(c.state(), c.conversation(), name, c.call.execution_key, *request));
    auto view = tool_data_task_view(task, c.workspace.directory);
    const bool confirm = c.workspace.permission != WorkspacePermission::fullAccess;
    // Confirmation is asked for only while the task is in one of these four statuses and the
    // workspace is not full-access. A pending task outside full access gives true; the same task
    // with full access, or one in another status, gives false.
    const bool startable = task.status == "failed" || task.status == "pending" || task.status == "cancelled" ||
                           task.status == "interrupted";
    auto& o = view.as_object();
    o.insert_or_assign("permission", permission_mode_json(c.workspace.permission));
    o.insert_or_assign("requiresPlanConfirmation", json::Value(confirm && startable));
    // Shows the area really planned: the boundary's box when one was loaded, otherwise the agent's
    // bounds, or null when there were neither.
    o.insert_or_assign("bounds", region.bounds);
    return view;
}

Result<json::Value> tool_data_download_start(const ToolCall& c) {
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    TELLAN_TRY(auto plan_hash, tool_arg_string(c.args(), "planHash"));
    return download_view_of(c, dj::download_start_auto(c.state(), c.conversation(), task_id, plan_hash));
}

Result<json::Value> tool_data_download_list(const ToolCall& c) {
    auto tasks = dj::download_list(c.state(), c.conversation());
    if (!tasks) return std::unexpected(tasks.error());
    json::Array views;
    // Each task gets the same view as the single-task tools give; with no tasks the answer is an
    // empty `tasks` array, not an error.
    for (const auto& task : *tasks) views.push_back(tool_data_task_view(task, c.workspace.directory));
    return json::Value(json::Object{{"tasks", json::Value(std::move(views))}});
}

Result<json::Value> tool_data_download_get(const ToolCall& c) { return by_task(c, dj::download_get); }
Result<json::Value> tool_data_download_cancel(const ToolCall& c) {
    // Captures nothing, so that it converts to the plain function pointer `TaskBody`; it calls
    // download_cancel with exactly these three arguments.
    return by_task(c, [](app::ManagedState& state, const std::string& conversation, const std::string& task) {
        return dj::download_cancel(state, conversation, task);
    });
}
Result<json::Value> tool_data_download_discard(const ToolCall& c) { return by_task(c, dj::download_discard); }
Result<json::Value> tool_data_download_inspect(const ToolCall& c) { return by_task(c, dj::download_inspect); }

Result<json::Value> tool_data_download_cleanup(const ToolCall& c) {
    TELLAN_TRY(auto task_id, tool_arg_string(c.args(), "taskId"));
    // Needs a second argument, so it cannot go through by_task. The action is handed on as given;
    // which words are accepted is left to download_cleanup.
    TELLAN_TRY(auto action, tool_arg_string(c.args(), "action"));
    return download_view_of(c, dj::download_cleanup(c.state(), c.conversation(), task_id, action));
}

}  // namespace tellan::headless_tools

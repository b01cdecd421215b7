// workspace_status, the workspace file listings, workspace_boundary_use, us_county_boundary,
// boundaries_list and boundaries_combine over the web view's bodies.
#include "headless_tools/workspace_tools.hpp"

#include <filesystem>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/county_boundary.hpp"
#include "app/workspace_files.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "headless_tools/plan_tools.hpp"
#include "headless_tools/tool_args.hpp"
#include "headless_tools/tool_handlers.hpp"
#include "tellan/records/boundary.hpp"
#include "tellan/task_engine/boundary_commands.hpp"

namespace tellan::headless_tools {
namespace {

namespace engine = task_engine;

// Answers the workspace and boundary tools in JSON. A boundary from a workspace file, a county
// lookup or another tool's result goes through save_import, which stores it in the ledger under
// the signed-in account and the conversation; the answer then carries the short view in place of
// the geometry. Results of other tools are rewritten in one of two ways: the member form swaps the
// value of `boundary`, the merged form lifts the view's keys to the top level. A view is given
// only after its save succeeded.
json::Value files_answer(Result<std::vector<std::string>> files) {
    json::Array out;
    // Dereferenced without a check, so a caller must return the error of a failed listing first,
    // as both callers here do.
    for (auto& f : *files) out.push_back(json::Value(std::move(f)));
    return json::Value(json::Object{{"files", json::Value(std::move(out))}});
}

// Saves the boundary in the conversation and gives its view.
Result<json::Value> save_import(app::ManagedState& state, const std::string& conversation_id,
                                records::BoundaryImport import) {
    // The account comes first because the ledger files a boundary under owner and conversation;
    // without a signed-in user nothing is saved.
    TELLAN_TRY(auto owner, app::signed_in_user_id(state));
    TELLAN_TRY(auto saved, engine::boundaries_save(state.get<app::AppState>().ledger_path, owner, conversation_id,
                                                   std::move(import.name), std::move(import.geometry)));
    return tool_boundary_view(saved);
}

// Reads the boundary a result carries, then saves it.
Result<json::Value> save_boundary(app::ManagedState& state, const std::string& conversation_id,
                                  const json::Value& carried, std::string_view unusable) {
    auto import = json::from_value<records::BoundaryImport>(carried);
    // The decoder's own error is dropped for the caller's wording, so each tool family keeps its
    // own message under the one code INPUT_INVALID.
    if (!import) return std::unexpected(CommandError{"INPUT_INVALID", std::string(unusable)});
    return save_import(state, conversation_id, std::move(*import));
}

// An imported boundary of a tool's own body, saved in the call's conversation.
Result<json::Value> saved_view(const ToolCall& c, Result<records::BoundaryImport> import) {
    // A failed lookup or file read keeps its own code and message, and nothing is saved.
    if (!import) return std::unexpected(import.error());
    return save_import(c.state(), c.conversation(), std::move(*import));
}

constexpr std::string_view kSourceBoundaryUnusable = "范围结果无效";

// One lookup_boundary result: the boundary's view merged into the top level.
Result<json::Value> merge_one(app::ManagedState& state, const std::string& conversation_id, json::Value result) {
    const json::Value* carried = result.is_object() ? result.find("boundary") : nullptr;
    // A missing and a null `boundary` both mean that there is nothing to save, and the result
    // passes through as it came.
    if (!carried || carried->is_null()) return result;
    auto view = save_boundary(state, conversation_id, *carried, kSourceBoundaryUnusable);
    if (!view) return view;
    auto& o = result.as_object();
    // Erased only after the save, since `carried` points into this object and dangles from here
    // on.
    o.erase("boundary");
    // The view wins over a key of the same name: a result with its own `name` ends up with the
    // saved boundary's `name`.
    for (auto& [key, value] : view->as_object()) o.insert_or_assign(key, std::move(value));
    return result;
}

}  // namespace

Result<json::Value> tool_boundary_import_member(const ToolCall& c, json::Value result) {
    json::Value* carried = result.is_object() ? result.find("boundary") : nullptr;
    if (!carried || carried->is_null()) return result;
    // The pointer from the mutable find lets the view take the geometry's place under the same
    // key, so the result keeps its shape.
    auto view = save_boundary(c.state(), c.conversation(), *carried, "读取范围无效");
    if (!view) return view;
    *carried = std::move(*view);
    return result;
}

Result<json::Value> tool_boundary_import(app::ManagedState& state, const std::string& conversation_id,
                                         std::string_view tool_name, json::Value result) {
    // The tool's name alone picks the form; a result of a tool not named here is returned
    // untouched, even if it has a `boundary` member.
    if (tool_name == "lookup_boundary" || tool_name == "wayback_changes")
        return merge_one(state, conversation_id, std::move(result));
    if (tool_name != "lookup_boundaries") return result;
    json::Value* items = result.is_object() ? result.find("items") : nullptr;
    if (!items || !items->is_array()) return result;
    for (auto& item : items->as_array()) {
        auto merged = merge_one(state, conversation_id, std::move(item));
        // The first unusable element ends the loop, and its error becomes the answer for the whole
        // list.
        if (!merged) return merged;
        // The element was moved out for the merge, so it must be put back here or the list would
        // keep a moved-from value.
        item = std::move(*merged);
    }
    return result;
}

json::Value tool_output_folder(const std::string& workspace_directory, const std::string& output_directory) {
    if (workspace_directory.empty() || output_directory.empty()) return json::Value();
    // Both as the disk has them, so that a link on the way to either does not hide the folder.
    std::error_code ec;
    // The weak form also accepts a path whose last parts do not exist yet, such as an output
    // folder still to be created.
    const auto root = std::filesystem::weakly_canonical(workspace_directory, ec);
    if (ec) return json::Value();
    const auto output = std::filesystem::weakly_canonical(output_directory, ec);
    if (ec) return json::Value();
    const auto inside = output.lexically_relative(root);
    // Compares whole path parts, not text. With root /w, /w/exports/a gives "exports/a"; /w2/a
    // gives "../w2/a" and so null; /w itself gives "." and so null; a folder named "..x" inside
    // the root is still accepted.
    if (inside.empty() || inside == "." || inside.is_absolute() || *inside.begin() == "..") return json::Value();
    return json::Value(app::path_text(inside));
}

json::Value workspace_status_view(const WorkspaceSettings& settings, UtcTime now) {
    const auto leaf = std::filesystem::path(settings.directory).lexically_normal().filename();
    // A trailing separator leaves an empty last part: "/data/area/" has no filename, so its parent
    // "/data/area" supplies "area". For "/" both are empty, and the name is answered as null.
    const auto trimmed = leaf.empty() ? std::filesystem::path(settings.directory).lexically_normal().parent_path().filename()
                                      : leaf;
    const bool full = settings.permission == WorkspacePermission::fullAccess;
    return json::Value(json::Object{
        {"name", trimmed.empty() ? json::Value() : json::Value(app::path_text(trimmed))},
        {"permission", permission_mode_json(settings.permission)},
        {"canStartWithoutPlanConfirmation", full},
        {"outputCrs", settings.outputCrs ? json::Value(*settings.outputCrs) : json::Value()},
        {"currentTime", format_rfc3339(now)},
        {"background", true},
    });
}

Result<json::Value> tool_boundary_view(const engine::StoredBoundary& boundary) {
    auto value = tool_result(boundary);
    if (!value) return value;
    json::Object view;
    // A constant, not a member of the stored boundary: each view given here says true.
    view.emplace("attachedToDesktopPlan", true);
    // Members are picked by name from the boundary's full JSON, so one added to the stored record
    // stays out of the answer until it is listed here.
    for (std::string_view key : {"boundaryId", "name", "bounds", "polygonCount"})
        view.emplace(std::string(key), tool_arg_member(*value, key));
    return json::Value(std::move(view));
}

Result<json::Value> tool_workspace_status(const ToolCall& c) { return workspace_status_view(c.workspace, UtcTime::now()); }

Result<json::Value> tool_workspace_gis_files_list(const ToolCall& c) {
    auto files = app::list_workspace_gis_files(c.state(), c.conversation());
    if (!files) return std::unexpected(files.error());
    return files_answer(std::move(files));
}

Result<json::Value> tool_workspace_boundaries_list(const ToolCall& c) {
    auto files = app::list_workspace_boundaries(c.state(), c.conversation());
    if (!files) return std::unexpected(files.error());
    return files_answer(std::move(files));
}

Result<json::Value> tool_workspace_boundary_use(const ToolCall& c) {
    // The argument is read before any file is touched, so a missing or mistyped one is reported
    // ahead of a file error.
    TELLAN_TRY(auto path, tool_arg_string(c.args(), "relativePath"));
    return saved_view(c, app::use_workspace_boundary(c.state(), c.conversation(), path));
}

// The county is saved in the conversation like any other boundary, so that it can be planned
// over by its id.
Result<json::Value> tool_us_county_boundary(const ToolCall& c) {
    TELLAN_TRY(auto state_fips, tool_arg_string(c.args(), "stateFips"));
    TELLAN_TRY(auto county, tool_arg_string(c.args(), "countyName"));
    return saved_view(c, app::us_county_boundary(c.state(), state_fips, county));
}

Result<json::Value> tool_boundaries_list(const ToolCall& c) {
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    // Scoped by owner and conversation, the same pair save_import stores under, so what one saves
    // the other can list.
    TELLAN_TRY(auto list, engine::boundaries_list(c.app_state.ledger_path, owner, c.conversation()));
    auto boundaries = tool_result(list);
    if (!boundaries) return boundaries;
    return json::Value(json::Object{{"boundaries", std::move(*boundaries)}});
}

Result<json::Value> tool_boundaries_combine(const ToolCall& c) {
    TELLAN_TRY(auto ids, tool_arg_string_list(c.args(), "boundaryIds"));
    TELLAN_TRY(auto name, tool_arg_optional_string(c.args(), "name"));
    // Arguments are read before the account is asked for, so a bad `boundaryIds` is reported even
    // when nobody is signed in.
    TELLAN_TRY(auto owner, app::signed_in_user_id(c.state()));
    auto combined =
        engine::boundaries_combine(c.app_state.ledger_path, owner, c.conversation(), std::move(ids), std::move(name));
    if (!combined) return std::unexpected(combined.error());
    return tool_boundary_view(*combined);
}

}  // namespace tellan::headless_tools

// Workspace settings files and commands.
#include "tellan/base/digest.hpp"
#include "workspace_settings.hpp"


#include <system_error>

#include <fmt/format.h>

#include "account.hpp"
#include "app_state.hpp"
#include "managed_state.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/core/crs.hpp"
#include "tellan/platform/file_manager.hpp"
#include "tellan/platform/known_folders.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;

CommandError invalid(std::string message) { return {"WORKSPACE_INVALID", std::move(message)}; }
CommandError storage(std::string message) { return {"STORAGE_ERROR", std::move(message)}; }

// Builds the settings for a workspace that has no settings file. The folder goes under the
// documents or home folder, or under the application-data folder when the platform yields neither.
// Nothing is saved here, so the same steps run again on each load until a settings file is
// written.
Result<WorkspaceSettings> default_settings(const AppState& app) {
    stdfs::path documents = platform::documents_or_home().value_or(app.data_dir);
    stdfs::path folder = documents / kDefaultWorkspaceFolder;
    std::error_code ec;
    // An existing folder is no error here. The call must come before canonical, which fails on a
    // path that does not exist.
    stdfs::create_directories(folder, ec);
    if (ec) return std::unexpected(storage(ec.message()));
    auto canonical = stdfs::canonical(folder, ec);
    if (ec) return std::unexpected(storage(ec.message()));
    return WorkspaceSettings{path_text(canonical), WorkspacePermission::confirmEach, std::nullopt};
}

// A file that cannot be read and one that does not parse both end as STORAGE_ERROR, so a damaged
// settings file is reported and not silently replaced by the default.
Result<WorkspaceSettings> read_settings_file(const stdfs::path& path) {
    auto text = fs::read_file(path);
    if (!text) return std::unexpected(storage(text.error()));
    auto settings = json::from_text<WorkspaceSettings>(*text);
    if (!settings) return std::unexpected(storage(settings.error()));
    return std::move(*settings);
}

Result<void> write_settings_file(const stdfs::path& path, const WorkspaceSettings& settings) {
    auto written = fs::atomic_write(path, json::to_text(settings));
    if (!written) return std::unexpected(storage(written.error()));
    return {};
}

// Relies on status setting the error code for a missing file as well as for other failures, so a
// path whose status cannot be read counts as absent too.
bool file_exists(const stdfs::path& path) {
    std::error_code ec;
    (void)stdfs::status(path, ec);
    return !ec;
}

}  // namespace

// The callable is tested as well as the registration, because calling an empty std::function would
// throw. In either case the platform's file manager is used.
std::expected<void, std::string> open_folder(const ManagedState& state, const stdfs::path& folder) {
    const auto* opener = state.try_get<FolderOpener>();
    return opener && opener->open ? opener->open(folder) : platform::open_in_file_manager(folder);
}

// Walks the native bytes one sequence at a time. Bytes 41 FF 42 become "A", U+FFFD, "B".
std::string path_text(const stdfs::path& p) {
    const std::string& raw = p.native();
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        auto b = static_cast<unsigned char>(raw[i]);
        // The high bits of the lead byte give the sequence length: 0xE4 >> 4 is 14, so three
        // bytes. A stray continuation byte matches no pattern and gets 0.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so a good sequence right after a bad byte is still found.
            // A three-byte sequence cut off after E4 B8 at the end yields two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A missing source and a source without a callable both count as signed out. An error from the
// source itself is passed on unchanged.
Result<std::string> signed_in_user_id(const ManagedState& state) {
    if (const auto* source = state.try_get<AccountSource>(); source && source->signed_in_user_id)
        return source->signed_in_user_id();
    return fail("AUTH_REQUIRED", "请先登录 Tellan");
}

bool valid_workspace_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 80) return false;
    // The unsigned char matters: isalnum is undefined for negative values, which a plain char can
    // hold for bytes from 0x80 up.
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// The id is checked before the account, so a malformed id gives WORKSPACE_INVALID even when nobody
// is signed in.
Result<stdfs::path> workspace_settings_path(const AppState& app, const ManagedState& state, std::string_view workspace_id) {
    if (!valid_workspace_id(workspace_id)) return std::unexpected(invalid("对话标识无效"));
    auto user = signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    // A valid id holds no ":", so the last colon always separates user from conversation and two
    // different pairs cannot produce the same text to hash.
    return app.data_dir / fmt::format("workspace-{}.json", tellan::sha256_hex(*user + ":" + std::string(workspace_id)));
}

// Falls back to the default only when the file is absent. That path also creates the default
// folder on disk, which workspace_settings_check avoids.
Result<WorkspaceSettings> load_workspace_settings(const AppState& app, const ManagedState& state,
                                                  std::string_view workspace_id) {
    auto path = workspace_settings_path(app, state, workspace_id);
    if (!path) return std::unexpected(path.error());
    if (!file_exists(*path)) return default_settings(app);
    return read_settings_file(*path);
}

Result<void> workspace_settings_check(const AppState& app, const ManagedState& state, std::string_view workspace_id) {
    auto path = workspace_settings_path(app, state, workspace_id);
    if (!path) return std::unexpected(path.error());
    if (!file_exists(*path)) return {};
    if (auto settings = read_settings_file(*path); !settings) return std::unexpected(settings.error());
    return {};
}

// Binds a conversation to a folder on the first save. Later saves may change the permission but
// must name the same folder.
Result<WorkspaceSettings> save_workspace_settings(const AppState& app, const ManagedState& state,
                                                  std::string_view workspace_id, std::string_view directory,
                                                  WorkspacePermission permission) {
    std::error_code ec;
    auto canonical = stdfs::canonical(stdfs::path(directory), ec);
    if (ec) return std::unexpected(invalid(ec.message()));
    if (!stdfs::is_directory(canonical, ec)) return std::unexpected(invalid("请选择本机文件夹"));
    auto path = workspace_settings_path(app, state, workspace_id);
    if (!path) return std::unexpected(path.error());

    std::optional<std::string> output_crs;
    if (file_exists(*path)) {
        auto stored = read_settings_file(*path);
        if (!stored) return std::unexpected(stored.error());
        // Both sides are compared in canonical form, so a link to the bound folder is accepted. If
        // the stored folder no longer resolves, the save is refused as well, since sameness cannot
        // be shown.
        auto bound = stdfs::canonical(stdfs::path(stored->directory), ec);
        if (ec || bound != canonical)
            return fail("WORKSPACE_IMMUTABLE", "此对话已绑定工作区。请在目标工作区新建对话。");
        // The caller passes no output CRS, so the stored one is carried over; otherwise a change
        // of permission would erase it.
        output_crs = stored->outputCrs;
    }
    WorkspaceSettings settings{path_text(canonical), permission, output_crs};
    if (auto written = write_settings_file(*path, settings); !written) return std::unexpected(written.error());
    return settings;
}

Result<WorkspaceSettings> workspace_get(CommandContext& ctx, Managed<AppState> app, std::string conversationId) {
    return load_workspace_settings(*app, ctx.state, conversationId);
}

Result<WorkspaceSettings> workspace_default(CommandContext& ctx, Managed<AppState> app) {
    return load_workspace_settings(*app, ctx.state, kDefaultWorkspaceId);
}

Result<WorkspaceSettings> workspace_set(CommandContext& ctx, Managed<AppState> app, std::string conversationId,
                                        std::string directory, WorkspacePermission permission) {
    return save_workspace_settings(*app, ctx.state, conversationId, directory, permission);
}

// Changes the CRS within the loaded settings and writes them all back; an absent `crs` clears it.
// With no file yet, the default settings are what gets written, so this call also binds the
// conversation to the default folder, and a later workspace_set with another folder returns
// WORKSPACE_IMMUTABLE.
Result<WorkspaceSettings> workspace_set_output_crs(CommandContext& ctx, Managed<AppState> app,
                                                   std::string conversationId, std::optional<std::string> crs) {
    auto settings = load_workspace_settings(*app, ctx.state, conversationId);
    if (!settings) return settings;
    if (crs) {
        // Parsing comes before the write, so a rejected CRS leaves the settings file as it was.
        // The parsed form is stored, not the caller's text.
        auto parsed = core::parse_output_crs(*crs);
        if (!parsed) return std::unexpected(parsed.error());
        settings->outputCrs = *parsed;
    } else {
        settings->outputCrs.reset();
    }
    auto path = workspace_settings_path(*app, ctx.state, conversationId);
    if (!path) return std::unexpected(path.error());
    if (auto written = write_settings_file(*path, *settings); !written) return std::unexpected(written.error());
    return settings;
}

Result<std::nullptr_t> workspace_open_directory(CommandContext& ctx, Managed<AppState> app,
                                                std::string conversationId) {
    auto settings = load_workspace_settings(*app, ctx.state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    std::error_code ec;
    // The folder may have been moved or deleted since it was stored, so it is resolved and checked
    // again before it is opened.
    auto canonical = stdfs::canonical(stdfs::path(settings->directory), ec);
    if (ec) return std::unexpected(invalid(ec.message()));
    if (!stdfs::is_directory(canonical, ec)) return std::unexpected(invalid("工作区文件夹不存在"));
    auto opened = open_folder(ctx.state, canonical);
    if (!opened) return fail("WORKSPACE_OPEN_FAILED", opened.error());
    return nullptr;
}

// The names in each list follow the order of the function's parameters after `ctx`; keep the two
// in step when a parameter is added or moved.
void add_workspace_commands(CommandTable& table) {
    table.add("workspace_get", sync_command(&workspace_get, {"state", "conversationId"}));
    table.add("workspace_default", sync_command(&workspace_default, {"state"}));
    table.add("workspace_set", sync_command(&workspace_set, {"state", "conversationId", "directory", "permission"}));
    table.add("workspace_set_output_crs", sync_command(&workspace_set_output_crs, {"state", "conversationId", "crs"}));
    table.add("workspace_open_directory", sync_command(&workspace_open_directory, {"state", "conversationId"}));
}

}  // namespace tellan::app

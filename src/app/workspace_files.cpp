// Workspace listings, the workspace boundary import, output folder suggestion and opening.
#include "app/workspace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app/app_state.hpp"
#include "data_inputs/boundary_import.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::app {
namespace {

namespace stdfs = std::filesystem;

// Entries must be in lower case, because is_gis_file lower-cases the name and then compares
// exactly. Keep the array size equal to the number of entries: a spare slot would be an empty
// string and would match every name without an extension.
constexpr std::array<std::string_view, 18> kGisExtensions = {"nc",  "h5",  "shp", "kml", "gml",  "fgb",
                                                             "tif", "vrt", "img", "jp2", "png",  "jpg",
                                                             "hdf", "json", "gpkg", "tiff", "jpeg", "geojson"};
// The root has depth 0 and folders down to depth 2 are read, so a/b/x.tif is listed and
// a/b/c/x.tif is not.
constexpr int kWalkDepth = 2;
constexpr std::string_view kChooseGeoJson = "请选择工作区内的 GeoJSON 文件";
constexpr std::string_view kBoundaryOutside = "边界文件超出工作区或大小限制";
constexpr std::string_view kOutputOutside = "成果目录不在此任务的工作区中";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }
CommandError read_failed(std::string message) { return {"WORKSPACE_READ_FAILED", std::move(message)}; }

// The extension in ASCII lower case: the text after the last dot, none for a name whose
// only dot is its first character.
std::string lower_extension(std::string_view name) {
    // The folders are cut off first, so that a dot in one of them does not count: "a.b/readme" has
    // no extension.
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    // Only A to Z are changed, so the result does not depend on the locale and bytes of UTF-8
    // characters stay as they are.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_gis_file(std::string_view name) {
    const std::string ext = lower_extension(name);
    return std::find(kGisExtensions.begin(), kGisExtensions.end(), ext) != kGisExtensions.end();
}

// Strict check: stray or missing continuation bytes, overlong forms, surrogates and values above
// 0x10FFFF are all refused. Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The leading bits give the sequence length: 110 means 2 bytes, 1110 means 3 and 11110
        // means 4. Anything else, such as a continuation byte in first place, gives 0 and is
        // refused.
        int len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For C3 A9 this leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        char32_t cp = b & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c >> 6) != 2) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest value that needs this length; C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

Result<WorkspaceSettings> settings_of(const ManagedState& state, const std::string& conversationId) {
    return load_workspace_settings(state.get<AppState>(), state, conversationId);
}

// Closes the stream on every way out of a loop pass in workspace_walk, early error returns
// included. Do not copy it: both copies would close the same stream.
struct OpenDir {
    DIR* dir = nullptr;
    ~OpenDir() {
        if (dir) ::closedir(dir);
    }
};

}  // namespace

// Compares whole components, so /work/ab is not within /work/a. The test is purely lexical, so
// callers resolve links and ".." first. A path counts as within itself; callers that must exclude
// the root check for that separately.
bool path_within(const stdfs::path& root, const stdfs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

bool is_plain_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" the second pass starts at 2,
    // the size, and finds an empty part. For "a" start becomes 2, past the size of 1, and the loop
    // ends.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_json_or_geojson_path(std::string_view path) {
    const std::string ext = lower_extension(path);
    return ext == "json" || ext == "geojson";
}

// Walks with an explicit stack and returns paths relative to root in byte order. `keep` sees the
// bare name and the size in bytes, and is asked only about regular files. Sorting comes last, so
// when the limit cuts the walk short, the files kept depend on the order in which folders were
// read.
Result<std::vector<std::string>> workspace_walk(const stdfs::path& root,
                                                const std::function<bool(std::string_view, std::uint64_t)>& keep) {
    struct Pending {
        std::string relative;  // "" for the root
        int depth;
    };
    std::vector<Pending> stack{{"", 0}};
    std::vector<std::string> found;
    while (!stack.empty() && found.size() < kWorkspaceListLimit) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        const stdfs::path path = folder.relative.empty() ? root : root / folder.relative;
        OpenDir open{::opendir(path.c_str())};
        if (!open.dir) {
            // Failing to open the root means the workspace itself cannot be read, so this is an
            // error rather than an empty list.
            if (folder.depth == 0) return std::unexpected(read_failed(errno_text(errno)));
            continue;  // a deeper folder that cannot be opened is skipped
        }
        const int fd = ::dirfd(open.dir);
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It must be cleared before each call, or a value left by an earlier call would
            // look like a read error.
            errno = 0;
            const dirent* entry = ::readdir(open.dir);
            if (!entry) {
                if (errno != 0) return std::unexpected(read_failed(errno_text(errno)));
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // Looks the name up relative to the open folder and does not follow links, so a link
            // shows up as a link and is skipped below. The walk therefore cannot leave the root
            // through one or run in circles.
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(read_failed(errno_text(errno)));
            if (S_ISLNK(st.st_mode)) continue;  // links to files and folders alike
            std::string relative = folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
            if (S_ISDIR(st.st_mode)) {
                if (folder.depth < kWalkDepth) stack.push_back({std::move(relative), folder.depth + 1});
                continue;
            }
            if (!S_ISREG(st.st_mode) || !keep(name, static_cast<std::uint64_t>(st.st_size))) continue;
            std::string text = path_text(stdfs::path(relative));
            // use_workspace_boundary applies the same length limit, so a path that is too long for
            // it is not offered.
            if (text.size() > kWorkspacePathBytes) continue;
            found.push_back(std::move(text));
            // Leaves only this folder; the condition of the outer loop then ends the walk.
            if (found.size() == kWorkspaceListLimit) break;
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

Result<std::vector<std::string>> list_workspace_gis_files(const ManagedState& state, const std::string& conversationId) {
    auto settings = settings_of(state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    std::error_code ec;
    // Resolving first gives an unavailable folder its own WORKSPACE_INVALID error.
    // list_workspace_boundaries skips this step, so there the same case surfaces as
    // WORKSPACE_READ_FAILED from the walk.
    auto root = stdfs::canonical(stdfs::path(settings->directory), ec);
    if (ec) return fail("WORKSPACE_INVALID", "当前对话工作区不可用");
    return workspace_walk(root, [](std::string_view name, std::uint64_t) { return is_gis_file(name); });
}

Result<std::vector<std::string>> list_workspace_boundaries(const ManagedState& state,
                                                           const std::string& conversationId) {
    auto settings = settings_of(state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    return workspace_walk(stdfs::path(settings->directory), [](std::string_view name, std::uint64_t size) {
        // The size limit matches the one in use_workspace_boundary, so the list leaves out files
        // that would be refused as too large.
        return is_json_or_geojson_path(name) && size <= kBoundaryFileBytes;
    });
}

// Checks in two stages: first the text of the path, before the file is looked up, then the file it
// resolves to. The second stage is needed because a plain relative path can still lead outside
// through a symlink.
Result<records::BoundaryImport> use_workspace_boundary(const ManagedState& state, const std::string& conversationId,
                                                       const std::string& relativePath) {
    auto settings = settings_of(state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    if (relativePath.size() > kWorkspacePathBytes || !is_plain_relative_path(relativePath) ||
        !is_json_or_geojson_path(relativePath))
        return fail("WORKSPACE_DENIED", std::string(kChooseGeoJson));
    std::error_code ec;
    auto root = stdfs::canonical(stdfs::path(settings->directory), ec);
    if (ec) return std::unexpected(read_failed(ec.message()));
    auto file = stdfs::canonical(root / relativePath, ec);
    if (ec) return std::unexpected(read_failed(ec.message()));
    struct stat st {};
    // `file` has its links resolved, so these tests apply to the real target. The extension is
    // tested again because a link named area.json may point to another kind of file. A link whose
    // target lies inside the workspace passes, although listings leave links out.
    if (!path_within(root, file) || file == root || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !is_json_or_geojson_path(file.native()) || static_cast<std::uint64_t>(st.st_size) > kBoundaryFileBytes)
        return fail("WORKSPACE_DENIED", std::string(kBoundaryOutside));
    auto text = fs::read_file(file);
    if (!text) return std::unexpected(read_failed(text.error()));
    if (!valid_utf8(*text)) return std::unexpected(read_failed("stream did not contain valid UTF-8"));
    // The import receives the path as the caller gave it, not the resolved one.
    return data_inputs::boundary_import_from_geojson(relativePath, *text);
}

// Only composes a path of the form imagery-YYYYMMDD-HHMMSS-xxxxxxxx, with the time in UTC; nothing
// is created on disk. The eight characters from a random UUID keep two suggestions made in the
// same second apart.
Result<std::string> suggest_output_directory(const ManagedState& state, const std::string& conversationId) {
    auto settings = settings_of(state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const std::string name = "imagery-" + std::string(stamp) + "-" + random_uuid_v4().substr(0, 8);
    return path_text(stdfs::path(settings->directory) / name);
}

// Returns no path: on success the output folder has been handed to open_folder. The workspace is
// resolved before the output, so when both are missing the workspace error is reported.
Result<void> resolve_workspace_output_path(const ManagedState& state, const stdfs::path& workspace,
                                           const stdfs::path& output) {
    std::error_code ec;
    auto root = stdfs::canonical(workspace, ec);
    if (ec) return fail("WORKSPACE_INVALID", "工作区文件夹不存在");
    auto folder = stdfs::canonical(output, ec);
    if (ec) return fail("OUTPUT_NOT_FOUND", "成果目录不存在，可能已被移动或删除");
    // Both paths are canonical here, as path_within requires. The workspace root counts as within
    // itself, so it is excluded explicitly: an output must be a folder below it.
    if (!stdfs::is_directory(folder, ec) || folder == root || !path_within(root, folder))
        return fail("WORKSPACE_DENIED", std::string(kOutputOutside));
    // Opens the resolved folder that was just checked, not the path as the caller passed it.
    if (auto opened = open_folder(state, folder); !opened) return fail("OUTPUT_OPEN_FAILED", opened.error());
    return {};
}

namespace {

// In these wrappers the unnamed Managed<AppState> parameter is not read; it takes the "state"
// entry of the name list, while the state itself comes from ctx.
Result<std::vector<std::string>> workspace_gis_files_list(CommandContext& ctx, Managed<AppState>,
                                                          std::string conversationId) {
    return list_workspace_gis_files(ctx.state, conversationId);
}
Result<std::vector<std::string>> workspace_boundaries_list(CommandContext& ctx, Managed<AppState>,
                                                           std::string conversationId) {
    return list_workspace_boundaries(ctx.state, conversationId);
}
Result<records::BoundaryImport> workspace_boundary_use(CommandContext& ctx, Managed<AppState>,
                                                       std::string conversationId, std::string relativePath) {
    return use_workspace_boundary(ctx.state, conversationId, relativePath);
}
Result<std::string> output_directory_suggest(CommandContext& ctx, Managed<AppState>, std::string conversationId) {
    return suggest_output_directory(ctx.state, conversationId);
}

}  // namespace

// Each name list must follow the order of its wrapper's parameters after ctx.
// resolve_workspace_output_path is not registered here and is called from C++ only through its
// declaration.
void add_workspace_file_commands(CommandTable& table) {
    table.add("workspace_gis_files_list", sync_command(&workspace_gis_files_list, {"state", "conversationId"}));
    table.add("workspace_boundaries_list", sync_command(&workspace_boundaries_list, {"state", "conversationId"}));
    table.add("workspace_boundary_use",
              sync_command(&workspace_boundary_use, {"state", "conversationId", "relativePath"}));
    table.add("output_directory_suggest", sync_command(&output_directory_suggest, {"state", "conversationId"}));
}

}  // namespace tellan::app

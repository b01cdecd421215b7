#include "data_inputs/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/text.hpp"

namespace tellan::data_inputs {

namespace fsys = std::filesystem;

namespace {

constexpr std::size_t kMaxFiles = 32;
constexpr std::size_t kMaxBase64Chars = 44'739'246;
constexpr std::size_t kMaxNameBytes = 180;
constexpr std::array<std::string_view, 18> kExtensions = {"db",  "shp", "shx", "dbf", "prj", "cpg",    "zip",    "kml",    "kmz",
                                                          "gml", "fgb", "gpx", "wkt", "csv", "json", "gpkg", "sqlite", "geojson"};
constexpr std::array<std::string_view, 4> kCompanions = {"shx", "dbf", "prj", "cpg"};

struct StagedFile {
    std::string name;
    std::string bytes;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name that is one plain component with an accepted extension; the staging records'
// own names are refused in any case, since an upload of that name would be overwritten.
bool acceptable_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
    if (name.find_first_of("/:\\") != std::string::npos || name.find('\0') != std::string::npos) return false;
    std::string folded = lower(name);
    if (folded == kManifestName || folded == kOnlineInfoName) return false;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || !text::valid_utf8(name)) return false;
    return std::ranges::find(kExtensions, std::string_view(folded).substr(dot + 1)) != kExtensions.end();
}

// Plain relative names only: no root, drive, leading "." or ".." component.
bool plain_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\' || (rel.size() >= 2 && rel[1] == ':')) return false;
    std::size_t start = 0;
    bool first = true;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        auto part = rel.substr(start, end - start);
        if (part == ".." || (first && part == ".")) return false;
        first = false;
        start = end + 1;
    }
    return true;
}

bool inside(const fsys::path& root, const fsys::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

enum class Read { ok, missing, refused, failed };

// A regular file opened without following a link in its last component, read whole when
// it fits in `budget` bytes.
Read read_regular(const fsys::path& path, std::size_t budget, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Read::missing : (errno == ELOOP ? Read::refused : Read::failed);
    struct stat st {};
    Read result = Read::ok;
    if (::fstat(fd, &st) != 0) result = Read::failed;
    else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > budget) result = Read::refused;
    else {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != out.size()) result = Read::failed;
    }
    ::close(fd);
    return result;
}

// The companion of a shapefile with extension `ext` beside it, the extension matched in any
// letter case: the main file's own case first, then lower case, then the first other spelling
// by name. None when there is none.
std::optional<fsys::path> shapefile_companion(const fsys::path& main, std::string_view ext) {
    const std::string main_ext = main.extension().string();
    const bool upper = main_ext.size() > 1 && std::ranges::none_of(main_ext, [](unsigned char c) { return std::islower(c); });
    std::string preferred = "." + std::string(ext);
    if (upper) std::ranges::transform(preferred, preferred.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string stem = main.stem().string();
    std::vector<std::string> found;
    std::error_code ec;
    for (fsys::directory_iterator it(main.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fsys::path name = it->path().filename();
        if (name.stem().string() == stem && lower(name.extension().string()) == "." + std::string(ext))
            found.push_back(name.extension().string());
    }
    if (found.empty()) return std::nullopt;
    auto rank = [&](const std::string& e) { return e == preferred ? 0 : e == lower(e) ? 1 : 2; };
    std::ranges::sort(found, [&](const std::string& a, const std::string& b) {
        return std::pair(rank(a), a) < std::pair(rank(b), b);
    });
    fsys::path companion = main;
    companion.replace_extension(found.front());
    return companion;
}

Result<std::vector<StagedFile>> collect_uploads(const std::vector<records::InputFile>& files) {
    if (files.empty() || files.size() > kMaxFiles) return fail("INPUT_INVALID", "请选择 1 至 32 个数据文件");
    std::vector<StagedFile> out;
    for (const auto& f : files) {
        if (f.base64.size() > kMaxBase64Chars) return fail("INPUT_TOO_LARGE", "输入文件超过 32 MiB");
        auto bytes = base64::decode(f.base64);
        if (!bytes) return fail("INPUT_INVALID", "文件内容无效");
        out.push_back({f.name, std::move(*bytes)});
    }
    return out;
}

Result<std::vector<StagedFile>> collect_workspace_file(const fsys::path& workspace, const std::string& rel) {
    if (!plain_relative(rel)) return fail("WORKSPACE_DENIED", "请选择工作区内的相对文件名");
    std::error_code ec;
    auto root = fsys::canonical(workspace, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "工作区不可用");
    std::string joined = rel;
    std::ranges::replace(joined, '\\', '/');
    auto file = fsys::canonical(root / joined, ec);
    if (ec) return fail("WORKSPACE_READ_FAILED", "文件不存在");
    if (!inside(root, file)) return fail("WORKSPACE_DENIED", "文件超出工作区或超过 32 MiB");
    std::vector<StagedFile> out;
    std::string bytes;
    switch (read_regular(file, kMaxStagedBytes, bytes)) {
        case Read::ok: break;
        case Read::failed: return fail("INPUT_READ_FAILED", "文件读取失败");
        default: return fail("WORKSPACE_DENIED", "文件超出工作区或超过 32 MiB");
    }
    std::size_t used = bytes.size();
    out.push_back({text::replace_invalid_utf8(file.filename().string()), std::move(bytes)});
    if (lower(file.extension().string()) != ".shp") return out;
    // Companions sit beside the canonical main file, so they are inside the workspace unless
    // they are links themselves: those are refused, not followed, and every byte counts.
    for (auto ext : kCompanions) {
        auto companion = shapefile_companion(file, ext);
        if (!companion) continue;
        std::string data;
        switch (read_regular(*companion, kMaxStagedBytes - used, data)) {
            case Read::missing: continue;
            case Read::ok: break;
            case Read::refused: return fail("WORKSPACE_DENIED", "文件超出工作区或超过 32 MiB");
            case Read::failed: return fail("INPUT_READ_FAILED", "配套文件读取失败");
        }
        used += data.size();
        out.push_back({text::replace_invalid_utf8(companion->filename().string()), std::move(data)});
    }
    return out;
}

bool is_remote_layer_info(const json::Value& info) {
    const json::Value* v = info.is_object() ? info.find("remoteLayer") : nullptr;
    return v && v->is_bool() && v->as_bool();
}

std::optional<std::string> remote_source_layer(const json::Value& info) {
    const json::Value* v = info.is_object() ? info.find("sourceLayer") : nullptr;
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

// Removes a new staging folder unless the staging completed.
struct NewStaging {
    fsys::path folder;
    bool kept = false;
    ~NewStaging() {
        if (kept || folder.empty()) return;
        std::error_code ec;
        fsys::remove_all(folder, ec);
    }
};

}  // namespace

std::optional<std::string> canonical_handle(std::string_view text) {
    std::string_view body = text;
    if (body.size() == 45 && lower(body.substr(0, 9)) == "urn:uuid:") body = body.substr(9);
    else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
    std::string digits;
    if (body.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (body[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(body[i]);
        }
    } else if (body.size() == 32) {
        digits = body;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        int v = hex_value(digits[i]);
        if (v < 0) return std::nullopt;
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back("0123456789abcdef"[v]);
    }
    return out;
}

Result<StagedInput> stage_data_input(const StagingPlace& place, const records::InputRequest& request,
                                     json::Value normaliser_request) {
    std::optional<std::string> handle = request.handle ? canonical_handle(*request.handle) : random_uuid_v4();
    if (!handle) return fail("INPUT_INVALID", "数据输入标识无效");
    fsys::path staging = place.folder / *handle;
    std::optional<json::Value> info;

    if (!request.handle) {
        NewStaging guard;
        std::error_code ec;
        if (!fsys::create_directories(staging, ec) || ec) return fail("INPUT_STORAGE_FAILED", "数据暂存失败");
        guard.folder = staging;
        Result<std::vector<StagedFile>> files = fail("INPUT_INVALID", "每次请选择一个文件组、网址或数据库来源");
        if (request.files) {
            files = collect_uploads(*request.files);
        } else if (request.relativePath) {
            files = collect_workspace_file(place.workspace, *request.relativePath);
        } else if ((request.url || request.onlineConnectionId) && place.fetch) {
            auto fetched = place.fetch(request);
            if (!fetched) return std::unexpected(fetched.error());
            if (is_remote_layer_info(fetched->info)) normaliser_request.as_object()["layer"] = json::Value();
            info = std::move(fetched->info);
            files = std::vector<StagedFile>{{std::move(fetched->fileName), std::move(fetched->data)}};
        }
        if (!files) return std::unexpected(files.error());
        std::size_t total = 0;
        for (const auto& f : *files) total += f.bytes.size();
        if (total > kMaxStagedBytes) return fail("INPUT_TOO_LARGE", "文件组超过 32 MiB");
        json::Array names;
        for (const auto& f : *files) {
            bool repeated = std::ranges::any_of(names, [&](const json::Value& n) { return n.as_string() == f.name; });
            if (!acceptable_name(f.name) || repeated) return fail("INPUT_FORMAT_UNSUPPORTED", "文件名、格式或配套文件组无效");
            if (!fs::atomic_write(staging / f.name, f.bytes)) return fail("INPUT_STORAGE_FAILED", "暂存文件写入失败");
            names.push_back(f.name);
        }
        if (!fs::atomic_write(staging / kManifestName, json::to_text(json::Value(std::move(names)))))
            return fail("INPUT_STORAGE_FAILED", "暂存记录写入失败");
        if (info && !fs::atomic_write(staging / kOnlineInfoName, json::to_text(*info)))
            return fail("INPUT_STORAGE_FAILED", "在线来源记录保存失败");
        guard.kept = true;
    }

    if (!info) {
        bool missing = false;
        if (auto text = fs::read_file(staging / kOnlineInfoName, &missing)) {
            auto parsed = json::parse(*text);
            if (!parsed) return fail("INPUT_STORAGE_FAILED", "在线来源记录无效");
            info = std::move(*parsed);
        }
    }
    if (info && is_remote_layer_info(*info)) {
        auto source = remote_source_layer(*info);
        if (request.layer && source && *source != *request.layer)
            return fail("INPUT_LAYER_NOT_FOUND", "此数据输入中没有所选在线图层");
        normaliser_request.as_object()["layer"] = json::Value();
    }
    auto manifest_text = fs::read_file(staging / kManifestName);
    if (!manifest_text) return fail("INPUT_NOT_FOUND", "数据输入不存在，请重新添加");
    auto manifest = json::from_text<std::vector<std::string>>(*manifest_text);
    if (!manifest) return fail("INPUT_INVALID", "数据输入记录无效");
    json::Array paths;
    for (const auto& name : *manifest) {
        if (!acceptable_name(name)) return fail("INPUT_INVALID", "数据输入记录无效");
        paths.push_back((staging / name).string());
    }
    // Touched on every use, so the sweep takes only inputs nobody reads any more.
    std::error_code ec;
    fsys::last_write_time(staging, fsys::file_time_type::clock::now(), ec);
    normaliser_request.as_object()["paths"] = json::Value(std::move(paths));
    return StagedInput{*handle, std::move(info), std::move(normaliser_request)};
}

void sweep_staging_folders(const fsys::path& folder, std::chrono::seconds age) {
    std::error_code ec;
    auto now = fsys::file_time_type::clock::now();
    for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (canonical_handle(name) != name || !it->is_directory(ec) || it->is_symlink(ec)) continue;
        auto modified = fsys::last_write_time(it->path(), ec);
        if (ec || now - modified < age) continue;
        std::error_code rm;
        fsys::remove_all(it->path(), rm);
    }
}

}  // namespace tellan::data_inputs

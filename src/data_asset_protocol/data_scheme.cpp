// The tellan-data scheme.
#include "data_asset_protocol/data_scheme.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "raster_protocol/web_view_origin.hpp"
#include "tellan/base/text.hpp"

namespace tellan::data_asset_protocol {
namespace {

using raster_protocol::set_header;

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Opens the file beneath the bundle root without following any link on the way, so a link
// put in place of a checked file or folder is refused. Gives the descriptor or -errno.
int open_beneath(const std::filesystem::path& root, const std::filesystem::path& file) {
    int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -errno;
    std::string relative = file.lexically_relative(root).string();
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    int error = errno;
    ::close(dir);
    return fd < 0 ? -error : static_cast<int>(fd);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void add_common(shell::Headers& headers, const std::string& origin) {
    set_header(headers, "access-control-allow-origin", origin);
    set_header(headers, "access-control-allow-methods", "GET, HEAD, OPTIONS");
    set_header(headers, "access-control-allow-headers", "range");
    set_header(headers, "access-control-expose-headers", "content-range,content-length,accept-ranges");
    set_header(headers, "x-content-type-options", "nosniff");
    set_header(headers, "cache-control", "private, no-store");
}

shell::SchemeResponse answer(const std::string& origin, int status) {
    auto response = raster_protocol::empty_status_response(status);
    add_common(response.headers, origin);
    return response;
}

shell::SchemeResponse unsatisfiable(const std::string& origin, std::uint64_t size) {
    auto response = raster_protocol::empty_status_response(416);
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    add_common(response.headers, origin);
    return response;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> data_range_parse(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (size == 0 || value.size() < kUnit.size() || !value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view start_text = value.substr(0, dash), end_text = value.substr(dash + 1);
    if (start_text.empty()) {
        auto count = parse_u64(end_text);
        if (!count || *count == 0) return std::nullopt;
        return std::pair{*count > size ? 0 : size - *count, size - 1};
    }
    auto start = parse_u64(start_text);
    if (!start) return std::nullopt;
    std::uint64_t end = size - 1;
    if (!end_text.empty()) {
        auto parsed = parse_u64(end_text);
        if (!parsed) return std::nullopt;
        end = std::min(*parsed, size - 1);
    }
    if (*start >= size || end < *start) return std::nullopt;
    return std::pair{*start, end};
}

shell::SchemeResponse data_request_handle(const shell::SchemeRequest& request, const DataAssets* assets) {
    auto origin = raster_protocol::web_view_origin_allowed(request);
    if (!origin) return raster_protocol::empty_status_response(403);

    if (request.method == "OPTIONS") return answer(*origin, 204);
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) return answer(*origin, 405);

    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    auto decoded = text::percent_decode_strict(path);
    if (!decoded || !text::valid_utf8(*decoded)) return answer(*origin, 400);
    auto slash = decoded->find('/');
    if (slash == std::string::npos) return answer(*origin, 404);
    std::string token = decoded->substr(0, slash), resource = decoded->substr(slash + 1);
    if (!bundle_resource_path_valid(resource)) return answer(*origin, 400);

    auto found = assets ? assets->find(token, resource) : std::nullopt;
    if (!found) return answer(*origin, 404);
    const auto& [root, entry] = *found;

    std::error_code ec;
    auto now = std::filesystem::canonical(entry.file, ec);
    if (ec) return answer(*origin, 404);
    if (now != entry.file || !path_inside(root, now)) return answer(*origin, 403);

    int fd = open_beneath(root, entry.file);
    if (fd < 0) return answer(*origin, fd == -ENOENT || fd == -ENOTDIR ? 404 : 403);
    auto file = std::make_shared<const shell::OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return answer(*origin, 500);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size ||
        !same_time(st.st_mtim, entry.modified) || st.st_dev != entry.device || st.st_ino != entry.inode)
        return answer(*origin, 409);

    std::uint64_t start = 0, length = entry.size;
    auto range_value = raster_protocol::header_value(request, "Range");
    const bool ranged = range_value.has_value();
    if (ranged) {
        if (!raster_protocol::visible_ascii(*range_value)) return unsatisfiable(*origin, entry.size);
        auto range = data_range_parse(*range_value, entry.size);
        if (!range) return unsatisfiable(*origin, entry.size);
        start = range->first;
        length = range->second - range->first + 1;
    }
    if (length > kMaxResourceBytes) return answer(*origin, 413);

    shell::SchemeResponse response;
    response.status = ranged ? 206 : 200;
    response.content_type = entry.content_type;
    response.headers = {{"Content-Type", entry.content_type},
                        {"Content-Length", std::to_string(length)},
                        {"Accept-Ranges", "bytes"}};
    if (ranged)
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                           std::to_string(start + length - 1) + "/" +
                                                           std::to_string(entry.size));
    if (!head && length > 0) response.file = shell::FileRegion{std::move(file), start, length};
    add_common(response.headers, *origin);
    return response;
}

}  // namespace tellan::data_asset_protocol

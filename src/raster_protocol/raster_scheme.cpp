// The tellan-raster scheme.
#include "raster_protocol/raster_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "raster_protocol/web_view_origin.hpp"

namespace tellan::raster_protocol {
namespace {

// Answers web view requests for registered raster files. raster_request_handle checks the origin,
// the method and the id in that order, then opens the file and compares it with the identity kept
// at registration. A Range header goes through raster_range_parse, and the answer carries a region
// of the open file instead of its bytes. Once the origin is accepted, every answer has the
// cross-origin headers, failures included.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: in "bytes=0-1,5-6" the end text is "1,5-6", which stops
    // at the comma.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void add_cross_origin(shell::Headers& headers, const std::string& origin) {
    set_header(headers, "access-control-allow-origin", origin);
    set_header(headers, "access-control-allow-headers", "range");
    // Without this, script on a page of another origin could not read Content-Range, which holds
    // the file's total size.
    set_header(headers, "access-control-expose-headers", "content-range,content-length,accept-ranges");
}

shell::SchemeResponse answer(const std::string& origin, int status) {
    auto response = empty_status_response(status);
    add_cross_origin(response.headers, origin);
    return response;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> raster_range_parse(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // In "bytes=-500" the text before the dash is empty, so the suffix form fails here.
    auto start = parse_u64(value.substr(0, dash));
    if (!start) return std::nullopt;
    std::string_view end_text = value.substr(dash + 1);
    // For an empty file size - 1 would wrap to the largest value; the last check then refuses any
    // start, since it is at least 0.
    const std::uint64_t last = size == 0 ? 0 : size - 1;
    std::uint64_t end = last;
    if (!end_text.empty()) {
        auto parsed = parse_u64(end_text);
        if (!parsed) return std::nullopt;
        // An end past the file is cut: 0-999999 of 1000 bytes becomes 0 to 999.
        end = std::min(*parsed, last);
    }
    if (end < *start || *start >= size) return std::nullopt;
    return std::pair{*start, end};
}

shell::SchemeResponse raster_request_handle(const shell::SchemeRequest& request, const RasterFiles* files) {
    auto origin = web_view_origin_allowed(request);
    if (!origin) return empty_status_response(403);

    // What follows the leading slashes is the id as it stands, without decoding, and is never
    // joined to a folder.
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    std::optional<RasterFile> file = files ? files->find(std::string(path)) : std::nullopt;

    // Comes before the file check, so a preflight succeeds for an unknown id too.
    if (request.method == "OPTIONS") return answer(*origin, 204);
    if (request.method != "GET") return answer(*origin, 405);
    if (!file) return answer(*origin, 404);

    auto range_header = header_value(request, "Range");
    // A value with other bytes counts as no range and gets the whole file; a readable but invalid
    // one gets 416.
    const bool ranged = range_header && visible_ascii(*range_header);
    std::string_view range_value = range_header.value_or("");

    // Never through a link, never waiting on a FIFO's writer; only the registered file.
    int fd = ::open(file->canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // ELOOP is how O_NOFOLLOW reports a link as the last path component.
    if (fd < 0) return answer(*origin, errno == ELOOP ? 403 : 500);
    auto open_file = std::make_shared<const shell::OpenFile>(fd);
    // fstat looks at the opened file, not the path, so a swap at the path after the open changes
    // neither what is checked nor what is sent.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return answer(*origin, 500);
    if (!S_ISREG(st.st_mode) || st.st_dev != file->device || st.st_ino != file->inode) return answer(*origin, 403);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::uint64_t start = 0, length = size;
    if (ranged) {
        auto range = raster_range_parse(range_value, size);
        if (!range) {
            auto response = answer(*origin, 416);
            response.headers.insert(response.headers.begin(), {"Content-Range", "bytes */" + std::to_string(size)});
            return response;
        }
        start = range->first;
        // Both ends are inclusive: 990 to 999 is 10 bytes.
        length = range->second - range->first + 1;
    }

    shell::SchemeResponse response;
    response.status = ranged ? 206 : 200;
    response.content_type = "image/tiff";
    response.headers = {{"Content-Type", "image/tiff"},
                        {"Accept-Ranges", "bytes"},
                        {"Content-Length", std::to_string(length)}};
    if (ranged)
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                           std::to_string(start + length - 1) + "/" + std::to_string(size));
    // Length is 0 only for a whole empty file, which is sent without a region.
    if (length > 0) response.file = shell::FileRegion{std::move(open_file), start, length};
    add_cross_origin(response.headers, *origin);
    return response;
}

}  // namespace tellan::raster_protocol

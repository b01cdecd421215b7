// Custom URI schemes of the web view (tellan-raster, tellan-data, tellan-terrain): a request,
// its response and the pluggable handler that serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellan::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string scheme;
    std::string uri;     // the whole address, e.g. "tellan-raster://localhost/abc"
    std::string path;    // the path as sent, still percent-encoded, e.g. "/abc"
    std::string method;  // "GET", "HEAD", "OPTIONS", ...
    Headers headers;

    // First header of that name (letter case ignored), or empty.
    std::string_view header(std::string_view name) const;
};

// An open file descriptor, closed with its last owner.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A region of an open file, handed to the page in pieces of a fixed size, so that an
// answer of any length costs the same memory.
struct FileRegion {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    Headers headers;
    std::vector<std::uint8_t> body;
    // When set, the body is this region and `body` is unused.
    std::optional<FileRegion> file;
};

// The size of the pieces a region is read in.
inline constexpr std::size_t kRegionPiece = 64 * 1024;

// Reads up to `buffer.size()` bytes of the region from `position` (relative to the region's
// start); 0 at its end; -1 (errno set) on a failed read. A file shorter than the region
// counts as a failed read.
long read_region(const FileRegion& region, std::uint64_t position, std::span<std::uint8_t> buffer);

// Passes the answer's body to `sink` piece by piece; false when a read failed or the sink
// refused a piece.
bool stream_body(const SchemeResponse& response, const std::function<bool(std::span<const std::uint8_t>)>& sink);

// Answers one request exactly once, from any thread; later answers are ignored.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

class SchemeHandler {
public:
    virtual ~SchemeHandler() = default;
    // Called on the shell's thread; may answer later from another thread.
    virtual void serve(SchemeRequest request, std::shared_ptr<SchemeResponder> responder) = 0;
};

// A handler that answers each request on a thread of its own with `handle`'s answer.
std::shared_ptr<SchemeHandler> threaded_scheme_handler(std::function<SchemeResponse(const SchemeRequest&)> handle);

// A handler for a scheme whose serving logic is not part of this build: every request is
// answered with 501 and a plain-text reason.
std::shared_ptr<SchemeHandler> unavailable_scheme_handler(std::string scheme);

// The headers the shell adds to every answer of a data scheme: a document served there
// never runs scripts and is never sniffed into another type, so content that came from
// outside can never reach the program's commands. Which origin may read an answer is the
// scheme handler's decision alone (its `Access-Control-Allow-Origin`).
Headers data_scheme_guard_headers();

// Puts the guard headers in place of any header of the same name (compared without case)
// and, when the handler allowed an origin without choosing what it exposes, exposes the
// range and policy headers to the page.
void apply_data_scheme_guard(Headers& headers);

}  // namespace tellan::shell

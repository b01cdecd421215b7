// Custom URI scheme values and the guard headers of the data schemes.
#include "tellan/shell/scheme.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <thread>

namespace tellan::shell {

namespace {

// Holds the parts of custom URI schemes that need no GTK: two ready-made handlers, the reading of
// file regions, and the guard headers. One handler refuses at once with status 501; the other
// computes its answer on a thread of its own. A body is either bytes in memory or a region of an
// open file, and stream_body hides the difference from its sink, taking regions piece by piece
// through read_region. Header names are compared here without regard to case.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

class UnavailableScheme : public SchemeHandler {
public:
    explicit UnavailableScheme(std::string scheme) : scheme_(std::move(scheme)) {}

    void serve(SchemeRequest, std::shared_ptr<SchemeResponder> responder) override {
        SchemeResponse response;
        response.status = 501;
        response.content_type = "text/plain; charset=utf-8";
        std::string text = scheme_ + " resources are not served by this build";
        response.body.assign(text.begin(), text.end());
        responder->respond(std::move(response));
    }

private:
    std::string scheme_;
};

class ThreadedScheme : public SchemeHandler {
public:
    explicit ThreadedScheme(std::function<SchemeResponse(const SchemeRequest&)> handle) : handle_(std::move(handle)) {}

    // The thread works on its own copy of handle_, so it does not depend on this handler object
    // living on.
    void serve(SchemeRequest request, std::shared_ptr<SchemeResponder> responder) override {
        // File reads stay off the shell's thread; requests run side by side.
        std::thread([handle = handle_, request = std::move(request), responder = std::move(responder)] {
            responder->respond(handle(request));
        }).detach();
    }

private:
    std::function<SchemeResponse(const SchemeRequest&)> handle_;
};

constexpr std::string_view kExposedHeaders = "Accept-Ranges, Content-Length, Content-Range, Content-Security-Policy";

}  // namespace

// The first match wins when a name occurs twice, and a missing one gives an empty view. The view
// points into this request's headers, so it must not outlive them.
std::string_view SchemeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives the bytes read, 0 at the region's end or for an empty buffer, -1 with errno on failure. A
// short read is passed on as it is, so callers advance by the result. In a region of 100 bytes,
// position 90 with a 64 byte buffer asks for 10.
long read_region(const FileRegion& region, std::uint64_t position, std::span<std::uint8_t> buffer) {
    if (position >= region.length || buffer.empty()) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), region.length - position));
    for (;;) {
        ssize_t got = ::pread(region.file->fd(), buffer.data(), want, static_cast<off_t>(region.offset + position));
        // A signal that interrupts the read is no failure; the same read is made again.
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) {
            errno = EIO;  // the file became shorter than the answer announced
            return -1;
        }
        return static_cast<long>(got);
    }
}

bool stream_body(const SchemeResponse& response, const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    // An empty body counts as sent without a call of the sink. For a file, false means a failed
    // read or a sink that refused a piece, and earlier pieces may already have gone out.
    if (!response.file) return response.body.empty() || sink(response.body);
    std::array<std::uint8_t, kRegionPiece> piece;
    std::uint64_t position = 0;
    while (position < response.file->length) {
        long got = read_region(*response.file, position, piece);
        if (got <= 0) return false;
        if (!sink(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)))) return false;
        position += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::shared_ptr<SchemeHandler> threaded_scheme_handler(std::function<SchemeResponse(const SchemeRequest&)> handle) {
    return std::make_shared<ThreadedScheme>(std::move(handle));
}

std::shared_ptr<SchemeHandler> unavailable_scheme_handler(std::string scheme) {
    return std::make_shared<UnavailableScheme>(std::move(scheme));
}

Headers data_scheme_guard_headers() {
    return {
        {"Content-Security-Policy", "sandbox"},
        {"X-Content-Type-Options", "nosniff"},
    };
}

void apply_data_scheme_guard(Headers& headers) {
    auto has = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
    };
    Headers guards = data_scheme_guard_headers();
    // What the handler set under a guard's name goes first, whatever its case, so each guard ends
    // up on the answer once and with the shell's value.
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(guards.begin(), guards.end(), [&](const auto& g) { return same_name(h.first, g.first); });
    });
    for (auto& guard : guards) headers.push_back(std::move(guard));
    if (!has("Access-Control-Allow-Origin")) return;
    // The page reads these of a ranged answer (a GeoTIFF reader needs the whole size), and
    // always sees the policy the shell put on the answer.
    auto exposed = std::find_if(headers.begin(), headers.end(),
                                [](const auto& h) { return same_name(h.first, "Access-Control-Expose-Headers"); });
    if (exposed == headers.end()) {
        headers.emplace_back("Access-Control-Expose-Headers", std::string(kExposedHeaders));
        return;
    }
    std::string lower = exposed->second;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // The handler's own list is kept and only extended. The search runs on a lower-case copy, so
    // an entry in another case is not added twice.
    if (lower.find("content-security-policy") == std::string::npos) exposed->second += ",content-security-policy";
}

}  // namespace tellan::shell

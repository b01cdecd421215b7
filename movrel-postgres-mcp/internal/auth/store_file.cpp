// Shared helpers of the token and user files.
#include "auth/store_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tellan/base/fs/atomic_write.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::auth {
namespace {

// Random bearer texts, time stamps, YAML quoting and locked file replacement for the token and
// user stores. A store change runs through UpdateStoreFile in the header, which enters
// WithFileLock, loads the file, and saves it by way of WritePrivateFile. FormatTime and ParseTime
// are the two ends of one path, so a stamp written by the first must stay readable by the second.
// No state is kept in memory between calls, and failed writes come back as results that carry the
// system's error text.
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes. A short
// last group is filled up with '=': 32 bytes make ten full groups and one of two bytes, so 43
// characters and one '='.
std::string base64url(const unsigned char* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kBase64URL[(v >> 18) & 63];
        out += kBase64URL[(v >> 12) & 63];
        out += i + 1 < n ? kBase64URL[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kBase64URL[v & 63] : '=';
    }
    return out;
}

// Reads exactly n decimal digits and checks the bounds first, so callers may pass a position near
// or past the end. After a failure out may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

tellan::Result<std::string> RandomBearerText() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    while (got < sizeof bytes) {
        auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tellan::fail("RANDOM", std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return base64url(bytes, sizeof bytes);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string FormatTime(TimePoint t) { return textfmt::UtcNanosStamp(t); }

std::optional<TimePoint> ParseTime(std::string_view s) {
    s = textfmt::TrimSpace(s);
    int y, mo, d;
    // The length test stands before the reads of s[4] and s[7]; the short-circuit order keeps them
    // in range.
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d)) {
        return std::nullopt;
    }
    int h = 0, mi = 0, sec = 0;
    std::int64_t nanos = 0;
    std::int64_t offset = 0;
    std::size_t i = 10;
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != 't' && s[i] != ' ' && s[i] != '\t') return std::nullopt;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == 'T' || s[i] == 't')) ++i;
        // A one-digit hour is accepted: in "9:05:00" the colon follows at once, so one digit is
        // read instead of two.
        std::size_t hl = (i + 1 < s.size() && s[i + 1] == ':') ? 1 : 2;
        if (!digits(s, i, hl, h)) return std::nullopt;
        i += hl;
        if (i >= s.size() || s[i] != ':' || !digits(s, i + 1, 2, mi) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, sec)) {
            return std::nullopt;
        }
        i += 6;
        if (i < s.size() && s[i] == '.') {
            ++i;
            // The first fraction digit counts 100000000 ns, so ".25" gives 250000000. After nine
            // digits the scale is 0 and further digits add nothing.
            std::int64_t scale = 100000000;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                nanos += (s[i] - '0') * scale;
                scale /= 10;
                ++i;
            }
        }
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i < s.size()) {
            if (s[i] == 'Z' || s[i] == 'z') {
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                int sign = s[i] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                ++i;
                if (digits(s, i, 2, oh)) i += 2;
                else if (digits(s, i, 1, oh)) i += 1;
                else return std::nullopt;
                if (i < s.size() && s[i] == ':') ++i;
                if (i < s.size()) {
                    if (!digits(s, i, 2, om)) return std::nullopt;
                    i += 2;
                }
                // "+05:30" gives 19800 seconds, which are subtracted below to reach UTC. Without a
                // zone the offset stays 0 and the time counts as UTC.
                offset = sign * (oh * 3600 + om * 60);
            }
            if (i != s.size()) return std::nullopt;
        }
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    auto secs = ::timegm(&tm) - offset;
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                  std::chrono::nanoseconds(nanos)));
}

std::string FormatMinute(TimePoint t) {
    auto secs = Clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

std::string YAMLQuote(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and be
    // escaped like control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

tellan::Result<void> WritePrivateFile(const std::string& path, const std::string& contents,
                                      const std::string& dir_error_prefix, const std::string& write_error_prefix) {
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) {
            // Created one level at a time so that each new folder gets 0700.
            std::filesystem::path made;
            for (const auto& part : dir) {
                made /= part;
                // A part that exists already, such as the root "/" or a folder another process has
                // just made, is passed over.
                if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
                    return tellan::fail("STORE", dir_error_prefix + "mkdir " + made.string() + ": " +
                                                     std::strerror(errno));
                }
            }
        }
    }
    auto r = tellan::fs::atomic_write(path, contents, 0600);
    if (!r) return tellan::fail("STORE", write_error_prefix + "open " + path + ": " + r.error());
    return {};
}

// The lock sits on a separate file because saving renames a new file over the path, and a lock on
// the replaced file would not hold back a process that opens the new one. The lock file stays in
// place afterwards. fn must not lock the same path again: the second open would wait for the first
// lock forever.
tellan::Result<void> WithFileLock(const std::string& path, const std::function<tellan::Result<void>()>& fn) {
    auto lock_path = path + ".lock";
    auto dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) return fn();  // nothing to share yet
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fn();  // a read-only folder: no other writer can use it either
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto r = fn();
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return r;
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string DefaultStorePath(const std::string& executable_path, const std::string& file_name) {
    auto etc = "/etc/movrel/" + file_name;
    struct stat st{};
    if (::stat(etc.c_str(), &st) == 0) return etc;
    return (std::filesystem::path(executable_path).parent_path() / file_name).string();
}

}  // namespace movrel::auth

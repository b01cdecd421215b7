// What the token and user files share: random bearer texts, constant-time
// comparison, YAML time stamps and quoting, private atomic writes and the lock
// that keeps read-modify-write cycles of several processes apart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"

namespace movrel::auth {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// 32 bytes from getrandom, URL-safe Base64 with padding (44 characters).
tellan::Result<std::string> RandomBearerText();

// Compares without stopping at the first difference; texts of other lengths differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// RFC 3339 in UTC with up to nine fraction digits.
std::string FormatTime(TimePoint t);
// The YAML timestamp forms: date alone, or date and time with "T", "t" or
// blanks, optional fraction and zone ("Z" or an offset).
std::optional<TimePoint> ParseTime(std::string_view text);
// "2006-01-02 15:04" in local time.
std::string FormatMinute(TimePoint t);

// A YAML double-quoted scalar.
std::string YAMLQuote(std::string_view s);

// Replaces the file by a temporary file, fsync and rename; missing folders are
// made 0700, the file is 0600. The error is the system's text.
tellan::Result<void> WritePrivateFile(const std::string& path, const std::string& contents,
                                      const std::string& dir_error_prefix, const std::string& write_error_prefix);

// True when the path names an existing entry.
bool FileExists(const std::string& path);

// Runs fn while holding an exclusive lock on "<path>.lock" beside the file.
tellan::Result<void> WithFileLock(const std::string& path, const std::function<tellan::Result<void>()>& fn);

// Loads the file as it is now (an empty store when it is missing), lets fn
// change it and saves it, all under the file's lock, so that two writers never
// lose each other's changes. fn answers whether anything changed; nothing is
// written otherwise.
template <class Store>
tellan::Result<void> UpdateStoreFile(const std::string& path,
                                     tellan::Result<std::unique_ptr<Store>> (*load)(const std::string&),
                                     tellan::Result<void> (*save)(const std::string&, const Store&),
                                     const std::function<tellan::Result<bool>(Store&)>& fn) {
    return WithFileLock(path, [&]() -> tellan::Result<void> {
        std::unique_ptr<Store> store;
        if (!FileExists(path)) {
            store = std::make_unique<Store>();
        } else {
            auto loaded = load(path);
            if (!loaded) return std::unexpected(loaded.error());
            store = std::move(*loaded);
        }
        auto changed = fn(*store);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return {};
        return save(path, *store);
    });
}

// The file beside the executable, or the one under /etc/movrel when it exists.
std::string DefaultStorePath(const std::string& executable_path, const std::string& file_name);

}  // namespace movrel::auth

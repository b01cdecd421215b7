// The command-output tool RTK: the pinned release record, the `rtk-runtime` folder with its
// install folder and per-account settings, and the checks of an installation.
#pragma once

#include <cstdint>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::rtk_runtime {

// The pinned release of RTK (the Linux asset of its release).
struct Package {
    std::string version;
    std::string url;
    std::string filename;
    std::uint64_t downloadBytes = 0;
    std::string sha256;
    std::string executableMember;
    std::uint64_t executableBytes = 0;
    std::string executableSha256;
    std::string licenseSha256;
    friend bool operator==(const Package&, const Package&) = default;
};
constexpr auto json_record(json::tag<Package>) {
    using namespace json::decl;
    using P = Package;
    return record<P>("Package", skipping, field("version", &P::version), field("url", &P::url),
                     field("filename", &P::filename), field("downloadBytes", &P::downloadBytes),
                     field("sha256", &P::sha256), field("executableMember", &P::executableMember),
                     field("executableBytes", &P::executableBytes), field("executableSha256", &P::executableSha256),
                     field("licenseSha256", &P::licenseSha256));
}

// The executable's name in an install folder.
inline constexpr std::string_view kExecutable = "rtk";

// The release this build pins, read afresh; none when the build carries no release record
// (RTK is then not offered).
std::optional<Package> pinned_rtk_package();
// The licence file of the pinned release, carried by the build.
std::string_view pinned_rtk_license();
// The release reading rules over any text; the error is the reader's text.
std::expected<Package, std::string> read_rtk_package(std::string_view text);

// The process-wide cell of the RTK folder: filled once, from the application-data folder.
class RtkDirCell {
public:
    void set(const std::filesystem::path& data_dir);
    Result<std::filesystem::path> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> dir_;
};

void set_rtk_runtime_dir(const std::filesystem::path& data_dir);
Result<std::filesystem::path> rtk_runtime_dir();

// "rtk-<version>-<first 16 digits of sha256>" in the RTK folder.
std::filesystem::path rtk_install_dir(const std::filesystem::path& rtk_dir, const Package& package);
// accounts/<SHA-256 of the user id> in the RTK folder; nothing is created.
std::filesystem::path rtk_account_dir(const std::filesystem::path& rtk_dir, std::string_view user_id);

// The entry itself (links not followed) is a folder, or a non-folder, and not a link.
bool is_plain_entry(const std::filesystem::path& path, bool folder);
Result<void> ensure_rtk_dir(const std::filesystem::path& folder);
Result<std::string> rtk_file_sha256(const std::filesystem::path& file);
// A plain folder with `rtk` of the pinned size and digest and the pinned LICENSE.txt.
bool rtk_install_verified(const std::filesystem::path& folder, const Package& package);

bool read_rtk_enabled(const std::filesystem::path& settings);

// What a turn hands the agent host as `rtkOutput` (keys in byte order): `enabled` (verified
// and switched on for the account), the executable, its pinned digest, the account's settings
// file and profile folder. Prepares the account's folders; none when one cannot be prepared.
std::optional<json::Value> rtk_output_config(const std::filesystem::path& rtk_dir, const Package& package,
                                             std::string_view user_id);
// Replaces the account's settings.json with {"enabled":...}, flushed before the rename.
Result<void> save_rtk_enabled(const std::filesystem::path& rtk_dir, std::string_view user_id, bool enabled);

}  // namespace tellan::rtk_runtime

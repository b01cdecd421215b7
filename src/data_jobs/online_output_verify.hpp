// The check of an online vector download's output folder against the plan that made it:
// its manifest.json must be this plan's and source's, and every listed file must lie
// directly in the folder under its kind's fixed name with the recorded size and digest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"
#include "tellan/records/data_request.hpp"

namespace tellan::data_jobs {

inline constexpr std::uint64_t kMaxOnlineManifestBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxOnlineAssetBytes = 256ull * 1024 * 1024;

// The manifest as parsed, or the message for the user; the caller chooses the code. Writes
// nothing. Assets are hashed piece by piece and only regular files are opened.
std::expected<json::Value, std::string> online_output_verify(const std::filesystem::path& output_dir,
                                                             const records::OnlineSpec& spec,
                                                             std::string_view plan_hash);

}  // namespace tellan::data_jobs

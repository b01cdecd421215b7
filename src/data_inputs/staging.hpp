// Staged data inputs: the files of one source (uploads, a workspace file with its shapefile
// companions, or one online layer) written under the account's data-inputs folder in a
// folder named by the input's handle, with `input-manifest.json` and, for an online source,
// `online-info.json`. A later read names the handle to choose a layer of the same files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/records/input_request.hpp"

namespace tellan::data_inputs {

inline constexpr std::size_t kMaxStagedBytes = 33'554'432;
inline constexpr std::string_view kManifestName = "input-manifest.json";
inline constexpr std::string_view kOnlineInfoName = "online-info.json";
// Staging folders untouched for this long are removed by the next read of the account.
inline constexpr std::chrono::hours kStagingMaxAge{24 * 7};

// The handle in its one folder form (36 lower-case hyphenated characters), from any
// standard form of a UUID: plain 32 digits, hyphenated, braced or URN; none otherwise.
std::optional<std::string> canonical_handle(std::string_view text);

// One online layer as fetched: its file name, bytes and retrieval info.
struct FetchedLayer {
    std::string fileName;
    std::string data;
    json::Value info;
};
using OnlineFetch = std::function<Result<FetchedLayer>(const records::InputRequest&)>;

struct StagingPlace {
    std::filesystem::path folder;     // the account's data-inputs folder
    std::filesystem::path workspace;  // the conversation's workspace folder
    OnlineFetch fetch;                // url and onlineConnectionId sources
};

struct StagedInput {
    std::string handle;
    std::optional<json::Value> info;  // retrieval info of an online source
    json::Value request;              // the normaliser request {layer, paths, sourceCrs}
};

// Stages the request's one non-database source (or reopens its handle) and completes the
// normaliser request {layer, sourceCrs} with the staged paths. A new staging that fails is
// removed whole.
Result<StagedInput> stage_data_input(const StagingPlace& place, const records::InputRequest& request,
                                     json::Value normaliser_request);

// Removes staging folders (named by a handle) not modified within `age`.
void sweep_staging_folders(const std::filesystem::path& folder, std::chrono::seconds age);

}  // namespace tellan::data_inputs

// Imagery planning: a request and the descriptor of its source become a plan with
// normalised bounds, per-zoom tile grids, limits, a disk budget, a source fingerprint, a
// plan hash and a 30-minute expiry. A pure computation: no store, network or clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/utc_time.hpp"
#include "tellan/task_engine/plan.hpp"
#include "tellan/task_engine/source_records.hpp"
#include "tellan/task_engine/task_spec.hpp"

namespace tellan::task_engine {

inline constexpr std::string_view kPlanPolicyVersion = "imagery-plan-0.1";
inline constexpr std::int64_t kPlanLifetimeSeconds = 1800;
inline constexpr std::uint64_t kMaxPlanTiles = 1'000'000;
inline constexpr std::uint64_t kMaxPlanDecodedBytes = std::uint64_t{1} << 40;
inline constexpr std::size_t kMaxOutputDirectoryBytes = 4096;

// The SHA-256 of the value's compact JSON text.
template <class T>
std::string typed_hash(const T& value) {
    return sha256_hex(json::to_text(value));
}

// The SHA-256 of the compact array [spec, fingerprint, policy]; the plan's identity.
std::string plan_hash_of(const TaskSpec& normalised_spec, std::string_view source_fingerprint,
                         std::string_view policy_version = kPlanPolicyVersion);

// Free bytes an imagery job needs: the decoded tiles times the copies it writes, the tile
// cache entries and a fixed reserve; RESOURCE_LIMIT "Disk budget overflow" past 64 bits.
Result<std::uint64_t> tile_disk_budget(std::uint64_t tiles, std::uint16_t tile_size, std::uint64_t output_weight,
                                       bool pyramid);

// Normalises `spec` and plans it against `source` at `now`. The spec is taken over: on a
// refusal it is discarded, so a caller that needs it keeps a copy.
Result<Plan> plan_task_spec(TaskSpec spec, const SourceDescriptor& source, UtcTime now);

}  // namespace tellan::task_engine

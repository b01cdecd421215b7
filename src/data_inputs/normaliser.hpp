// The data input normaliser: the embedded script run once per read in the Python runtime
// (the GIS components for anything but WGS 84 GeoJSON), one JSON request in, one JSON answer
// out, within 180 seconds and 8 MiB plus 64 KiB of output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_components/gis_python.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::data_inputs {

extern const std::string_view kNormaliserScript;

inline constexpr std::size_t kNormaliserOutputCap = 8'454'144;
// The child's limits, set by util-linux's prlimit before the interpreter starts.
inline constexpr std::string_view kLimitRunner = "/usr/bin/prlimit";
inline constexpr std::uint64_t kNormaliserMemoryBytes = 3ull << 30;
inline constexpr unsigned kNormaliserCpuSeconds = 170;
inline constexpr std::uint64_t kNormaliserFileBytes = 64ull << 20;

struct NormaliserRuntime {
    runtime_components::GisRuntime python;
    std::chrono::milliseconds deadline{180'000};
    // The proxy the script's network access uses (none: direct), or the look-up's failure.
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view)> proxy_for;
};

// Whether the request needs only the bare runtime: GeoJSON files named in WGS 84 or not at all.
bool plain_geojson_request(const json::Value& request);

// The answer object (layer list, layer read or `error`), or the run's own failure.
Result<json::Value> run_data_input_normaliser(const NormaliserRuntime& runtime, const json::Value& request,
                                              const std::atomic<bool>* cancel = nullptr);

}  // namespace tellan::data_inputs

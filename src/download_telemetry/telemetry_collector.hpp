// The download telemetry's collector: one pass every 5 s on a thread of the background
// runtime turns new imagery job events of consenting accounts into observations, builds the
// outbox, records its health and delivers the signed-in account's events.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "download_telemetry/telemetry_outbox.hpp"
#include "tellan/base/command_error.hpp"

namespace tellan::download_telemetry {

struct CollectorServices {
    std::function<Result<std::string>()> signed_in_user_id;
    EventsUpload upload;
};

Result<void> download_telemetry_tick(const std::filesystem::path& ledger, const CollectorServices& services);

// Starts the detached worker thread; false when it cannot be created.
bool spawn_download_telemetry_worker(std::filesystem::path ledger, CollectorServices services);

}  // namespace tellan::download_telemetry

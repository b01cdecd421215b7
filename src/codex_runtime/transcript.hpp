// The last step of correcting an audio attachment's transcript: the pending file, written
// whole, takes the transcript's place in one rename.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tellan::codex_runtime {

// Renames `pending` to `<folder>/<id>.text`, replacing it. The rename's error, unchanged; the
// pending file stays and the transcript keeps its text when it fails.
std::error_code audio_transcript_replace(const std::filesystem::path& pending, const std::filesystem::path& folder,
                                         const std::string& attachment_id);

}  // namespace tellan::codex_runtime

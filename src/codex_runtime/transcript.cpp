/*
 * Moves a pending transcript over the attachment's own (id a1 gives a1.text) and returns a failed
 * rename's code instead of throwing.
 */
#include "codex_runtime/transcript.hpp"

namespace tellan::codex_runtime {

std::error_code audio_transcript_replace(const std::filesystem::path& pending, const std::filesystem::path& folder,
                                         const std::string& attachment_id) {
    std::error_code ec;
    std::filesystem::rename(pending, folder / (attachment_id + ".text"), ec);
    return ec;
}

}  // namespace tellan::codex_runtime

// The conversation attachments as the agent commands see them, installed by their module:
// the documents a turn sends are published, and a fork copies the chosen attachments. Without
// it a turn publishes nothing and a fork with attachments fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::codex_runtime {

struct TurnAttachments {
    std::function<Result<void>(const std::string& owner, const std::string& conversation_id,
                               const std::vector<std::string>& document_ids)>
        publish_documents;
    // {"images": [...], "documents": [...]}: the records made in the new conversation.
    std::function<Result<json::Value>(const std::string& owner, const std::string& source, const std::string& target,
                                      const std::vector<std::string>& image_ids,
                                      const std::vector<std::string>& document_ids)>
        fork;
};

}  // namespace tellan::codex_runtime

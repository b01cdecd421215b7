// Drafts that the agent or the web view proposes for a lasting record: an isolated
// sub-agent task and a background command. The readers check form and type only; the
// operations that consume a draft check its limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tellan/base/json/record.hpp"

namespace tellan::records {

struct AgentTaskDraft {
    std::string name;
    std::string prompt;
    std::vector<std::string> inputFiles;
    bool readOnly = true;
    friend bool operator==(const AgentTaskDraft&, const AgentTaskDraft&) = default;
};
constexpr auto json_record(json::tag<AgentTaskDraft>) {
    using namespace json::decl;
    return record<AgentTaskDraft>("Draft", rejecting, field("name", &AgentTaskDraft::name),
                                  field("prompt", &AgentTaskDraft::prompt),
                                  field("inputFiles", &AgentTaskDraft::inputFiles).defaulted(),
                                  field("readOnly", &AgentTaskDraft::readOnly).defaulted());
}

// `command` is the program followed by its arguments, one element each; it never runs
// through a shell.
struct BackgroundCommandDraft {
    std::string title;
    std::vector<std::string> command;
    std::optional<std::string> relativeCwd;
    std::optional<std::uint32_t> timeoutMs;
    friend bool operator==(const BackgroundCommandDraft&, const BackgroundCommandDraft&) = default;
};
constexpr auto json_record(json::tag<BackgroundCommandDraft>) {
    using namespace json::decl;
    return record<BackgroundCommandDraft>("Draft", rejecting, field("title", &BackgroundCommandDraft::title),
                                          field("command", &BackgroundCommandDraft::command),
                                          field("relativeCwd", &BackgroundCommandDraft::relativeCwd).skip_if_none(),
                                          field("timeoutMs", &BackgroundCommandDraft::timeoutMs).skip_if_none());
}

}  // namespace tellan::records

// Drafts that the agent or the web view proposes for a lasting record: an isolated
// sub-agent task, a background command and a memory entry; and the stored memory entry. The readers check form and type only; the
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

// A memory entry to create (no `id`) or change. `scope` is checked by the save, not here.
struct MemoryDraft {
    std::optional<std::string> id;
    std::optional<std::uint64_t> expectedRevision;
    std::string scope;
    std::string title;
    std::string content;
    bool enabled = false;
    friend bool operator==(const MemoryDraft&, const MemoryDraft&) = default;
};
constexpr auto json_record(json::tag<MemoryDraft>) {
    using namespace json::decl;
    using D = MemoryDraft;
    return record<D>("Draft", rejecting, field("id", &D::id).skip_if_none(),
                     field("expectedRevision", &D::expectedRevision).skip_if_none(), field("scope", &D::scope),
                     field("title", &D::title), field("content", &D::content), field("enabled", &D::enabled));
}

// A stored memory entry; every member is always written.
struct MemoryEntry {
    std::string id;
    std::string scope;
    std::string title;
    std::string content;
    bool enabled = false;
    std::uint64_t revision = 0;
    std::string createdAt;
    std::string updatedAt;
    friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};
constexpr auto json_record(json::tag<MemoryEntry>) {
    using namespace json::decl;
    using E = MemoryEntry;
    return record<E>("MemoryEntry", skipping, field("id", &E::id), field("scope", &E::scope),
                     field("title", &E::title), field("content", &E::content), field("enabled", &E::enabled),
                     field("revision", &E::revision), field("createdAt", &E::createdAt),
                     field("updatedAt", &E::updatedAt));
}

}  // namespace tellan::records

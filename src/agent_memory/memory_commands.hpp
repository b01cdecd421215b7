// Listing, saving and removing memories, and the memory block of an agent turn; the web
// view's agent_memory_list, agent_memory_save and agent_memory_remove.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_memory/memory_store.hpp"
#include "app/startup.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::app {
class CommandTable;
}

namespace tellan::agent_memory {

struct MemoryPage {
    std::vector<records::MemoryEntry> entries;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> nextOffset;
    friend bool operator==(const MemoryPage&, const MemoryPage&) = default;
};
constexpr auto json_record(json::tag<MemoryPage>) {
    using namespace json::decl;
    return record<MemoryPage>("MemoryPage", rejecting, field("entries", &MemoryPage::entries),
                              field("total", &MemoryPage::total), field("nextOffset", &MemoryPage::nextOffset));
}

struct MemoryRemoved {
    bool removed = true;
    std::string id;
};
constexpr auto json_record(json::tag<MemoryRemoved>) {
    using namespace json::decl;
    return record<MemoryRemoved>("MemoryRemoved", rejecting, field("removed", &MemoryRemoved::removed),
                                 field("id", &MemoryRemoved::id));
}

struct MemoryBlock {
    std::vector<records::MemoryEntry> entries;
    std::uint64_t omitted = 0;
    friend bool operator==(const MemoryBlock&, const MemoryBlock&) = default;
};
constexpr auto json_record(json::tag<MemoryBlock>) {
    using namespace json::decl;
    return record<MemoryBlock>("MemoryBlock", rejecting, field("entries", &MemoryBlock::entries),
                               field("omitted", &MemoryBlock::omitted));
}

// The bodies, on one operation's store context.
Result<MemoryPage> memory_list(const MemoryStoreContext& ctx, const std::optional<std::string>& query,
                               std::optional<std::uint64_t> offset);
Result<records::MemoryEntry> memory_save(const MemoryStoreContext& ctx, const records::MemoryDraft& draft,
                                         const Clock& clock = UtcTime::now);
Result<MemoryRemoved> memory_remove(const MemoryStoreContext& ctx, const std::string& id,
                                    std::uint64_t expected_revision);
// The enabled entries in display order that fit 16,000 characters of entry text; a longer
// entry is skipped and counted as omitted, and later shorter ones may still fit.
Result<MemoryBlock> memory_block(const MemoryStoreContext& ctx);

// The memory block of the conversation for the turn preparation.
Result<MemoryBlock> agent_memory_for_turn(const app::ManagedState& state, std::string_view conversation_id);

void add_memory_commands(app::CommandTable& table);
void add_setup_steps(app::SetupSteps& steps);

}  // namespace tellan::agent_memory

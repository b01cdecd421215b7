// Boundary command bodies over the boundary store.
#include "tellan/task_engine/boundary_commands.hpp"

namespace tellan::task_engine {

// Carries out the boundary commands, each opening the ledger at the given path for its own call
// and returning early if that fails. The owner and conversation go with every request to the
// boundary store, whose result or error is handed back. Fetching a single boundary adds one step,
// turning an empty result into an error.
Result<StoredBoundary> boundaries_get(const std::filesystem::path& ledger_path, const std::string& owner,
                                      const std::string& conversation_id, const std::string& boundary_id) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    auto range = boundary_store_get(*ledger, owner, conversation_id, boundary_id);
    if (!range) return std::unexpected(range.error());
    if (!*range) return fail("BOUNDARY_NOT_IN_CONVERSATION", "当前会话没有这个范围，请先查询或导入范围");
    // The first dereference opens the result and the second the optional, so both checks above
    // must come first.
    return std::move(**range);
}

Result<std::vector<BoundarySummary>> boundaries_list(const std::filesystem::path& ledger_path, const std::string& owner,
                                                     const std::string& conversation_id) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    return boundary_store_list(*ledger, owner, conversation_id);
}

Result<StoredBoundary> boundaries_save(const std::filesystem::path& ledger_path, const std::string& owner,
                                       const std::string& conversation_id, std::string name, BoundaryGeometry geometry) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    // The geometry is moved into the store call and must not be read afterwards.
    return boundary_store_save(*ledger, owner, conversation_id, name, std::move(geometry), {});
}

Result<StoredBoundary> boundaries_combine(const std::filesystem::path& ledger_path, const std::string& owner,
                                          const std::string& conversation_id, std::vector<std::string> boundary_ids,
                                          std::optional<std::string> name) {
    auto ledger = ledger_open(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    // The ids are passed on in the order given and an absent name stays absent; this function
    // checks neither.
    return boundary_store_combine(*ledger, owner, conversation_id, std::move(boundary_ids), std::move(name));
}

}  // namespace tellan::task_engine

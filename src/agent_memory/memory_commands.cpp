/*
 * Lists, saves and removes an account's stored memories and picks the ones that go into a
 * conversation turn. The command functions turn a conversation id into a store context (owner,
 * workspace key, database) and pass it to the functions below, which open the database themselves
 * on each call. Lookups by id reach entries with an empty workspace or the context's own one.
 * Saving and removing compare the caller's revision with the stored one inside an immediate
 * transaction, so a change based on an outdated copy is refused instead of overwriting a newer
 * one.
 */
#include "agent_memory/memory_commands.hpp"

#include <algorithm>
#include <iterator>

#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/text.hpp"
#include "tellan/records/channel_records.hpp"

namespace tellan::agent_memory {
namespace {

constexpr std::string_view kConflictSave = "这条记忆已被修改，请重新读取后保存";
constexpr std::string_view kConflictRemove = "这条记忆已被修改，请重新读取后删除";

// Also the answer for an entry that exists in another workspace, since the lookups match only the
// current scope.
CommandError not_found() { return CommandError("MEMORY_NOT_FOUND", "未找到当前范围内的记忆"); }

// Reads one integer column of the first row; none when there is no row.
Result<std::optional<std::int64_t>> first_integer(sqlite::Statement& st, int column) {
    auto row = st.step();
    if (!row) return std::unexpected(memory_storage_error());
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(st.column_int64(column));
}

Result<MemoryPage> agent_memory_list(app::CommandContext& ctx, std::string conversationId,
                                     std::optional<std::string> query, std::optional<std::uint64_t> offset) {
    auto store = memory_store_context(ctx.state, conversationId);
    if (!store) return std::unexpected(store.error());
    return memory_list(*store, query, offset);
}

Result<records::MemoryEntry> agent_memory_save(app::CommandContext& ctx, std::string conversationId,
                                               records::MemoryDraft draft) {
    auto store = memory_store_context(ctx.state, conversationId);
    if (!store) return std::unexpected(store.error());
    return memory_save(*store, draft);
}

Result<MemoryRemoved> agent_memory_remove(app::CommandContext& ctx, std::string conversationId, std::string id,
                                          std::uint64_t expectedRevision) {
    auto store = memory_store_context(ctx.state, conversationId);
    if (!store) return std::unexpected(store.error());
    return memory_remove(*store, id, expectedRevision);
}

}  // namespace

// Filters after loading the rows, so `total` and the offsets count the matches of this query, not
// all stored entries. An offset belongs to the query it came from.
Result<MemoryPage> memory_list(const MemoryStoreContext& ctx, const std::optional<std::string>& query,
                               std::optional<std::uint64_t> offset) {
    const std::string search = unicode_lower(query.value_or(""));
    if (text::char_count(search) > kMaxSearch) return std::unexpected(memory_invalid("搜索内容过长"));
    auto db = open_memory_store(ctx.database);
    if (!db) return std::unexpected(db.error());
    auto rows = load_memory_rows(*db, ctx.owner, ctx.workspace_key);
    if (!rows) return std::unexpected(rows.error());
    std::vector<records::MemoryEntry> kept;
    // Title and content are searched as one text. The line break between them stops a query such
    // as "ab" from matching a title ending in "a" and content starting with "b".
    for (auto& entry : *rows)
        if (search.empty() || unicode_lower(entry.title + "\n" + entry.content).find(search) != std::string::npos)
            kept.push_back(std::move(entry));
    const std::uint64_t start = offset.value_or(0);
    // An offset equal to the number of matches is allowed and gives an empty page; a larger one
    // would put the iterators below past the end.
    if (start > kept.size()) return std::unexpected(memory_invalid("读取位置超出范围"));
    MemoryPage page;
    page.total = kept.size();
    const std::uint64_t end = std::min<std::uint64_t>(start + kPage, kept.size());
    page.entries.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
    // Left unset on the last page, which is how the caller knows to stop.
    if (start + kPage < page.total) page.nextOffset = start + kPage;
    return page;
}

// Creates an entry when the draft has no id, otherwise replaces the stored one under a revision
// check. The draft is checked before the transaction begins, so bad input never takes the write
// lock.
Result<records::MemoryEntry> memory_save(const MemoryStoreContext& ctx, const records::MemoryDraft& draft,
                                         const Clock& clock) {
    auto db = open_memory_store(ctx.database);
    if (!db) return std::unexpected(db.error());
    if (auto checked = records::check_memory_draft(draft.scope, draft.title, draft.content); !checked)
        return std::unexpected(checked.error());
    // An empty workspace makes the entry visible from each of the owner's workspaces.
    const std::string workspace = draft.scope == "workspace" ? ctx.workspace_key : "";
    // Takes the write lock before the reads, so the count or revision checked below cannot change
    // before the write.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(memory_storage_error());
    const std::string now = memory_time_text(clock());
    // Filled in as a new entry, with revision 1 and both times set to now; the branch for an
    // existing id replaces the id, the revision and the creation time.
    records::MemoryEntry entry{"", draft.scope, std::string(text::trim(draft.title)),
                               std::string(text::trim(draft.content)), draft.enabled, 1, now, now};
    if (!draft.id) {
        if (draft.expectedRevision) return std::unexpected(memory_invalid("新记忆不使用修订版本"));
        // Counts the owner's entries across all workspaces, disabled ones included. Only new
        // entries are held to the limit, so a full store can still be edited.
        auto count = db->prepare("SELECT COUNT(*) FROM agent_memory WHERE owner=?1");
        if (!count) return std::unexpected(memory_storage_error());
        count->bind(1, ctx.owner);
        auto n = first_integer(*count, 0);
        if (!n) return std::unexpected(n.error());
        if (n->value_or(0) >= static_cast<std::int64_t>(kMaxEntries))
            return fail("MEMORY_CAPACITY", "记忆已达 1000 条，请整理后继续添加");
        entry.id = random_uuid_v4();
    } else {
        auto read = db->prepare(
            "SELECT workspace,revision,created_at FROM agent_memory WHERE owner=?1 AND id=?2 AND (workspace='' OR "
            "workspace=?3)");
        if (!read) return std::unexpected(memory_storage_error());
        read->bind(1, ctx.owner).bind(2, *draft.id).bind(3, ctx.workspace_key);
        auto row = read->step();
        if (!row) return std::unexpected(memory_storage_error());
        if (!*row) return std::unexpected(not_found());
        const auto stored = static_cast<std::uint64_t>(read->column_int64(1));
        // Leaving out the revision is a conflict too. With revision 4 stored, a save expecting 4
        // writes 5, and a second save still expecting 4 is refused.
        if (!draft.expectedRevision || *draft.expectedRevision != stored)
            return std::unexpected(CommandError("MEMORY_CONFLICT", std::string(kConflictSave)));
        entry.id = *draft.id;
        entry.revision = stored + 1;
        // The update leaves `created_at` alone, so the stored time is copied here to make the
        // returned entry agree with the row.
        entry.createdAt = read->column_text(2);
    }
    // One statement serves both branches. It also updates the workspace, so saving with another
    // scope moves an entry between the shared and the workspace list.
    auto write = db->prepare(
        "INSERT INTO agent_memory(owner,id,workspace,title,content,enabled,revision,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(owner,id) DO UPDATE SET workspace=excluded.workspace,"
        "title=excluded.title,content=excluded.content,enabled=excluded.enabled,revision=excluded.revision,"
        "updated_at=excluded.updated_at");
    if (!write) return std::unexpected(memory_storage_error());
    write->bind(1, ctx.owner).bind(2, entry.id).bind(3, workspace).bind(4, entry.title).bind(5, entry.content);
    write->bind(6, entry.enabled ? 1 : 0).bind(7, static_cast<std::int64_t>(entry.revision));
    write->bind(8, entry.createdAt).bind(9, entry.updatedAt);
    if (!write->run() || !tx->commit()) return std::unexpected(memory_storage_error());
    return entry;
}

// Needs the revision the caller last read: an entry edited since then is kept and reported as a
// conflict.
Result<MemoryRemoved> memory_remove(const MemoryStoreContext& ctx, const std::string& id,
                                    std::uint64_t expected_revision) {
    auto db = open_memory_store(ctx.database);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(memory_storage_error());
    auto read = db->prepare(
        "SELECT revision FROM agent_memory WHERE owner=?1 AND id=?2 AND (workspace='' OR workspace=?3)");
    if (!read) return std::unexpected(memory_storage_error());
    read->bind(1, ctx.owner).bind(2, id).bind(3, ctx.workspace_key);
    auto stored = first_integer(*read, 0);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(not_found());
    if (static_cast<std::uint64_t>(**stored) != expected_revision)
        return std::unexpected(CommandError("MEMORY_CONFLICT", std::string(kConflictRemove)));
    // Repeats the revision in the condition, so the statement itself cannot delete any other
    // revision than the one checked.
    auto del = db->prepare("DELETE FROM agent_memory WHERE owner=?1 AND id=?2 AND revision=?3");
    if (!del) return std::unexpected(memory_storage_error());
    del->bind(1, ctx.owner).bind(2, id).bind(3, static_cast<std::int64_t>(expected_revision));
    if (!del->run() || !tx->commit()) return std::unexpected(memory_storage_error());
    return MemoryRemoved{true, id};
}

// Fills the turn's character budget in the order the rows are loaded, passing over an entry that
// does not fit and still trying the later ones. With a budget of 100 and texts of 60, 50 and 30
// characters, the first and third are kept, 90 are used and one is omitted.
Result<MemoryBlock> memory_block(const MemoryStoreContext& ctx) {
    auto db = open_memory_store(ctx.database);
    if (!db) return std::unexpected(db.error());
    auto rows = load_memory_rows(*db, ctx.owner, ctx.workspace_key);
    if (!rows) return std::unexpected(rows.error());
    MemoryBlock block;
    std::size_t used = 0;
    for (auto& entry : *rows) {
        // Disabled entries are not counted as omitted; that number covers only those that did not
        // fit.
        if (!entry.enabled) continue;
        auto text = write_memory_entry_text(entry);
        if (!text) return std::unexpected(text.error());
        // Measures the written form of the entry in characters, not bytes, so whatever that form
        // adds to the title and content uses up budget too.
        const std::size_t length = text::char_count(*text);
        if (used + length <= kTurnBlockChars) {
            used += length;
            block.entries.push_back(std::move(entry));
        } else {
            ++block.omitted;
        }
    }
    return block;
}

Result<MemoryBlock> agent_memory_for_turn(const app::ManagedState& state, std::string_view conversation_id) {
    auto store = memory_store_context(state, conversation_id);
    if (!store) return std::unexpected(store.error());
    return memory_block(*store);
}

void add_memory_commands(app::CommandTable& table) {
    // The names follow the order of the function's parameters after the context; changing one list
    // without the other would bind arguments to the wrong parameter.
    table.add("agent_memory_list", app::sync_command(&agent_memory_list, {"conversationId", "query", "offset"}));
    table.add("agent_memory_save", app::sync_command(&agent_memory_save, {"conversationId", "draft"}));
    table.add("agent_memory_remove",
              app::sync_command(&agent_memory_remove, {"conversationId", "id", "expectedRevision"}));
}

void add_setup_steps(app::SetupSteps& steps) { steps.commands.push_back(add_memory_commands); }

}  // namespace tellan::agent_memory

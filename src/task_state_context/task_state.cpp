// Builder, renderer, stripper and inserters of the live task-state block.
#include "task_state_context/task_state.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>

#include "tellan/base/json/record.hpp"
#include "tellan/base/sqlite/database.hpp"
#include "tellan/base/sqlite/kept_database.hpp"
#include "tellan/base/text.hpp"

namespace tellan::task_state_context {

namespace {

// Placed before the JSON in every rendered block. It explains the states by name, so a change to
// kImageryStates or to the states made up in imagery_section needs a matching change here. The
// pieces join into a single line.
constexpr std::string_view kInstruction =
    "These freshly read local imagery task records supersede earlier chat statements and plan/tool snapshots about "
    "approval or execution. queued/downloading/paused/processing/verifying/completed/partial/failed/cancelled jobs have "
    "already started with native approval; never describe them as awaiting plan confirmation. completed means the "
    "ledger recorded completion, partial is not full completion. approved_not_started already has approval. "
    "not_started only means there is no job or approval record: it does NOT prove that an unexpired, undiscarded plan "
    "is currently awaiting confirmation. discarded/cleaned records are removed from the active task list, retain files "
    "and evidence, and must be restored before executing. Counts cover only plans durably bound to this account and "
    "conversation; absence is not proof about unbound legacy plans or other task kinds. Do not repeat historical "
    "confirmation reminders on unrelated requests. If availability is false, status is unknown, not zero or pending; "
    "use actual task tools if needed. Omitted details still contribute to counts. Active ledger states alone do not "
    "prove a worker is still running; query jobs_get/jobs_list for runtime status if needed. A snapshot does not grant "
    "permission, start work, or re-inspect files. Use artifacts_inspect if the user requests fresh file verification.";

// Travels inside the JSON as dataPolicy, also when the data section could not be read. The taskId
// and planHash it mentions are the keys data_section writes for each task.
constexpr std::string_view kDataPolicy =
    "The data field is an independent fresh vector/online/3D ledger snapshot. pending means the proposal exists and "
    "awaits native confirmation; do not rebuild it just because imagery counts or archived lists omit it. Reuse its "
    "taskId and planHash. Unknown/unavailable does not mean absent. Source/request changes require a new proposal and "
    "native approval, never reuse an old approval.";

// Per plan, its latest job and any approval are single lookups in the ledger's plan-id
// indexes; a join over all jobs at once lets the planner scan them for every plan.
constexpr std::string_view kImageryQuery =
    "SELECT o.plan_id, j.job_id, COALESCE(v.state, j.state), "
    "EXISTS(SELECT 1 FROM approvals a WHERE a.plan_id=o.plan_id) "
    "FROM imagery_plan_owners o "
    "LEFT JOIN plan_visibility v ON v.plan_id=o.plan_id "
    "LEFT JOIN jobs j ON j.rowid=(SELECT rowid FROM jobs WHERE plan_id=o.plan_id "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1) "
    "WHERE o.owner_id=?1 AND o.conversation_id=?2 ORDER BY o.bound_at DESC, o.plan_id";

// The fifth column only asks whether a visibility row exists, not what it says. Newest tasks come
// first, so they are the ones that fit under the limit, and the id settles ties to keep the order
// stable.
constexpr std::string_view kDataQuery =
    "SELECT id,kind,status,plan_hash,EXISTS(SELECT 1 FROM data_task_visibility v WHERE v.task_id=t.id) "
    "FROM data_download_tasks t WHERE owner_id=?1 AND conversation_id=?2 ORDER BY created_at DESC,id";

// States that may appear under their own name; imagery_section reports others as "unknown". The
// last two are never taken from a job by the code but made up for plans without one. Keep the
// array size equal to the number of names: a larger size would add empty names, and an empty state
// would then pass as known.
constexpr std::array<std::string_view, 13> kImageryStates = {
    "discarded", "cleaned",  "queued", "downloading", "paused",    "processing",          "verifying",
    "completed", "partial",  "failed", "cancelled",   "not_started", "approved_not_started"};

// Carries no detail on purpose of use: callers only distinguish a complete read from none, and the
// cause does not reach the block.
struct Unreadable {};

template <class T>
using Read = std::expected<T, Unreadable>;

// A read-only connection the process keeps for the next read of the ledger.
Read<sqlite::KeptDatabase> open_read_only(const std::filesystem::path& path) {
    // With create off, a missing ledger counts as unreadable. A newly created empty one would look
    // like an account with no tasks.
    sqlite::KeptOptions options;
    options.open.create = false;
    options.open.read_only = true;
    options.open.busy_timeout_ms = 1000;
    auto db = sqlite::kept_database_open(path, options);
    if (!db) return std::unexpected(Unreadable{});
    return std::move(*db);
}

// Checks the stored type first, because SQLite would otherwise convert a number or null to text
// without complaint. One wrong type makes the whole section unreadable.
Read<std::string> text_column(const sqlite::Statement& row, int column) {
    if (row.column_type(column) != sqlite::ColumnType::text) return std::unexpected(Unreadable{});
    return row.column_text(column);
}

Read<std::optional<std::string>> nullable_text(const sqlite::Statement& row, int column) {
    // This is a successful read holding no text, as the LEFT JOINs give for a plan without a job;
    // it is not the error case.
    if (row.column_type(column) == sqlite::ColumnType::null) return std::nullopt;
    auto text = text_column(row, column);
    if (!text) return std::unexpected(text.error());
    return std::optional(std::move(*text));
}

Read<bool> flag_column(const sqlite::Statement& row, int column) {
    if (row.column_type(column) != sqlite::ColumnType::integer) return std::unexpected(Unreadable{});
    return row.column_int64(column) != 0;
}

// A new state starts at 0 and is then raised like a known one, so two "queued" rows go from 0 to 1
// to 2.
void count(json::Object& counts, const std::string& state) {
    auto [it, fresh] = counts.try_emplace(state, json::Value(std::uint64_t{0}));
    it->second = json::Value(it->second.as_u64() + 1);
}

// Runs the query with the owner and conversation, handing each row to `row`.
template <class Row>
Read<void> each_row(const std::filesystem::path& path, std::string_view sql, std::string_view owner_id,
                    std::string_view conversation_id, Row&& row) {
    auto db = open_read_only(path);
    if (!db) return std::unexpected(db.error());
    auto statement = db->cached(sql);
    if (!statement) return std::unexpected(Unreadable{});
    // Both queries number their parameters this way, and these two values are what confine the
    // rows to one account and one conversation.
    statement->bind(1, owner_id).bind(2, conversation_id);
    while (true) {
        auto step = statement->step();
        if (!step) return std::unexpected(Unreadable{});
        // The end of the rows is a success, also when there were none, so an empty result stays
        // distinct from an unreadable ledger.
        if (!*step) return {};
        // The first row that cannot be read ends the scan with its error; no partial counts are
        // reported.
        if (auto read = row(*statement); !read) return read;
    }
}

Read<json::Object> imagery_section(const std::filesystem::path& path, std::string_view owner_id,
                                   std::string_view conversation_id, std::uint64_t limit) {
    json::Object counts;
    json::Array tasks;
    std::uint64_t rows = 0;
    // The column numbers follow the SELECT list of kImageryQuery: plan, latest job, state,
    // approval. The third takes the visibility state before the job's, so a discarded plan with a
    // completed job reads as discarded.
    auto read = each_row(path, kImageryQuery, owner_id, conversation_id, [&](const sqlite::Statement& row) -> Read<void> {
        auto plan_id = text_column(row, 0);
        auto job_id = nullable_text(row, 1);
        auto combined = nullable_text(row, 2);
        auto approved = flag_column(row, 3);
        if (!plan_id || !job_id || !combined || !approved) return std::unexpected(Unreadable{});
        // The approval matters only when there is neither a visibility state nor a job state. Such
        // a plan becomes "approved_not_started" if an approval row exists and "not_started"
        // otherwise; a plan with a queued job stays "queued" either way.
        std::string state = combined->value_or(*approved ? "approved_not_started" : "not_started");
        // Replaced before counting, so a state the instruction text does not explain is still part
        // of the totals.
        if (std::find(kImageryStates.begin(), kImageryStates.end(), state) == kImageryStates.end()) state = "unknown";
        count(counts, state);
        // The limit shortens only the list, while counting goes on for every row. A limit of 0
        // gives totals with an empty list.
        if (tasks.size() < limit)
            tasks.push_back(json::Value(json::Object{{"planId", json::Value(*plan_id)},
                                                     {"jobId", *job_id ? json::Value(**job_id) : json::Value()},
                                                     {"state", json::Value(state)}}));
        ++rows;
        return {};
    });
    if (!read) return std::unexpected(read.error());
    // Taken before tasks is moved into the result. With 5 rows and a limit of 2, planCount is 5,
    // two tasks are listed and omitted is 3.
    const std::uint64_t listed = tasks.size();
    return json::Object{{"available", json::Value(true)},
                        {"conversationId", json::Value(std::string(conversation_id))},
                        {"planCount", json::Value(rows)},
                        {"counts", json::Value(std::move(counts))},
                        {"tasks", json::Value(std::move(tasks))},
                        {"omitted", json::Value(rows - listed)}};
}

// Unlike imagery_section, this turns a failed read into a value of its own, so trouble with the
// data tables leaves the imagery part of the state intact.
json::Value data_section(const std::filesystem::path& path, std::string_view owner_id, std::string_view conversation_id,
                         std::uint64_t limit) {
    json::Object counts;
    json::Array tasks;
    std::uint64_t rows = 0;
    auto read = each_row(path, kDataQuery, owner_id, conversation_id, [&](const sqlite::Statement& row) -> Read<void> {
        auto id = text_column(row, 0);
        auto kind = text_column(row, 1);
        auto status = text_column(row, 2);
        auto plan_hash = text_column(row, 3);
        auto cleaned = flag_column(row, 4);
        if (!id || !kind || !status || !plan_hash || !cleaned) return std::unexpected(Unreadable{});
        // A visibility row overrides the stored status; otherwise the status is passed on as it
        // stands, without a check against a list of known names.
        const std::string state = *cleaned ? "cleaned" : *status;
        count(counts, state);
        if (tasks.size() < limit)
            tasks.push_back(json::Value(json::Object{{"taskId", json::Value(*id)},
                                                     {"kind", json::Value(*kind)},
                                                     {"state", json::Value(state)},
                                                     {"planHash", json::Value(*plan_hash)}}));
        ++rows;
        return {};
    });
    // No counts are given here, since zeros would read as a statement that there are no tasks.
    if (!read)
        return json::Value(json::Object{{"available", json::Value(false)},
                                        {"tasks", json::Value(json::Array{})},
                                        {"reason", json::Value("本机数据任务账本暂不可读；不代表任务不存在")}});
    const std::uint64_t listed = tasks.size();
    return json::Value(json::Object{{"available", json::Value(true)},
                                    {"taskCount", json::Value(rows)},
                                    {"counts", json::Value(std::move(counts))},
                                    {"tasks", json::Value(std::move(tasks))},
                                    {"omitted", json::Value(rows - listed)}});
}

// A message that is not an object, or whose role is absent or not a string, simply does not match,
// so callers can test arbitrary input.
bool is_role(const json::Value& message, std::string_view role) {
    const auto* found = message.is_object() ? message.find("role") : nullptr;
    return found && found->is_string() && found->as_string() == role;
}

}  // namespace

// Returns an object even when the ledger cannot be read. The two sections are read one after the
// other through separate opens, so each can fail alone, and a change between them may show in only
// one.
json::Value task_state_context_build(const std::filesystem::path& ledger_path, std::string_view owner_id,
                                     std::string_view conversation_id, std::uint64_t limit, const Clock& clock) {
    auto imagery = imagery_section(ledger_path, owner_id, conversation_id, limit);
    json::Object state =
        imagery ? std::move(*imagery)
                : json::Object{{"available", json::Value(false)},
                               {"conversationId", json::Value(std::string(conversation_id))},
                               {"error", json::Value("TASK_STATE_UNAVAILABLE")}};
    // Added to whichever object came out above, so a failed imagery read carries its time as well.
    state["readAt"] = json::Value(format_rfc3339(clock(), UtcOffset::plus_zero, UtcFraction::shortest));
    state["data"] = data_section(ledger_path, owner_id, conversation_id, limit);
    state["dataPolicy"] = json::Value(std::string(kDataPolicy));
    return json::Value(std::move(state));
}

// Works on a copy and leaves out readAt, so two reads of an unchanged ledger do not give different
// blocks merely because time passed. The caller's state keeps the field.
std::string task_state_block_render(const json::Value& state) {
    json::Value copy = state;
    if (copy.is_object()) copy.as_object().erase("readAt");
    std::string block;
    block.append(kOpenMarker).append("\n");
    block.append(kInstruction).append("\n");
    block.append(json::to_text(copy)).append("\n");
    block.append(kCloseMarker).append("\n");
    return block;
}

// Removes every complete block, wherever it stands: "A", a block and "B" become "AB". The search
// starts over after each removal, and each round shortens the text, so the loop ends.
std::string task_state_blocks_strip(std::string_view text) {
    std::string out(text);
    while (true) {
        const auto open = out.find(kOpenMarker);
        if (open == std::string::npos) break;
        // Searching from the opening marker ignores a stray closing marker before it. An opening
        // marker without an end stops the loop and leaves the remaining text as it is.
        const auto close = out.find(kCloseMarker, open);
        if (close == std::string::npos) break;
        out.erase(open, close + kCloseMarker.size() - open);
    }
    return out;
}

// Puts the block in front of the last user message and strips blocks already in that message.
// Other messages stay as they are, as does a value that is not an array.
json::Value task_state_insert_into_messages(json::Value messages, const json::Value& state) {
    if (!messages.is_array()) return messages;
    auto& list = messages.as_array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!is_role(*it, "user")) continue;
        auto* content = it->find("content");
        // Content that is absent or not a string is left alone, and the search still ends here; an
        // earlier user message is not used instead.
        if (content && content->is_string())
            *content = json::Value(task_state_block_render(state) + task_state_blocks_strip(content->as_string()));
        break;
    }
    return messages;
}

// Chooses the place by the form of input: an array gets the block as a final developer message,
// while anything else gets it at the end of the instructions. Both routes first drop earlier
// blocks.
json::Value task_state_insert_into_request(json::Value body, const json::Value& state) {
    if (!body.is_object()) return body;
    auto& object = body.as_object();
    const auto* given = body.find("instructions");
    // Makes a copy, so the text no longer depends on the pointer into body once keys are added
    // below. Absent instructions, or ones that are not a string, count as empty.
    std::string instructions = task_state_blocks_strip(given && given->is_string() ? given->as_string() : "");
    // Trailing white space only: the end of the trimmed text within the whole.
    const std::string_view kept = text::trim(instructions);
    // The trimmed view points into instructions, so its offset plus its length is where the text
    // ends. For "  ab  " that is 2 + 2 = 4, leaving "  ab". An empty view takes the separate
    // branch and its pointer is not used.
    instructions.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - instructions.data()) + kept.size());
    const std::string block = task_state_block_render(state);
    // A missing input is added as null, which is not an array, so the block then goes into the
    // instructions.
    auto& input = object.try_emplace("input", json::Value()).first->second;
    if (input.is_array()) {
        auto& list = input.as_array();
        // Removes whole messages, but only developer ones that begin with the marker; one that
        // merely mentions it later in its text stays. Together with the append below, this keeps
        // repeated calls from piling up blocks.
        std::erase_if(list, [](const json::Value& message) {
            const auto* content = message.is_object() ? message.find("content") : nullptr;
            return is_role(message, "developer") && content && content->is_string() &&
                   content->as_string().starts_with(kOpenMarker);
        });
        list.push_back(json::Value(json::Object{{"content", json::Value(block)}, {"role", json::Value("developer")}}));
        // Comes after the last use of input and list, because adding a key may move the members
        // they refer to. The key is written even if the request had no instructions.
        object["instructions"] = json::Value(std::move(instructions));
    } else {
        object["instructions"] = json::Value(instructions + "\n" + block);
    }
    return body;
}

}  // namespace tellan::task_state_context

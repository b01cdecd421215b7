// Preparing a command from the agent's draft, and listing and reading commands.
#include <system_error>
#include <vector>

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "app/workspace_settings.hpp"
#include "background_commands/command_store.hpp"
#include "background_commands/commands.hpp"
#include "background_commands/workspace_paths.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"

namespace tellan::background_commands {
namespace {

constexpr std::size_t kPageSize = 50;
constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxElements = 256;
constexpr std::size_t kMaxCommandLine = 30000;

CommandError input_invalid() {
    return {"COMMAND_INPUT_INVALID", "请提供命令名称、有效的程序与参数数组；命令长度不能超过 Windows 执行上限"};
}

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool draft_valid(const std::string& conversationId, const std::string& idempotencyKey,
                 const records::BackgroundCommandDraft& draft) {
    if (text::trim(draft.title).empty() || text::char_count(draft.title) > kMaxTitleChars) return false;
    if (draft.command.empty() || draft.command.size() > kMaxElements) return false;
    if (text::trim(draft.command.front()).empty()) return false;
    std::size_t line = 0;
    for (const auto& element : draft.command) {
        if (element.find('\0') != std::string::npos) return false;
        line += utf16_units(element) + 3;
    }
    if (line > kMaxCommandLine) return false;
    if (draft.timeoutMs && *draft.timeoutMs == 0) return false;
    if (idempotencyKey.empty() || idempotencyKey.size() > 256) return false;
    return !conversationId.empty() && conversationId.size() <= 128;
}

std::string_view permission_name(WorkspacePermission p) {
    return p == WorkspacePermission::fullAccess ? "fullAccess" : "confirmEach";
}

}  // namespace

std::string plan_hash(const records::BackgroundCommandDraft& draft, std::string_view workspace, std::string_view cwd) {
    std::string plan = "{\"command\":[";
    for (std::size_t i = 0; i < draft.command.size(); ++i) {
        if (i) plan.push_back(',');
        json::append_string(plan, draft.command[i]);
    }
    plan += "],\"cwd\":";
    json::append_string(plan, cwd);
    plan += ",\"executionMode\":";
    json::append_string(plan, kExecutionMode);
    plan += ",\"timeoutMs\":";
    plan += draft.timeoutMs ? std::to_string(*draft.timeoutMs) : "null";
    plan += ",\"title\":";
    json::append_string(plan, draft.title);
    plan += ",\"workspace\":";
    json::append_string(plan, workspace);
    plan.push_back('}');
    return sha256_hex(plan);
}

Result<json::Value> prepare(app::ManagedState& state, const std::string& conversationId,
                            const std::string& idempotencyKey, const records::BackgroundCommandDraft& draft) {
    if (!draft_valid(conversationId, idempotencyKey, draft)) return std::unexpected(input_invalid());
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    auto store = background_commands_store_open(state);
    if (!store) return std::unexpected(store.error());
    auto settings = app::load_workspace_settings(state.get<app::AppState>(), state, conversationId);
    if (!settings) return std::unexpected(settings.error());
    auto folders = resolve_command_folders(settings->directory, draft.relativeCwd.value_or(""));
    if (!folders) return std::unexpected(folders.error());
    if (auto same = ensure_signed_in_user(state, *user); !same) return std::unexpected(same.error());
    const std::string workspace = folders->workspace.string();
    const std::string cwd = folders->cwd.string();
    const std::string hash = plan_hash(draft, workspace, cwd);

    std::lock_guard gate((*store)->gate);
    auto db = open_commands_db((*store)->db_path);
    if (!db) return std::unexpected(command_storage_error());
    BackgroundCommandRecord record;
    {
        auto select = db->prepare(
            "SELECT record FROM background_commands WHERE user_id=? AND conversation_id=? AND idempotency_key=?");
        if (!select) return std::unexpected(command_storage_error());
        select->bind(1, *user).bind(2, conversationId).bind(3, idempotencyKey);
        auto found = select->step();
        if (!found) return std::unexpected(command_storage_error());
        if (*found) {
            auto stored = json::from_text<BackgroundCommandRecord>(select->column_text(0));
            if (!stored) return std::unexpected(command_storage_error());
            if (stored->planHash != hash)
                return fail("COMMAND_IDEMPOTENCY_CONFLICT", "同一请求已保存不同的命令，请重新准备");
            record = std::move(*stored);
        } else {
            record.id = random_uuid_v4();
            record.conversationId = conversationId;
            record.title = draft.title;
            record.command = draft.command;
            record.workspace = workspace;
            record.cwd = cwd;
            record.timeoutMs = draft.timeoutMs;
            record.planHash = hash;
            record.executionMode = std::string(kExecutionMode);
            record.status = "planned";
            record.createdAt = command_time_now();
            auto insert = db->prepare(
                "INSERT INTO background_commands(id,user_id,conversation_id,idempotency_key,record) VALUES(?,?,?,?,?)");
            if (!insert) return std::unexpected(command_storage_error());
            insert->bind(1, record.id).bind(2, *user).bind(3, conversationId).bind(4, idempotencyKey);
            insert->bind(5, json::to_text(record));
            if (!insert->run()) return std::unexpected(command_storage_error());
        }
    }
    return json::object({{"command", command_to_json(record)},
                         {"confirmationRequired", settings->permission != WorkspacePermission::fullAccess},
                         {"permission", permission_name(settings->permission)},
                         {"windowRequired", false}});
}

Result<json::Value> list(app::ManagedState& state, const std::string& conversationId,
                         std::optional<std::uint32_t> offset) {
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    auto store = background_commands_store_open(state);
    if (!store) return std::unexpected(store.error());
    auto db = open_commands_db((*store)->db_path);
    if (!db) return std::unexpected(command_storage_error());
    std::uint64_t total = 0;
    {
        auto count = db->prepare("SELECT count(*) FROM background_commands WHERE user_id=? AND conversation_id=?");
        if (!count) return std::unexpected(command_storage_error());
        count->bind(1, *user).bind(2, conversationId);
        auto row = count->step();
        if (!row || !*row) return std::unexpected(command_storage_error());
        total = static_cast<std::uint64_t>(count->column_int64(0));
    }
    const std::uint64_t from = offset.value_or(0);
    json::Array commands;
    {
        auto page = db->prepare(
            "SELECT record FROM background_commands WHERE user_id=? AND conversation_id=? ORDER BY rowid DESC LIMIT 50 "
            "OFFSET ?");
        if (!page) return std::unexpected(command_storage_error());
        page->bind(1, *user).bind(2, conversationId).bind(3, static_cast<std::int64_t>(from));
        while (true) {
            auto row = page->step();
            if (!row) return std::unexpected(command_storage_error());
            if (!*row) break;
            auto record = json::from_text<BackgroundCommandRecord>(page->column_text(0));
            if (!record) return std::unexpected(command_storage_error());
            record->stdout_text.reset();
            record->stderr_text.reset();
            commands.push_back(command_to_json(*record));
        }
    }
    static_assert(kPageSize == 50);
    const std::uint64_t next = from + commands.size();
    return json::object({{"commands", json::Value(std::move(commands))},
                         {"nextOffset", next < total ? json::Value(next) : json::Value()},
                         {"total", total}});
}

Result<json::Value> get(app::ManagedState& state, const std::string& conversationId, const std::string& commandId) {
    auto store = background_commands_store_open(state);
    if (!store) return std::unexpected(store.error());
    auto user = app::signed_in_user_id(state);
    if (!user) return std::unexpected(user.error());
    auto record = load_command((*store)->db_path, *user, conversationId, commandId, true);
    if (!record) return std::unexpected(record.error());
    return command_to_json(*record);
}

}  // namespace tellan::background_commands

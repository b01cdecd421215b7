/*
 * Plugs the account services into startup by queuing one step that builds the shared ServiceState
 * and one that adds the commands. The state is made from the data folder, the platform's secret
 * service and a browser opener, then handed to the managed state. The account source holds the
 * same object and asks it for the current user id. Commands are registered by name with their
 * argument names, as sync or async.
 */
#include "services/setup.hpp"

#include "app/account.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/managed_state.hpp"
#include "services/account.hpp"
#include "services/account_profile/account_profile.hpp"
#include "services/conversation_export.hpp"
#include "services/credit_history/credit_history.hpp"
#include "services/gateway_commands.hpp"
#include "services/hosted_generation.hpp"
#include "services/sign_in.hpp"
#include "tellan/platform/browser.hpp"

namespace tellan::services {

// Nothing is built here: both entries are functions for startup to run later, the first once it
// has an AppState with the data folder.
void add_setup_steps(app::SetupSteps& steps) {
    steps.managed_state.push_back(
        {"ServiceState", [](app::ManagedState& state, const app::AppState& app) -> std::expected<void, std::string> {
             // Tokens live in the Secret Service only: without it, account calls fail with
             // CREDENTIAL_STORE rather than fall back to a file.
             auto services = std::make_shared<ServiceState>(
                 app.data_dir / std::string(kServicesFileName),
                 std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store()),
                 [](const std::string& url) { return platform::open_in_browser(url); });
             // The pointer is shared with the account source below, so both work on the same locks
             // and caches.
             state.manage<ServiceState>(services);
             // The lambda copies the shared pointer, which keeps the ServiceState alive for as
             // long as the account source exists.
             state.manage<app::AccountSource>(std::make_shared<app::AccountSource>(
                 app::AccountSource{[services]() { return current_user_id(*services); }}));
             return {};
         }});
    // Passed as a function, so the table is filled when startup calls it.
    steps.commands.push_back(add_service_commands);
}

// Names follow the order of the function's parameters after the command context. For auth_begin,
// "state" is the managed ServiceState and "restart" the optional flag. Reordering or adding a
// parameter needs the same change in its list here.
void add_service_commands(app::CommandTable& table) {
    table.add("auth_begin", app::sync_command(&auth_begin, {"state", "restart"}));
    table.add("auth_status", app::sync_command(&auth_status, {"state"}));
    table.add("auth_logout", app::sync_command(&auth_logout, {"state"}));
    table.add("account_profile", app::async_command(&account_profile, {"state", "accountId"}));
    table.add("agent_credit_history", app::async_command(&agent_credit_history, {"state", "query"}));
    table.add("agent_credit_history_export",
              app::async_command(&agent_credit_history_export, {"state", "query", "path"}));
    table.add("agent_generate",
              app::async_command(&agent_generate, {"state", "app", "generationId", "conversationId", "messages"}));
    table.add("agent_generate_stream",
              app::async_command(&agent_generate_stream,
                                 {"state", "app", "generationId", "conversationId", "messages", "events"}));
    table.add("agent_generation_get", app::async_command(&agent_generation_get, {"state", "generationId"}));
    table.add("agent_usage", app::async_command(&agent_usage, {"state"}));
    table.add("agent_payment_snapshot", app::async_command(&agent_payment_snapshot, {"state"}));
    table.add("agent_payment_action", app::async_command(&agent_payment_action,
                                                         {"state", "action", "orderId", "productId", "requestKey"}));
    table.add("agent_messages_list", app::async_command(&agent_messages_list, {"state"}));
    table.add("agent_messages_read", app::async_command(&agent_messages_read, {"state", "accountId", "messageIds"}));
    // Opening a link needs no account, so this command names no state.
    table.add("agent_message_open_link", app::sync_command(&agent_message_open_link, {"url"}));
    table.add("agent_events", app::async_command(&agent_events, {"state", "accountId", "events"}));
    table.add("conversation_export_save", app::async_command(&conversation_export_save, {"path", "content"}));
}

}  // namespace tellan::services

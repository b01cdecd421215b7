// A program state for the SQL connection commands: their table, a credential store in memory,
// a signed-in user, a DBHub runtime and a workspace bound to the test's own conversation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/account.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/workspace_settings.hpp"
#include "services/service_state.hpp"
#include "sql_connections/sql_commands.hpp"
#include "sql_connections/sql_operations.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::sql_connections::testing {

// Prepares an app state in which SQL connection commands can run, then passes them to the harness
// by name. The constructor registers the commands, installs the services, account and runtime they
// look up, and saves a full-access workspace setting for a fresh conversation id. A derived test
// supplies the user and the runtime, then uses call() and folder().
class SqlCommandsTest : public ::testing::Test {
protected:
    SqlCommandsTest(std::string user, SqlRuntimeSource runtime) : user_(std::move(user)) {
        add_sql_connection_commands(harness_.table());
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        // The account source holds its own copy of the user, so changing user_ later moves
        // folder() but not the signed-in account.
        harness_.state().emplace<app::AccountSource>(
            app::AccountSource{[user = user_]() -> Result<std::string> { return user; }});
        harness_.state().emplace<SqlRuntimeSource>(std::move(runtime));
        std::filesystem::create_directories(workspace_);
        EXPECT_TRUE(app::save_workspace_settings(harness_.app(), harness_.state(), conversation_, workspace_.string(),
                                                 WorkspacePermission::fullAccess));
    }
    // The error_code overloads keep a failed cleanup from throwing out of a destructor, which
    // would end the test process.
    ~SqlCommandsTest() override {
        std::error_code ec;
        std::filesystem::remove_all(harness_.app().data_dir / "sql-inputs", ec);
        std::filesystem::remove_all(workspace_, ec);
    }

    // Checks success or refusal as the caller expects, and returns a null JSON value when the
    // reply does not parse.
    json::Value call(std::string_view command, const std::string& args, bool expect_ok = true) {
        auto reply = harness_.call_json(command, args);
        EXPECT_EQ(reply.ok, expect_ok) << command << ": " << reply.json;
        return json::parse(reply.json).value_or(json::Value());
    }
    std::filesystem::path folder() { return sql_inputs_dir(harness_.app().data_dir, user_).value(); }

    std::string user_;
    // Each test binds its own conversation to its own workspace.
    std::string conversation_ = "conversation-" + random_uuid_v4();
    app::testing::AppHarness harness_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    std::filesystem::path workspace_ = std::filesystem::temp_directory_path() / ("tellan-sql-ws-" + random_uuid_v4());
};

}  // namespace tellan::sql_connections::testing

// The integration database of the tests: roles, a database with tables and a
// tool provider over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.hpp"
#include "database/client.hpp"
#include "pg_server.hpp"
#include "tools/registry.hpp"

namespace movrel::testing {

inline constexpr const char* kWriterPassword = "writer-secret-pw";

// Databases "ro" (read-only) and "rw" (writes allowed), both reached as the
// role "writer", which may write: only the server keeps "ro" read-only.
class PgFixture : public ::testing::Test {
protected:
    static PgServer& Server();
    static config::NamedDatabaseConfig Entry(const std::string& name, const std::string& database, bool writes);
    static std::string Url(const std::string& database);

    void SetUp() override;
    // Calls a tool on the session's current database and returns its text.
    mcp::ToolResponse Call(const std::string& tool, const tellan::json::Value& args);
    std::string Text(const std::string& tool, const tellan::json::Value& args) {
        return Call(tool, args).content.at(0).text;
    }
    std::string Scalar(const std::string& database, const std::string& sql);
    void Use(const std::string& name) { ASSERT_TRUE(manager->SetCurrentDatabase("default", name)); }

    config::Config cfg;
    std::unique_ptr<database::ClientManager> manager;
    std::unique_ptr<tools::ContextAwareProvider> provider;
};

}  // namespace movrel::testing

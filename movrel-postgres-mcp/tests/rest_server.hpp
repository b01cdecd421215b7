// A folder with a configuration for the server program in plain HTTP mode with
// authentication and a database it never reaches: enough for the REST routes
// beside MCP, driven through curl.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "pg_server.hpp"

namespace movrel::testing {

class RestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / fmt::format("pgmcp-rest-{}", ::getpid())).string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        port_ = FreeLoopbackPort();
        config_ = dir_ + "/config.yaml";
        std::ofstream(config_) << fmt::format(
            "http:\n  auth:\n    token_file: {0}/tokens.yaml\n    user_file: {0}/users.yaml\ndata_dir: {0}/data\n"
            "databases:\n  - {{name: main, host: 127.0.0.1, port: 1, database: none, user: nobody, sslmode: disable}}\n",
            dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Reply curl(const std::string& method, const std::string& path, const std::string& bearer = "",
               const std::string& body = "") {
        return Curl(fmt::format("{}/r{}", dir_, calls_++), method, fmt::format("http://127.0.0.1:{}{}", port_, path),
                    bearer, body);
    }

    // A new API token bound to no database.
    std::string add_token() {
        auto r = RunChild({PGMCP_SERVER_BINARY, "-config", config_, "-add-token", "-token-note", "ci"}, EnvWith({}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto at = r.out.find("Token: ");
        EXPECT_NE(at, std::string::npos) << r.out;
        return at == std::string::npos ? std::string() : r.out.substr(at + 7, 44);
    }

    // Started; ready once the routes are set up.
    std::unique_ptr<ServerProcess> start() {
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{PGMCP_SERVER_BINARY, "-http", "-addr", fmt::format("127.0.0.1:{}", port_),
                                     "-config", config_},
            dir_ + "/server.err");
        EXPECT_TRUE(server->WaitFor("Conversation history: ENABLED\n")) << server->Err();
        return server;
    }

    std::string dir_, config_;
    int port_ = 0;
    std::atomic<int> calls_{0};
};

}  // namespace movrel::testing

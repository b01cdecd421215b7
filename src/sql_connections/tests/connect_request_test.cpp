#include <gtest/gtest.h>

#include <filesystem>

#include "sql_connections/sql_operations.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::sql_connections {
namespace {

namespace fsys = std::filesystem;

// Connect requests: secrets only from a connection file inside the workspace.
TEST(SqlConnectRequests, SecretsComeOnlyFromAWorkspaceFile) {
    fsys::path workspace = fsys::temp_directory_path() / ("tellan-connect-ws-" + random_uuid_v4());
    fsys::path outside = workspace.string() + "-outside.json";
    fsys::create_directories(workspace / "conf");
    SqlEnv env;
    env.workspace_dir = [&](std::string_view) -> Result<fsys::path> { return workspace; };
    auto read = [&](std::string_view request) {
        return read_sql_connect_request(env, "conversation-1", json::parse(request).value());
    };

    auto cleared = read(R"({"kind":"mysql","database":"sales","password":"p","sslClientKey":"k","sslClientBundle":"b"})");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->password, "");
    EXPECT_FALSE(cleared->sslClientKey);
    EXPECT_FALSE(cleared->sslClientBundle);
    EXPECT_EQ(cleared->name, "sales");
    EXPECT_EQ(read(R"({"kind":"sqlite","relativePath":"a.db"})")->name, "a.db");
    EXPECT_EQ(read(R"({"kind":"sqlite"})")->name, "数据库");

    ASSERT_TRUE(fs::atomic_write(workspace / "conf" / "db.json", R"({"kind":"mysql","name":"f","password":"from-file"})"));
    EXPECT_EQ(read(R"({"credentialFile":"conf\\db.json","password":"ignored"})")->password, "from-file");

    ASSERT_TRUE(fs::atomic_write(outside, R"({"kind":"mysql","name":"x"})"));
    fsys::create_symlink(outside, workspace / "link.json");
    ASSERT_TRUE(fs::atomic_write(workspace / "big.json", std::string(1'048'577, ' ')));
    ASSERT_TRUE(fs::atomic_write(workspace / "bad.json", "{"));
    ASSERT_TRUE(fs::atomic_write(workspace / "array.json", "[]"));
    const std::pair<std::string, std::string> refused[] = {
        {R"({"credentialFile":"../x.json"})", "连接配置需要位于当前工作区"},
        {R"({"credentialFile":"/etc/passwd"})", "连接配置需要位于当前工作区"},
        {R"({"credentialFile":"./conf/db.json"})", "连接配置需要位于当前工作区"},
        {R"({"credentialFile":"missing.json"})", "连接配置不存在"},
        {R"({"credentialFile":"link.json"})", "连接配置超出工作区或过大"},
        {R"({"credentialFile":"big.json"})", "连接配置超出工作区或过大"},
        {R"({"credentialFile":"bad.json"})", "连接配置需要有效 JSON"},
        {R"({"credentialFile":"array.json"})", "连接参数需要 JSON 对象"},
        {R"({"name":"n"})", "请提供数据库类型及连接信息"},
    };
    for (const auto& [request, message] : refused) {
        auto r = read(request);
        ASSERT_FALSE(r) << request;
        EXPECT_EQ(r.error().message, message) << request;
    }
    fsys::remove_all(workspace);
    fsys::remove(outside);
}

}  // namespace
}  // namespace tellan::sql_connections

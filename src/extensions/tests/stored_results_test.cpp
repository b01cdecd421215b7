/*
 * Checks who may read or export a stored MCP call result, and what the answer is when the result
 * is unfinished, too large or cut short. The fixture's account and workspace lookups read its own
 * members, so a test changes the caller or the permission by assigning to them. Records go in
 * through keep; read and exported then call the functions under test on the same `state`. The last
 * test covers saving an embedded result, where a small one is handed back and cannot be read
 * later.
 */
#include <gtest/gtest.h>

#include "extensions/mcp_call_records.hpp"
#include "extensions/stored_results.hpp"
#include "extensions_fixture.hpp"

namespace tellan::extensions {
namespace {

class StoredResults : public ::testing::Test, protected testing::StoreFolder {
protected:
    void SetUp() override {
        // canonical needs an existing path, so `dir` is resolved first and the folder that is yet
        // to be created is appended.
        workspace = fs::canonical(dir) / "workspace";
        fs::create_directories(workspace);
        // The lambda captures `this` and reads `user` at call time, so a later assignment takes
        // effect on the next call. The settings lambda below treats `permission` the same way.
        env.account = [this]() -> Result<std::string> { return user; };
        env.connect.state = &state;
        env.workspace_settings = [this](const std::string&) -> Result<WorkspaceSettings> {
            return WorkspaceSettings{workspace.string(), permission, std::nullopt};
        };
    }
    // Returns void because ASSERT_TRUE leaves the function with a plain return.
    void keep(records::McpCallRecord record) {
        ASSERT_TRUE(mcp_credentials::extension_store_transaction(state, [&](ExtensionStore& s) -> Result<void> {
            s.mcpCalls.push_back(record);
            return {};
        }));
    }
    Result<json::Value> read(const std::string& id, std::uint64_t offset = 0) {
        return mcp_result_read(state, env.account, id, offset);
    }
    Result<json::Value> exported(const std::string& id, const std::string& conversation = "conv-1",
                                 std::optional<std::string> pointer = std::nullopt) {
        return mcp_result_export(env, id, conversation, pointer);
    }

    McpCallEnv env;
    fs::path workspace;
    std::string user = "alice";
    WorkspacePermission permission = WorkspacePermission::fullAccess;
    const json::Value small = json::object({{"content", json::array({json::object({{"text", "ok"}, {"type", "text"}})})}});
};

TEST_F(StoredResults, ReadingFollowsTheRecordsOwnerAndState) {
    // The last two values are the owner and the conversation; the one before them is the result,
    // with nullopt for a call that has none yet.
    keep({"mine", "f", small, std::string("alice"), std::string("conv-1")});
    keep({"theirs", "f", small, std::string("bob"), std::nullopt});
    keep({"anyone", "f", small, std::nullopt, std::nullopt});
    keep({"inflight", "f", std::nullopt, std::string("alice"), std::nullopt});
    // An error object in the result's place: 9000000 bytes is above the limit of 8388608, which is
    // 8 MiB.
    keep({"marker", "f", json::object({{"bytes", 9000000}, {"error", "MCP_RESULT_TOO_LARGE"}, {"limitBytes", 8388608}}),
          std::string("alice"), std::string("conv-1")});
    keep({"legacy", "f", json::object({{"truncated", true}}), std::string("alice"), std::string("conv-1")});

    EXPECT_EQ(read("mine").value(), small);
    EXPECT_EQ(read("anyone").value(), small);
    EXPECT_EQ(read("never").error(), CommandError("MCP_RESULT_NOT_FOUND", "未找到此 MCP 调用结果"));
    // The code is the same as for an unknown id; just the message differs.
    EXPECT_EQ(read("theirs").error(), CommandError("MCP_RESULT_NOT_FOUND", "未找到当前账号的 MCP 调用结果"));
    EXPECT_EQ(read("inflight").error(), CommandError("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确"));
    // Reading a marker or a legacy record succeeds and carries the error inside the value, whereas
    // export refuses both.
    EXPECT_EQ(read("marker").value()["error"], json::Value("MCP_RESULT_TOO_LARGE"));
    EXPECT_EQ(read("legacy").value()["error"], json::Value("MCP_LEGACY_RESULT_TRUNCATED"));
    // `small` serialises to about forty characters, so offset 1000 lies far past its end.
    EXPECT_EQ(read("mine", 1000).error().code, "INVALID_MCP_RESULT_OFFSET");
    EXPECT_EQ(mcp_result_read(state, signed_out(), "mine", 0).error().code, "AUTH_REQUIRED");
}

TEST_F(StoredResults, ExportNeedsTheOwnerTheConversationAndACompleteResult) {
    keep({"mine", "f", small, std::string("alice"), std::string("conv-1")});
    keep({"anyone", "f", small, std::nullopt, std::nullopt});
    // This record and the next have no conversation and differ just in their ids. The codex: form
    // naming conv-1 can be exported, the bare form cannot.
    keep({"codex:conv-1:call-1", "f", small, std::string("alice"), std::nullopt});
    keep({"conv-1:call-2", "f", small, std::string("alice"), std::nullopt});
    keep({"inflight", "f", std::nullopt, std::string("alice"), std::string("conv-1")});
    keep({"marker", "f", json::object({{"error", "MCP_RESULT_TOO_LARGE"}}), std::string("alice"), std::string("conv-1")});
    keep({"legacy", "f", json::object({{"truncated", true}}), std::string("alice"), std::string("conv-1")});

    auto whole = exported("mine");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE((*whole)["relativePath"].as_string().starts_with("tellan-local-data/"));
    EXPECT_TRUE(fs::exists(workspace / (*whole)["relativePath"].as_string()));
    // The pointer selects the "ok" text inside `small` and is echoed in the answer.
    EXPECT_EQ(exported("mine", "conv-1", "/content/0/text").value()["jsonPointer"], json::Value("/content/0/text"));
    EXPECT_TRUE(exported("codex:conv-1:call-1"));

    const CommandError account("MCP_RESULT_NOT_FOUND", "未找到当前账号的 MCP 调用结果");
    const CommandError conversation("MCP_RESULT_NOT_FOUND", "未找到当前会话的 MCP 调用结果");
    const CommandError incomplete("MCP_RESULT_INCOMPLETE", "未保存完整数据，不能导出或声称已核验");
    // A record without an owner can be read but not exported. It gets the same error as an unknown
    // id.
    EXPECT_EQ(exported("anyone").error(), account);
    EXPECT_EQ(exported("never").error(), account);
    EXPECT_EQ(exported("mine", "conv-2").error(), conversation);
    EXPECT_EQ(exported("conv-1:call-2").error(), conversation);
    EXPECT_EQ(exported("inflight").error(), CommandError("MCP_RESULT_UNKNOWN", "此 MCP 调用结果尚不明确"));
    EXPECT_EQ(exported("marker").error(), incomplete);
    EXPECT_EQ(exported("legacy").error(), incomplete);
    permission = WorkspacePermission::confirmEach;
    EXPECT_EQ(exported("mine").error().code, "MCP_APPROVAL_REQUIRED");
    // confirmEach is still set, yet the account error is expected, so ownership has to be checked
    // before approval.
    user = "bob";
    EXPECT_EQ(exported("mine").error(), account);
}

TEST_F(StoredResults, AnEmbeddedSmallResultComesBackAndIsNotKept) {
    auto answer = mcp_embedded_result_save(state, env.account, "builtin-cesium-mcp", "fly_to", json::object({}), small,
                                           "m-1", "conv-1");
    EXPECT_EQ(answer.value(), small);
    EXPECT_EQ(read("m-1").error(), CommandError("MCP_RESULT_NOT_FOUND", "未找到此 MCP 调用结果"));
    // Being signed out is refused even when the result is small enough to be handed straight back.
    EXPECT_EQ(mcp_embedded_result_save(state, signed_out(), "builtin-cesium-mcp", "fly_to", json::object({}), small,
                                       "m-1", "conv-1")
                  .error()
                  .code,
              "AUTH_REQUIRED");
}

}  // namespace
}  // namespace tellan::extensions

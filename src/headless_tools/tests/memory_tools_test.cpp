// The agent memory tools through the executor, on the account's memory store.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"

namespace tellan::headless_tools {
namespace memory_tools_test {

using testing::shown;

// Adds nothing to the base fixture; it gives these tests their own suite name.
class MemoryTools : public testing::HeadlessTest {};

TEST_F(MemoryTools, AnEntryIsSavedListedChangedAtItsRevisionAndRemoved) {
    auto saved = run_json("agent_memory_save", R"({"scope":"workspace","title":"Units","content":"Metres, always.","enabled":true})");
    ASSERT_TRUE(saved) << shown(saved);
    const std::string id = (*saved)["id"].as_string();
    EXPECT_EQ((*saved)["scope"].as_string(), "workspace");
    EXPECT_EQ((*saved)["revision"].as_u64(), 1u);

    // The query is in lower case and the title is "Units", so the match comes from the content
    // "Metres, always." without regard to case.
    auto listed = run_json("agent_memory_list", R"({"query":"metres"})");
    ASSERT_TRUE(listed) << shown(listed);
    ASSERT_EQ((*listed)["entries"].as_array().size(), 1u);
    EXPECT_EQ((*listed)["entries"].as_array()[0]["id"].as_string(), id);
    EXPECT_EQ((*run_json("agent_memory_list", R"({"query":"feet"})"))["total"].as_u64(), 0u);

    // The same text is sent twice. The first save matches revision 1 and raises it to 2; the
    // second still expects 1 and is a conflict, as is the removal after it.
    const std::string change = R"({"id":")" + id + R"(","expectedRevision":1,"scope":"workspace","title":"Units","content":"Feet.","enabled":true})";
    auto changed = run_json("agent_memory_save", change);
    ASSERT_TRUE(changed) << shown(changed);
    EXPECT_EQ((*changed)["revision"].as_u64(), 2u);
    EXPECT_EQ(run_json("agent_memory_save", change).error().code, "MEMORY_CONFLICT");
    EXPECT_EQ(run_json("agent_memory_remove", R"({"id":")" + id + R"(","expectedRevision":1})").error().code,
              "MEMORY_CONFLICT");

    // Another account does not reach alice's entry.
    sign_in("bob");
    EXPECT_EQ((*run_json("agent_memory_list", "{}"))["total"].as_u64(), 0u);
    sign_in("alice");
    // Revision 2 still fits, which shows that the two refused calls and the other account's
    // listing left the entry as it was.
    auto removed = run_json("agent_memory_remove", R"({"id":")" + id + R"(","expectedRevision":2})");
    ASSERT_TRUE(removed) << shown(removed);
    EXPECT_EQ(shown(removed), R"({"id":")" + id + R"(","removed":true})");
    EXPECT_EQ((*run_json("agent_memory_list", "{}"))["total"].as_u64(), 0u);
}

TEST_F(MemoryTools, ArgumentsThatCannotBeReadAreRefused) {
    // The first case lacks enabled and the second has an unknown field; both get the general
    // message. A title of blanks counts as empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"scope":"workspace","title":"t","content":"c"})", "MEMORY_INVALID 记忆参数无效"},
        {R"({"scope":"workspace","title":"t","content":"c","enabled":true,"extra":1})", "MEMORY_INVALID 记忆参数无效"},
        {R"({"scope":"team","title":"t","content":"c","enabled":true})", "MEMORY_INVALID 请选择账号或工作区范围"},
        {R"({"scope":"account","title":"  ","content":"c","enabled":true})",
         "MEMORY_INVALID 标题限 120 字，内容限 4000 字，均不能为空"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(shown(run_json("agent_memory_save", args)), expected) << args;
    EXPECT_EQ(shown(run_json("agent_memory_list", R"({"offset":-1})")), "TOOL_INPUT_INVALID 参数 offset 无效");
    // Without expectedRevision a removal is refused as bad input, before any question of a
    // conflict.
    EXPECT_EQ(run_json("agent_memory_remove", R"({"id":"x"})").error().code, "TOOL_INPUT_INVALID");
}

}  // namespace memory_tools_test
}  // namespace tellan::headless_tools

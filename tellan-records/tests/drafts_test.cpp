// The three drafts the agent and the web view send, and the stored memory entry.
#include <gtest/gtest.h>

#include "tellan/records/drafts.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;

// Checks how JSON becomes the three draft types and how a stored memory entry goes out and comes
// back. Good input is read through from_value_text and compared member by member, while bad input
// runs through tables pairing a JSON text with the message the reader must give. The readers check
// shape, type and integer width; whether a value makes sense is left to later steps, so empty
// names and a zero timeout read without error. The tests share no state and can run in any order.
TEST(Drafts, AgentTaskDraftDefaultsAndRefusals) {
    auto minimal = from_value_text<AgentTaskDraft>(R"({"name":"survey","prompt":"count roads"})");
    EXPECT_TRUE(minimal.inputFiles.empty());
    EXPECT_TRUE(minimal.readOnly);
    EXPECT_EQ(json::to_text(minimal), R"({"name":"survey","prompt":"count roads","inputFiles":[],"readOnly":true})");
    // The array form fills members by position, so two elements set the name and the prompt, and
    // the two members after them take the same defaults as absent keys.
    EXPECT_EQ(from_value_text<AgentTaskDraft>(R"(["survey","count roads"])"), minimal);
    EXPECT_EQ(from_value_text<AgentTaskDraft>(R"({"name":"","prompt":"","inputFiles":[],"readOnly":false})").readOnly,
              false);

    // A member with a default may be left out but may not be null: inputFiles is optional as a
    // key, yet null is a type error. An unknown key is refused too, with the known names listed in
    // declared order.
    const ErrorCase cases[] = {
        {R"({"name":"a","prompt":"b","inputFiles":null})", "invalid type: null, expected a sequence"},
        {R"({"name":"a","prompt":"b","workspace":"x"})",
         "unknown field `workspace`, expected one of `name`, `prompt`, `inputFiles`, `readOnly`"},
        {R"({"prompt":"b"})", "missing field `name`"},
        {R"({"name":null,"prompt":"b"})", "invalid type: null, expected a string"},
        {R"({"name":"a","prompt":"b","inputFiles":["x",1]})", "invalid type: integer `1`, expected a string"},
        {R"("survey")", "invalid type: string \"survey\", expected struct Draft"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_error<AgentTaskDraft>(c.text), c.error) << c.text;
        // Reading from stored text may add something after the message, so the comparison covers
        // just the length of the expected text, whereas the value reader above must match it in
        // full.
        EXPECT_EQ(text_error<AgentTaskDraft>(c.text).substr(0, c.error.size()), c.error) << c.text;
    }
}

TEST(Drafts, BackgroundCommandIsAnArgumentList) {
    auto listed = from_value_text<BackgroundCommandDraft>(
        R"({"title":"build","command":["make","-j2"],"relativeCwd":null,"timeoutMs":0})");
    EXPECT_EQ(listed.command, (std::vector<std::string>{"make", "-j2"}));
    EXPECT_EQ(listed.relativeCwd, std::nullopt);
    EXPECT_EQ(listed.timeoutMs, 0u);  // the prepare step refuses it, not the reader
    // An absent optional is left out when written, so the null relativeCwd disappears, while
    // timeoutMs stays because zero is a value and not an absence.
    EXPECT_EQ(json::to_text(listed), R"({"title":"build","command":["make","-j2"],"timeoutMs":0})");
    EXPECT_EQ(from_value_text<BackgroundCommandDraft>(R"({"title":"t","command":["make"],"timeoutMs":null})").timeoutMs,
              std::nullopt);

    // A command given as one string is refused, not split at spaces. The timeout bounds are those
    // of an unsigned 32-bit integer: 4294967296 is 2^32, one more than the largest value that
    // fits.
    const ErrorCase cases[] = {
        {R"({"title":"build","command":"make -j2"})", "invalid type: string \"make -j2\", expected a sequence"},
        {R"({"title":"build","command":["make"],"timeoutMs":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"title":"build","command":["make"],"timeoutMs":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"title":"build"})", "missing field `command`"},
        {R"({"title":"build","command":["make"],"shell":true})",
         "unknown field `shell`, expected one of `title`, `command`, `relativeCwd`, `timeoutMs`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<BackgroundCommandDraft>(c.text), c.error) << c.text;
}

TEST(Drafts, MemoryDraftNeedsScopeTitleContentAndEnabled) {
    auto change = from_value_text<MemoryDraft>(
        R"({"id":"m1","expectedRevision":3,"scope":"team","title":"t","content":"c","enabled":false})");
    EXPECT_EQ(change.id, "m1");
    EXPECT_EQ(change.expectedRevision, 3u);
    EXPECT_EQ(change.scope, "team");  // any text: the save refuses it
    auto created = from_value_text<MemoryDraft>(
        R"({"id":null,"expectedRevision":null,"scope":"account","title":"t","content":"c","enabled":true})");
    EXPECT_EQ(created.id, std::nullopt);
    EXPECT_EQ(created.expectedRevision, std::nullopt);

    // With several members missing, the first in declared order is named: {"id":"m1"} lacks four
    // required ones and reports scope. A revision of 1.0 is refused although it is a whole number,
    // because the reader goes by the JSON number's form.
    const ErrorCase cases[] = {
        {R"({"scope":"account","title":"t","content":"c"})", "missing field `enabled`"},
        {R"({"id":"m1"})", "missing field `scope`"},
        {R"({"scope":"account","title":"t","content":"c","enabled":true,"expectedRevision":1.0})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"scope":"account","title":"t","content":"c","enabled":true,"expectedRevision":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"scope":"account","title":"t","content":"c","enabled":true,"pinned":true})",
         "unknown field `pinned`, expected one of `id`, `expectedRevision`, `scope`, `title`, `content`, `enabled`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<MemoryDraft>(c.text), c.error) << c.text;
}

TEST(Drafts, MemoryEntryWritesEightMembersWithEscapes) {
    const MemoryEntry entry{"m1", "workspace", "Quote", "say \"hi\"\nthen go", true, 7, "2026-01-01T00:00:00Z",
                            "2026-01-02T00:00:00Z"};
    const std::string text = json::to_text(entry);
    EXPECT_EQ(text,
              R"({"id":"m1","scope":"workspace","title":"Quote","content":"say \"hi\"\nthen go","enabled":true,)"
              R"("revision":7,"createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"})");
    EXPECT_EQ(json::from_text<MemoryEntry>(text).value(), entry);
    // Writing the entry directly keeps declared order, but going through a json::Value sorts the
    // keys, so content comes first and id fifth. Code comparing texts has to know which route
    // produced them.
    EXPECT_EQ(json::to_text(json::to_value(entry)),
              R"({"content":"say \"hi\"\nthen go","createdAt":"2026-01-01T00:00:00Z","enabled":true,"id":"m1",)"
              R"("revision":7,"scope":"workspace","title":"Quote","updatedAt":"2026-01-02T00:00:00Z"})");
}

}  // namespace
}  // namespace tellan::records

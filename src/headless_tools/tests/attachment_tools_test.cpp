// attachment_list and attachment_read for the run's conversation: sent documents and images,
// windows of text, argument checks before anything is read.
#include <gtest/gtest.h>

#include "attachment_inputs/attachment_store.hpp"
#include "headless_fixture.hpp"
#include "image_inputs/image_store.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::headless_tools {
namespace {

using testing::shown;

// Works in a conversation of its own, `chat`, and leaves the fixture's `conversation_` without
// attachments, so that it can stand for a foreign conversation at the end. The permission is
// therefore set for `chat` explicitly.
class AttachmentTools : public testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        set_permission(WorkspacePermission::fullAccess, chat);
    }
    const std::string chat = random_uuid_v4();
};

TEST_F(AttachmentTools, ListAndReadWhatWasSent) {
    const auto& data = harness_.app().data_dir;
    // Answers the same account that is passed next to it, so the save sees one unchanged user
    // throughout.
    auto always = []() -> Result<std::string> { return std::string("alice"); };
    auto transcript = attachment_inputs::save_audio_attachment(data, always, "alice", chat, "memo.wav", "RIFF", "北站水位三米", 2);
    ASSERT_TRUE(transcript) << transcript.error();
    // Four by four pixels with four channels need 4 * 4 * 4 = 64 bytes, which is the length of the
    // vector.
    const std::string png = core::encode_png(core::RgbaImage{4, 4, std::vector<std::uint8_t>(64, 90)}).value();
    auto image = image_inputs::add_image_attachment(data, "alice", chat, "map.png", base64::encode(png));
    ASSERT_TRUE(image) << image.error();
    // Both attachments are already saved at this point, but neither has been sent, so the agent's
    // list must still be empty.
    EXPECT_EQ(shown(run_json("attachment_list", "{}", chat)),
              R"({"documents":[],"imageReadTool":"attachment_read","images":[]})");

    ASSERT_TRUE(attachment_inputs::publish_turn_documents(data, "alice", chat, {transcript->id}));
    ASSERT_TRUE(image_inputs::mark_images_sent(data, "alice", chat, {image->id}));
    auto listed = run_json("attachment_list", "{}", chat);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["documents"].as_array().size(), 1u);
    EXPECT_EQ((*listed)["images"].as_array().size(), 1u);

    // A null `offset` reads from the start, like a missing one. `limit` counts characters and not
    // bytes: two characters give 北站, which is six bytes in UTF-8, and the next window starts at 2.
    auto window = run_json("attachment_read", R"({"id":")" + transcript->id + R"(","offset":null,"limit":2})", chat);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ((*window)["text"].as_string(), "北站");
    EXPECT_EQ((*window)["nextOffset"].as_u64(), 2u);
    EXPECT_TRUE((*window)["untrustedContent"].as_bool());
    // The limit of 50000 is above the 24000 allowed for text, but an image is not cut into
    // windows: it comes back whole as a data URL with the exact bytes that were added.
    auto picture = run_json("attachment_read", R"({"id":")" + image->id + R"(","limit":50000})", chat);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ((*picture)["imageContent"].as_string(), "data:image/png;base64," + base64::encode(png));

    // Two layers refuse here: a negative `offset` or a missing `id` fails the tool's argument
    // check, while a `limit` of 0 is a valid number and is turned down by the attachment code with
    // its own error.
    EXPECT_EQ(shown(run_json("attachment_read", R"({"id":")" + transcript->id + R"(","offset":-1})", chat)),
              "TOOL_INPUT_INVALID 参数 offset 无效");
    EXPECT_EQ(shown(run_json("attachment_read", R"({"offset":1})", chat)), "TOOL_INPUT_INVALID 参数 id 无效");
    EXPECT_EQ(shown(run_json("attachment_read", R"({"id":")" + transcript->id + R"(","limit":0})", chat)),
              "ATTACHMENT_INPUT 单次读取长度须为 1 至 24000 个字符");
    // Another conversation of the same account sees none of it.
    EXPECT_EQ(shown(run_json("attachment_read", R"({"id":")" + transcript->id + R"("})", conversation_)),
              "ATTACHMENT_INPUT 附件对话标识无效");
}

}  // namespace
}  // namespace tellan::headless_tools

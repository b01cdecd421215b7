// The attachment commands through the dispatcher: their rows, and a document, an image and a
// transcript attached, sent with a turn, listed, read back and copied into a branch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "attachment_inputs/attachment_commands.hpp"
#include "attachment_inputs/attachment_store.hpp"
#include "codex_runtime/turn_attachments.hpp"
#include "image_inputs/image_store.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/core/rgba_image.hpp"
#include "tellan/core/tile_image.hpp"

namespace tellan::attachment_inputs {
namespace {

// Checks the attachment commands at the level where a client meets them: first the command table
// against the shared vocabulary, then one conversation carried from upload to branch. The
// fixture's constructor runs the setup steps and registers the commands, so a test can call them
// by name with JSON arguments. The long test depends on its order: a document and an image are
// added, published through the state the setup left behind, and then listed, read, refused for
// discarding and copied. Clearing the shared user at the end turns the same calls into sign-in
// errors.
constexpr const char* kCommands[] = {"document_attachments_list", "document_attachment_discard", "document_attachment_add",
                                     "document_attachment_read", "conversation_attachments_list", "audio_attachment_draft",
                                     "audio_attachment_edit", "image_attachment_add", "image_attachment_preview"};

// Wires the app as the real setup does, but with a user the test can change and with the
// interpreter and document runtime of the test build.
class AttachmentCommands : public ::testing::Test {
protected:
    AttachmentCommands() {
        // The account source captures the fixture and reads the user at each call, so a test
        // changes the signed-in account by assigning the field. An empty user counts as signed
        // out.
        h.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            std::lock_guard lock(user_lock);
            if (user.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user;
        }});
        app::SetupSteps steps;
        add_setup_steps(steps);
        // Managed state is set up before the commands are registered. The document runtime is
        // replaced last, once the attachment state exists, so that adding a document runs the test
        // build's extractor.
        for (const auto& step : steps.managed_state) EXPECT_TRUE(step.run(h.state(), h.app()));
        for (const auto& add : steps.commands) add(h.table());
        h.state().get<AttachmentRuntime>().document =
            DocumentRuntime{{std::filesystem::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3"}, {TELLAN_DOCUMENT_RUNTIME_DIR}};
    }
    // A refused command marks the test as failed but does not stop it. A reply that does not parse
    // becomes a default JSON value, and the checks that follow then report the mismatch.
    json::Value ok(std::string_view command, const std::string& args) {
        auto reply = h.call_json(command, args);
        EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
        return json::parse(reply.json).value_or(json::Value());
    }

    app::testing::AppHarness h;
    std::mutex user_lock;
    std::string user = "user-" + random_uuid_v4();
    const std::string conversation = random_uuid_v4();
};

TEST_F(AttachmentCommands, CommandsFollowTheirRows) {
    for (std::string name : kCommands) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr) << name;
        // The command must exist before its kind and parameters are read through the pointer,
        // hence the assertion here. The parameters are compared only when the vocabulary row
        // yields a parameter list.
        ASSERT_NE(h.table().find(name), nullptr) << name;
        EXPECT_EQ(h.table().find(name)->kind, row->kind) << name;
        if (auto params = app::vocabulary_params(*row))
            EXPECT_TRUE(app::testing::MatchesRow(h.table().find(name)->params, *params)) << name;
    }
}

TEST_F(AttachmentCommands, AttachSendListReadAndBranch) {
    const auto doc = ok("document_attachment_add",
                        fmt::format(R"({{"conversationId":"{}","name":"notes.md","base64":"{}","password":null}})",
                                    conversation, base64::encode("# Levels\nNorth gauge 3.2 m\n")));
    const std::string doc_id = doc["id"].as_string();
    EXPECT_EQ(doc["kind"].as_string(), "text");

    // The image is 20 by 10 pixels of four bytes, so the buffer holds 800 bytes.
    core::RgbaImage pixels{20, 10, std::vector<std::uint8_t>(20 * 10 * 4, 200)};
    const std::string png = core::encode_png(pixels).value();
    auto image_reply = h.call_json("image_attachment_add", fmt::format(R"({{"conversationId":"{}","name":"map.png","base64":"{}"}})",
                                                                       conversation, base64::encode(png)));
    ASSERT_TRUE(image_reply.ok) << image_reply.json;
    EXPECT_TRUE(image_reply.json.starts_with(R"({"id":")")) << image_reply.json;  // the record's written order
    const std::string image_id = json::parse(image_reply.json).value()["id"].as_string();
    EXPECT_TRUE(ok("image_attachment_preview", fmt::format(R"({{"conversationId":"{}","id":"{}"}})", conversation, image_id))
                    .as_string()
                    .starts_with("data:image/png;base64,"));

    // Nothing is listed until a turn sends it.
    const std::string list_args = fmt::format(R"({{"conversationId":"{}"}})", conversation);
    EXPECT_TRUE(app::testing::Resolved(h.call_json("conversation_attachments_list", list_args),
                                       R"({"documents":[],"imageReadTool":"attachment_read","images":[]})"));
    const auto& turn = h.state().get<codex_runtime::TurnAttachments>();
    // Documents and images are published by separate calls, and both must run before the next
    // listing can show one of each.
    ASSERT_TRUE(turn.publish_documents(user, conversation, {doc_id}));
    ASSERT_TRUE(image_inputs::mark_images_sent(h.app().data_dir, user, conversation, {image_id}));
    auto listed = ok("conversation_attachments_list", list_args);
    EXPECT_EQ(listed["documents"].as_array().size(), 1u);
    EXPECT_EQ(listed["images"].as_array().size(), 1u);

    // A limit of 6 ends the window inside the word "Levels": "#", the space and "Leve" make six
    // characters, and the next read would start at offset 6.
    auto read = ok("document_attachment_read", fmt::format(R"({{"conversationId":"{}","id":"{}","limit":6}})", conversation, doc_id));
    EXPECT_EQ(read["text"].as_string(), "# Leve");
    EXPECT_EQ(read["nextOffset"].as_u64(), 6u);
    EXPECT_TRUE(read["untrustedContent"].as_bool());
    // The same read command takes an image id and answers with the whole image as a data URL. The
    // limit of 50000 is accepted here, although a document window stops at 24000.
    auto image = ok("document_attachment_read",
                    fmt::format(R"({{"conversationId":"{}","id":"{}","limit":50000}})", conversation, image_id));
    EXPECT_EQ(image["imageContent"].as_string(), "data:image/png;base64," + base64::encode(png));

    auto discard = h.call_json("document_attachment_discard", fmt::format(R"({{"conversationId":"{}","id":"{}"}})", conversation, doc_id));
    EXPECT_TRUE(app::testing::Rejected(discard, "ATTACHMENT_ALREADY_SENT", "此附件已发送，不能删除原文件"));

    const std::string branch = random_uuid_v4();
    // The document copy is recognized by its new conversation id, while the image copy gets an id
    // of its own. Both sources were sent, so the branch lists them without another publication.
    auto copies = turn.fork(user, conversation, branch, {image_id}, {doc_id});
    ASSERT_TRUE(copies) << copies.error();
    EXPECT_EQ((*copies)["documents"].as_array().at(0)["conversationId"].as_string(), branch);
    EXPECT_NE((*copies)["images"].as_array().at(0)["id"].as_string(), image_id);
    auto branch_list = ok("conversation_attachments_list", fmt::format(R"({{"conversationId":"{}"}})", branch));
    EXPECT_EQ(branch_list["documents"].as_array().size(), 1u);
    EXPECT_EQ(branch_list["images"].as_array().size(), 1u);

    {
        // The lock must be released before the next command, because the account source takes the
        // same non-recursive mutex.
        std::lock_guard lock(user_lock);
        user.clear();
    }
    for (std::string name : {"conversation_attachments_list", "document_attachments_list"})
        EXPECT_TRUE(app::testing::Rejected(h.call_json(name, list_args), "AUTH_REQUIRED", "请先登录 Tellan")) << name;
}

}  // namespace
}  // namespace tellan::attachment_inputs

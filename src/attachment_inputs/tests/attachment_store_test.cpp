// The attachment store: record loading, listings that survive damaged records, publication
// all or none, discarding, branch copies, reading windows and transcript drafts.
#include <gtest/gtest.h>

#include <fstream>

#include "attachment_inputs/attachment_commands.hpp"
#include "attachment_inputs/attachment_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::attachment_inputs {
namespace {

namespace stdfs = std::filesystem;

// Tests the attachment store directly on a temporary folder, without the command layer or the
// extractor. The helpers write attachments and records straight to disk, so a test can build
// states such as a damaged record or one lying under the wrong conversation, call a store function
// and then look at both its answer and the files left behind. Failures halfway through an
// operation are provoked by passing a replacement for the rename or the record writer. Each test
// has its own random root and conversation, and the destructor removes the root.
class StoreFolder : public ::testing::Test {
protected:
    StoreFolder() : data(stdfs::temp_directory_path() / ("tellan-attachments-" + random_uuid_v4())) {}
    ~StoreFolder() override {
        std::error_code ec;
        stdfs::remove_all(data, ec);
    }
    // The helpers write into this folder and iterate over it without creating it, so they depend
    // on the directory existing once the call returns.
    stdfs::path folder(const std::string& conv) { return chat_attachments_dir(data, user, conv).value(); }

    // A document attachment written straight into the store.
    DocumentAttachment document(const std::string& name, const std::string& text, bool published,
                                const std::string& conv = "") {
        const std::string c = conv.empty() ? conversation : conv;
        DocumentAttachment a;
        a.id = random_uuid_v4();
        a.conversationId = c;
        a.name = name;
        a.extension = "txt";
        a.kind = "text";
        a.bytes = text.size();
        // The original and the extracted text are the same bytes here, so both digests are taken
        // from one string. A test that wants a mismatch changes a file afterwards.
        a.sha256 = sha256_hex(text);
        a.textSha256 = sha256_hex(text);
        a.characters = text.size();
        a.units = 1;
        a.unitLabel = "files";
        // Each temporary stream closes at the end of its statement, so both files are complete on
        // disk before the record that describes them is written.
        std::ofstream(folder(c) / (a.id + ".attachment")) << text;
        std::ofstream(folder(c) / (a.id + ".text")) << text;
        EXPECT_TRUE(write_attachment_record(folder(c), {a, published}));
        return a;
    }
    // Parses the record file itself instead of going through load_attachment_record, so a test
    // sees what is on disk and not what loading makes of it.
    DocumentAttachmentRecord stored(const std::string& id) {
        return json::from_text<DocumentAttachmentRecord>(fs_read(folder(conversation) / (id + ".json"))).value();
    }
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string.
    static std::string fs_read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::vector<std::string> names_in(const stdfs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    stdfs::path data;
    std::string user = "user-1";
    std::string conversation = random_uuid_v4();
};

// Takes a result of whatever value type. The first assertion leaves this helper before error() is
// touched on a success, but the calling test goes on.
void ExpectError(const auto& result, std::string_view code, std::string_view message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
}

TEST_F(StoreFolder, LoadingChecksIdsSizeFormAndOwnership) {
    const auto a = document("a.txt", "alpha", true);
    ExpectError(chat_attachments_dir(data, user, "not-a-uuid"), "ATTACHMENT_INPUT", "附件对话标识无效");
    // A braced id is accepted as well, yet it leads to a different folder than the plain form, so
    // the two spellings do not share attachments.
    EXPECT_NE(folder(conversation), chat_attachments_dir(data, user, "{" + conversation + "}").value());
    // Text that is no id and a well-formed id without a record share the error code but differ in
    // their message. For another user the existing id is simply missing, because the folder
    // depends on the user.
    ExpectError(load_attachment_record(data, user, conversation, "x"), "ATTACHMENT_NOT_FOUND", "未找到此文档附件");
    ExpectError(load_attachment_record(data, user, conversation, random_uuid_v4()), "ATTACHMENT_NOT_FOUND", "文档附件已丢失");
    ExpectError(load_attachment_record(data, "user-2", conversation, a.id), "ATTACHMENT_NOT_FOUND", "文档附件已丢失");

    // Up to 65,536 bytes a record is read; one byte more is damaged unread.
    const stdfs::path record = folder(conversation) / (a.id + ".json");
    std::string text = fs_read(record);
    // Trailing spaces are valid JSON whitespace, so the padded record still parses and the two
    // checks differ by size alone.
    text.resize(kMaxRecordBytes, ' ');
    std::ofstream(record, std::ios::trunc) << text;
    EXPECT_TRUE(load_attachment_record(data, user, conversation, a.id));
    std::ofstream(record, std::ios::app) << " ";
    ExpectError(load_attachment_record(data, user, conversation, a.id), "ATTACHMENT_INVALID", "附件记录已损坏");

    // Three records that are valid JSON but have the wrong form: no published flag, no attachment,
    // and an array instead of an object. They get the same error as an oversized one.
    for (std::string broken : {R"({"attachment":{}})", R"({"published":true})", "[1,2]"}) {
        std::ofstream(record, std::ios::trunc) << broken;
        ExpectError(load_attachment_record(data, user, conversation, a.id), "ATTACHMENT_INVALID", "附件记录已损坏");
    }
    // A record copied by hand into another conversation is not that conversation's.
    const std::string other = random_uuid_v4();
    const auto b = document("b.txt", "beta", true);
    // The folder matches the request but the conversation id inside the record does not, and it is
    // the record that decides.
    stdfs::copy_file(folder(conversation) / (b.id + ".json"), folder(other) / (b.id + ".json"));
    ExpectError(load_attachment_record(data, user, other, b.id), "ATTACHMENT_NOT_FOUND", "未找到当前对话的文档附件");
}

TEST_F(StoreFolder, LegacyAudioWarningsConvertOnLoadOnly) {
    auto a = document("talk.wav", "", false);
    a.kind = "audio";
    // Loading turns the first code into the transcriptEdited flag and drops the second, so of
    // three warnings one remains. The file keeps its three, since loading does not write the
    // record back.
    a.warnings = {"TRANSCRIPTION_EDITED", "MACHINE_TRANSCRIPTION", "AUDIO_NO_SPEECH"};
    ASSERT_TRUE(write_attachment_record(folder(conversation), {a, false}));
    const auto loaded = load_attachment_record(data, user, conversation, a.id).value().second.attachment;
    EXPECT_EQ(loaded.transcriptEdited, true);
    EXPECT_EQ(loaded.warnings, std::vector<std::string>{"AUDIO_NO_SPEECH"});
    EXPECT_EQ(stored(a.id).attachment.warnings.size(), 3u);

    // The conversion depends on the kind: the same three codes on a PDF record come back
    // unchanged.
    a.kind = "pdf";
    ASSERT_TRUE(write_attachment_record(folder(conversation), {a, false}));
    EXPECT_EQ(load_attachment_record(data, user, conversation, a.id).value().second.attachment.warnings.size(), 3u);
}

TEST_F(StoreFolder, ListingKeepsSentDocumentsAndLeavesOutDamagedOnes) {
    // A conversation without attachments lists as empty and is not an error.
    EXPECT_TRUE(list_document_attachments(data, user, conversation).value().empty());
    // The lowercase name is written first but expected second, so the order comes from the names
    // and not from creation: "R" (0x52) sorts before "r" (0x72).
    const auto lower = document("report.txt", "r", true);
    const auto upper = document("Report.txt", "R", true);
    document("draft.txt", "d", false);
    const auto damaged = document("damaged.txt", "x", true);
    // Four more files that must stay out of the list: a truncated record, a JSON file whose name
    // is no id, an unfinished pending file and, below, a record of another conversation.
    std::ofstream(folder(conversation) / (damaged.id + ".json"), std::ios::trunc) << "{";
    std::ofstream(folder(conversation) / "notes.json") << "{}";
    std::ofstream(folder(conversation) / (random_uuid_v4() + ".pending")) << "{";
    // A record of another conversation under this one's folder.
    const auto foreign = document("foreign.txt", "f", true, random_uuid_v4());
    stdfs::copy_file(folder(foreign.conversationId) / (foreign.id + ".json"), folder(conversation) / (foreign.id + ".json"));

    ::testing::internal::CaptureStderr();
    auto listed = list_document_attachments(data, user, conversation);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << listed.error();
    // Of the published records only the two intact ones of this conversation are left, and the
    // draft is absent too. The listing still succeeds, and standard error names the damaged, the
    // misnamed and the foreign record so that a skipped one can be traced.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], upper);
    EXPECT_EQ((*listed)[1], lower);
    EXPECT_NE(err.find(damaged.id), std::string::npos) << err;
    EXPECT_NE(err.find("notes.json"), std::string::npos) << err;
    EXPECT_NE(err.find(foreign.id), std::string::npos) << err;
}

TEST_F(StoreFolder, PublicationChecksLimitsAndPublishesAllOrNone) {
    const auto a = document("a.txt", "alpha", false);
    const auto b = document("b.txt", "beta", false);
    const auto sent = document("c.txt", "gamma", true);
    // Nine copies of one id exceed the limit of eight, so the ids are counted as passed,
    // duplicates included.
    ExpectError(publish_turn_documents(data, user, conversation, std::vector<std::string>(9, a.id)), "ATTACHMENT_LIMIT",
                "每轮最多附加 8 个文档");
    // The first id is valid and the second has no record. The whole call fails, and the valid one
    // must still be a draft.
    ExpectError(publish_turn_documents(data, user, conversation, {a.id, random_uuid_v4()}), "ATTACHMENT_NOT_FOUND",
                "文档附件已丢失");
    EXPECT_FALSE(stored(a.id).published);

    // 64 MiB together pass, one byte more does not.
    auto big = a;
    // With 4 bytes for "beta" and 5 for "gamma", the first record claims 67,108,855 bytes to reach
    // 67,108,864 exactly. The file itself holds 5 bytes, so the limit works on the recorded sizes,
    // and the document sent earlier counts too.
    big.bytes = kMaxTurnDocumentBytes - b.bytes - sent.bytes;
    ASSERT_TRUE(write_attachment_record(folder(conversation), {big, false}));
    auto bigger = big;
    bigger.bytes += 1;
    ASSERT_TRUE(write_attachment_record(folder(conversation), {bigger, false}));
    ExpectError(publish_turn_documents(data, user, conversation, {a.id, b.id, sent.id}), "ATTACHMENT_LIMIT",
                "本轮文档总大小不能超过 64 MB");
    // Puts the record back to the size that just fits, so that the failure below comes from the
    // rename and not from the limit.
    ASSERT_TRUE(write_attachment_record(folder(conversation), {big, false}));

    // The second record cannot take its place: the first is withdrawn again.
    int renames = 0;
    // Fails on the second call alone and passes the others to the real rename, so one record is
    // already in place when the error arrives.
    auto second_fails = [&](const stdfs::path& from, const stdfs::path& to) {
        if (++renames == 2) return std::make_error_code(std::errc::io_error);
        return rename_record(from, to);
    };
    ExpectError(publish_turn_documents(data, user, conversation, {a.id, b.id, sent.id}, second_fails),
                "ATTACHMENT_STORAGE", "无法保存附件记录");
    EXPECT_FALSE(stored(a.id).published);
    EXPECT_FALSE(stored(b.id).published);
    // A failed publication must not leave its pending files behind either.
    for (const auto& name : names_in(folder(conversation))) EXPECT_FALSE(name.ends_with(".pending")) << name;

    // The same call succeeds after the failure, which shows that the withdrawn records are still
    // usable. The document that was already sent may be among the ids.
    ASSERT_TRUE(publish_turn_documents(data, user, conversation, {a.id, b.id, sent.id}));
    EXPECT_TRUE(stored(a.id).published);
    EXPECT_TRUE(stored(b.id).published);
    EXPECT_EQ(list_document_attachments(data, user, conversation).value().size(), 3u);
}

TEST_F(StoreFolder, DiscardingRemovesDraftFilesOnly) {
    const auto sent = document("sent.txt", "s", true);
    ExpectError(discard_draft_attachment(data, user, conversation, sent.id), "ATTACHMENT_ALREADY_SENT",
                "此附件已发送，不能删除原文件");
    EXPECT_TRUE(stdfs::exists(folder(conversation) / (sent.id + ".text")));
    const auto draft = document("draft.txt", "d", false);
    // The draft's text file is already gone, and discarding must cope with that and still remove
    // the rest.
    stdfs::remove(folder(conversation) / (draft.id + ".text"));
    ASSERT_TRUE(discard_draft_attachment(data, user, conversation, draft.id));
    // The files of an attachment share its id as their name prefix, so looking for the prefix
    // catches the original, the text and the record alike.
    for (const auto& name : names_in(folder(conversation))) EXPECT_FALSE(name.starts_with(draft.id)) << name;
}

TEST_F(StoreFolder, ForkCopiesOnceAndRollsBackWhenATargetExists) {
    const auto a = document("a.txt", "alpha", true);
    const auto b = document("b.txt", "beta", false);
    // The second attachment is a draft with a transcript file, so the fork has an optional file to
    // carry over besides the original, the text and the record.
    std::ofstream(folder(conversation) / (b.id + ".transcript")) << "beta";
    const auto c = document("c.txt", "gamma", true);
    // The fork limit also counts the ids as passed: 201 copies of one id are refused, although
    // they would give a single copy.
    ExpectError(fork_conversation_attachments(data, user, conversation, random_uuid_v4(),
                                              std::vector<std::string>(201, a.id)),
                "ATTACHMENT_LIMIT", "分支附件数量超过当前容量");

    const std::string branch = random_uuid_v4();
    // The repeated id is copied once, so three ids give two copies, in the order of their first
    // appearance.
    auto copies = fork_conversation_attachments(data, user, conversation, branch, {a.id, b.id, a.id});
    ASSERT_TRUE(copies) << copies.error();
    ASSERT_EQ(copies->size(), 2u);
    EXPECT_EQ((*copies)[1].conversationId, branch);
    EXPECT_TRUE(stdfs::exists(folder(branch) / (b.id + ".transcript")));
    // Copies keep their published state: the branch lists the sent document, while the copied
    // draft stays out.
    EXPECT_EQ(list_document_attachments(data, user, branch).value(), std::vector<DocumentAttachment>{(*copies)[0]});

    // The third id already lives in the target: the first two copies go again.
    const std::string second = random_uuid_v4();
    // Only the record of the third attachment is planted in the target. The fork must undo its own
    // two copies and leave this earlier file where it was.
    stdfs::copy_file(folder(conversation) / (c.id + ".json"), folder(second) / (c.id + ".json"));
    ExpectError(fork_conversation_attachments(data, user, conversation, second, {a.id, b.id, c.id}), "ATTACHMENT_STORAGE",
                "分支附件已存在");
    EXPECT_EQ(names_in(folder(second)), std::vector<std::string>{c.id + ".json"});
}

TEST_F(StoreFolder, WindowsCountCharactersOfTheCheckedText) {
    std::string text;
    // Even positions hold "a" with one byte and odd ones "水" with three, so 30,000 characters take
    // 60,000 bytes and an offset counted in bytes would give different text.
    for (int i = 0; i < 30000; ++i) text += (i % 2 ? "水" : "a");
    const auto doc = document("long.txt", text, true);
    // Without an offset and a limit the window starts at 0 and covers 12,000 characters.
    auto first = read_conversation_attachment(data, user, conversation, doc.id, std::nullopt, std::nullopt).value();
    EXPECT_EQ(first["nextOffset"].as_u64(), 12000u);
    EXPECT_FALSE(first["complete"].as_bool());
    EXPECT_TRUE(first["untrustedContent"].as_bool());
    EXPECT_EQ(first["text"].as_string(), text.substr(0, 24000));  // 6,000 one-byte and 6,000 three-byte characters
    // Only 6,000 characters remain after offset 24,000, so the window is cut short and has no next
    // offset. 12,000 one-byte and 12,000 three-byte characters put its start at byte 48,000.
    auto last = read_document_window(data, user, conversation, doc.id, 24000, 12000).value();
    EXPECT_TRUE(last["nextOffset"].is_null());
    EXPECT_TRUE(last["complete"].as_bool());
    EXPECT_EQ(last["text"].as_string(), text.substr(48000));
    // An offset equal to the length is valid and gives an empty window. One past it is an error.
    auto end = read_document_window(data, user, conversation, doc.id, 30000, 1).value();
    EXPECT_EQ(end["text"].as_string(), "");
    ExpectError(read_document_window(data, user, conversation, doc.id, 30001, 1), "ATTACHMENT_INPUT", "读取位置超出附件内容");
    EXPECT_EQ(read_document_window(data, user, conversation, doc.id, 1, 1).value()["text"].as_string(), "水");
    // The two values lie just outside the permitted range of 1 to 24,000.
    for (std::uint64_t bad : {0ull, 24001ull})
        ExpectError(read_conversation_attachment(data, user, conversation, doc.id, std::nullopt, bad), "ATTACHMENT_INPUT",
                    "单次读取长度须为 1 至 24000 个字符");

    const auto empty = document("empty.txt", "", true);
    // A document without text reads as complete but not available, so a caller can tell it from a
    // window that merely reached the end.
    auto nothing = read_document_window(data, user, conversation, empty.id, 0, 10).value();
    EXPECT_FALSE(nothing["available"].as_bool());
    EXPECT_TRUE(nothing["complete"].as_bool());

    const auto draft = document("draft.txt", "d", false);
    // A draft exists in the folder but cannot be read through the conversation until it is sent.
    ExpectError(read_document_window(data, user, conversation, draft.id, 0, 10), "ATTACHMENT_NOT_FOUND",
                "此附件尚未发送到当前对话");
    // One added byte makes the text differ from the digest in its record. Changed text and missing
    // text are reported with different codes.
    std::ofstream(folder(conversation) / (doc.id + ".text"), std::ios::app) << "!";
    ExpectError(read_document_window(data, user, conversation, doc.id, 0, 10), "ATTACHMENT_INVALID",
                "解析内容已变化，请重新添加附件");
    stdfs::remove(folder(conversation) / (doc.id + ".text"));
    ExpectError(read_document_window(data, user, conversation, doc.id, 0, 10), "ATTACHMENT_NOT_FOUND", "解析内容已丢失");
}

TEST_F(StoreFolder, TranscriptDraftsAndEditsKeepTheMachineTranscript) {
    std::string who = user;
    // The callback captures the variable by reference, so assigning to it later acts as an account
    // switch.
    auto current = [&]() -> Result<std::string> { return who; };
    auto saved = save_audio_attachment(data, current, user, conversation, "a/b\\c\t.WAV", "RIFF....", "", 3);
    ASSERT_TRUE(saved) << saved.error();
    // The slash, the backslash and the tab are dropped from the name. The name keeps its capitals,
    // while the extension is stored in lowercase.
    EXPECT_EQ(saved->name, "abc.WAV");
    EXPECT_EQ(saved->extension, "wav");
    EXPECT_EQ(saved->warnings, std::vector<std::string>{"AUDIO_NO_SPEECH"});
    EXPECT_EQ(saved->transcriptEdited, false);
    auto draft = audio_attachment_draft(data, user, conversation, saved->id).value();
    EXPECT_EQ(draft["text"].as_string(), "");
    EXPECT_TRUE(draft["untrustedContent"].as_bool());

    auto edited = audio_attachment_edit(data, user, conversation, saved->id, "北站水位");
    ASSERT_TRUE(edited) << edited.error();
    // Four characters, although they take 12 bytes in UTF-8. The edit also removes the no-speech
    // warning and sets the edited flag.
    EXPECT_EQ(edited->characters, 4u);
    EXPECT_TRUE(edited->warnings.empty());
    EXPECT_EQ(edited->transcriptEdited, true);
    // The edit goes to the text that readers get. The .transcript file keeps what was saved first.
    EXPECT_EQ(fs_read(folder(conversation) / (saved->id + ".transcript")), "");
    ExpectError(audio_attachment_edit(data, user, conversation, saved->id, std::string(kMaxTranscriptBytes + 1, 'x')),
                "ATTACHMENT_LIMIT", "转写内容过长，请拆分音频后添加");

    // The record cannot be written: the transcript the record describes stays readable.
    auto failing = [](const stdfs::path&, const DocumentAttachmentRecord&) -> Result<void> {
        return fail("ATTACHMENT_STORAGE", "无法保存附件记录");
    };
    // The replacement writer fails after the new text was accepted. The draft must then still
    // return the earlier edit, and no .previous file may remain.
    ExpectError(audio_attachment_edit(data, user, conversation, saved->id, "changed", failing), "ATTACHMENT_STORAGE",
                "无法保存附件记录");
    EXPECT_EQ(audio_attachment_draft(data, user, conversation, saved->id).value()["text"].as_string(), "北站水位");
    for (const auto& name : names_in(folder(conversation))) EXPECT_FALSE(name.ends_with(".previous")) << name;

    ASSERT_TRUE(publish_turn_documents(data, user, conversation, {saved->id}));
    // Once sent, the transcript is fixed. Editing reports that it was sent, while asking for the
    // draft reports that there is none.
    ExpectError(audio_attachment_edit(data, user, conversation, saved->id, "x"), "ATTACHMENT_ALREADY_SENT",
                "此音频已发送，不能修改原转写内容");
    ExpectError(audio_attachment_draft(data, user, conversation, saved->id), "ATTACHMENT_NOT_FOUND",
                "未找到当前草稿中的音频附件");

    who = "user-2";
    // Uses a new conversation, so that the empty folder below proves that this refused save left
    // nothing, whatever the earlier steps stored.
    const std::string fresh = random_uuid_v4();
    ExpectError(save_audio_attachment(data, current, user, fresh, "b.wav", "RIFF", "t", 1), "ATTACHMENT_OWNER_CHANGED",
                "账号已切换，请重新添加此音频");
    EXPECT_TRUE(names_in(folder(fresh)).empty());
}

}  // namespace
}  // namespace tellan::attachment_inputs

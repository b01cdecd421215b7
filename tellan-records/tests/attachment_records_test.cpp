// Document, stored document and image attachment descriptions.
#include <gtest/gtest.h>

#include "tellan/records/attachment_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;
using testing::value_text;

// Checks how attachment records are read from JSON and written back, both as direct text and
// through a parsed value. This fourteen-member text is the common fixture: memo() reads it, and
// the tests extend it with optional members, wrap it in a stored record or compare output with it
// byte for byte. Text output keeps the declared member order, while a value prints its keys
// sorted. Text errors end with a line and column, which value errors lack, so each expected
// message fits one of the two paths.
constexpr std::string_view kFourteen =
    R"({"id":"a1","conversationId":"c1","name":"memo.pdf","extension":"pdf","kind":"document","bytes":2048,)"
    R"("sha256":"f1","textSha256":"t1","characters":300,"units":2,"unitLabel":"pages","excerpt":"Hello",)"
    R"("truncated":false,"warnings":[]})";

// Reads the fixture into a record. A fatal gtest assertion cannot be used in a function that
// returns a value, so a failed read is recorded here and an empty record is returned, which then
// fails the caller's comparisons.
DocumentAttachment memo() {
    auto r = json::from_text<DocumentAttachment>(kFourteen);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : DocumentAttachment{};
}

TEST(AttachmentRecords, DocumentWrittenFormsAndOptionalMembers) {
    DocumentAttachment doc = memo();
    EXPECT_EQ(doc.transcriptEdited, std::nullopt);
    EXPECT_EQ(doc.ocrPages, std::nullopt);
    // Absent optional members leave no key at all, not a null, so the fixture comes back unchanged
    // with its 14 keys.
    EXPECT_EQ(json::to_text(doc), kFourteen);
    EXPECT_EQ(json::to_value(doc).as_object().size(), 14u);

    doc.kind = "audio";
    doc.warnings = {"clipped"};
    doc.transcriptEdited = true;
    // An empty page list differs from no list: it is written as [], while the engine, still unset,
    // stays out of the text.
    doc.ocrPages = std::vector<std::uint64_t>{};
    const std::string text = json::to_text(doc);
    EXPECT_TRUE(text.ends_with(R"("truncated":false,"warnings":["clipped"],"transcriptEdited":true,"ocrPages":[]})")) << text;
    doc.ocrPages = {{1, 3}};
    doc.ocrEngine = "tesseract";
    EXPECT_TRUE(json::to_text(doc).ends_with(R"("transcriptEdited":true,"ocrPages":[1,3],"ocrEngine":"tesseract"})"));
    EXPECT_EQ(json::from_text<DocumentAttachment>(json::to_text(doc)).value(), doc);

    // As a value the keys print in ascending order; as text they keep the declared order.
    const std::string printed = value_text(memo());
    EXPECT_LT(printed.find("\"bytes\""), printed.find("\"characters\""));
    EXPECT_LT(printed.find("\"characters\""), printed.find("\"conversationId\""));
    // The first and last hits agree, so the key appears once. The quotes in the pattern keep
    // conversationId from matching.
    EXPECT_EQ(printed.find("\"id\""), printed.rfind("\"id\""));
    EXPECT_GT(std::string(kFourteen).find("\"characters\""), std::string(kFourteen).find("\"conversationId\""));

    std::string nulls(kFourteen);
    // Inserts before the closing brace. Null for an optional member reads as absent and the
    // unknown nested key is skipped, so writing the result gives the plain fixture again.
    nulls.insert(nulls.size() - 1, R"(,"ocrPages":null,"transcriptEdited":null,"later":{"x":[1]})");
    EXPECT_EQ(json::to_text(json::from_text<DocumentAttachment>(nulls).value()), kFourteen);
}

TEST(AttachmentRecords, ArrayFormsAndErrors) {
    // The closing bracket is left off so that the array can end after 14 elements or go on to the
    // full 17. The three optional members may be missing from the end.
    const std::string fourteen =
        R"(["a1","c1","memo.pdf","pdf","document",2048,"f1","t1",300,2,"pages","Hello",false,[])";
    EXPECT_EQ(json::from_text<DocumentAttachment>(fourteen + "]").value(), memo());
    EXPECT_EQ(from_value_text<DocumentAttachment>(fourteen + "]"), memo());
    auto full = json::from_text<DocumentAttachment>(fourteen + R"(,true,[4],"ocr"])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->ocrPages, std::vector<std::uint64_t>{4});
    EXPECT_EQ(full->ocrEngine, "ocr");

    const std::string thirteen = R"(["a1","c1","memo.pdf","pdf","document",2048,"f1","t1",300,2,"pages","Hello",false])";
    const std::string record = std::string(R"({"attachment":)") + std::string(kFourteen);
    // Columns count from 1 and point at the last character read. In the duplicate case that is
    // column 14, the closing quote of the second key; for a missing field it is the closing brace.
    // The short array has 13 elements, and the message names the full 17 although 14 are enough.
    const ErrorCase documents[] = {
        {thirteen, "invalid length 13, expected struct DocumentAttachment with 17 elements at line 1 column 82"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a"})", "missing field `conversationId` at line 1 column 10"},
        {R"({"id":"a","bytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"ocrPages":[1.5]})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
    };
    for (const auto& c : documents) EXPECT_EQ(text_error<DocumentAttachment>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<DocumentAttachment>(thirteen),
              "invalid length 13, expected struct DocumentAttachment with 17 elements");

    // The added brace is the last character, so the expected column is the length of the
    // unfinished text plus one.
    EXPECT_EQ(text_error<DocumentAttachmentRecord>(record + "}"),
              "missing field `published` at line 1 column " + std::to_string(record.size() + 1));
    // In array form the attachment comes first. The inner object in the first case is therefore
    // read as an attachment and fails at its own closing brace, column 3.
    const ErrorCase records[] = {
        {R"([{}])", "missing field `id` at line 1 column 3"},
        {R"([])", "invalid length 0, expected struct Record with 2 elements at line 1 column 2"},
    };
    for (const auto& c : records) EXPECT_EQ(text_error<DocumentAttachmentRecord>(c.text), c.error) << c.text;

    // 4294967296 is one more than a u32 can hold. The image array needs its 8 elements, so 7 are
    // refused.
    const ErrorCase images[] = {
        {R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"(["i","c","x.png","image/png",1,2,3])",
         "invalid length 7, expected struct ImageAttachment with 8 elements at line 1 column 35"},
        {R"({"id":"i","conversationId":"c","name":"x","mimeType":"image/png","bytes":1,"width":2,"height":3})",
         "missing field `sha256` at line 1 column 96"},
    };
    for (const auto& c : images) EXPECT_EQ(text_error<ImageAttachment>(c.text), c.error) << c.text;
}

TEST(AttachmentRecords, StoredRecordAndImageRoundTrips) {
    DocumentAttachmentRecord stored{memo(), true};
    const std::string text = json::to_text(stored);
    EXPECT_EQ(text, std::string(R"({"attachment":)") + std::string(kFourteen) + R"(,"published":true})");
    EXPECT_EQ(json::from_text<DocumentAttachmentRecord>(text).value(), stored);
    // Swaps the closing brace for one more key, showing that a stored record with a member unknown
    // to this reader still loads as the same record.
    const std::string later = text.substr(0, text.size() - 1) + R"(,"movedAt":"2026-01-01"})";
    EXPECT_EQ(json::from_text<DocumentAttachmentRecord>(later).value(), stored);

    // The width is the largest u32, 4294967295, and must survive writing and reading without
    // wrapping or turning into a float.
    ImageAttachment image{"i1", "c1", "map.png", "image/png", 70000, 4294967295u, 1, "9f"};
    const std::string image_text = json::to_text(image);
    EXPECT_EQ(image_text,
              R"({"id":"i1","conversationId":"c1","name":"map.png","mimeType":"image/png","bytes":70000,)"
              R"("width":4294967295,"height":1,"sha256":"9f"})");
    EXPECT_EQ(json::from_text<ImageAttachment>(image_text).value(), image);
    EXPECT_EQ(value_text(image),
              R"({"bytes":70000,"conversationId":"c1","height":1,"id":"i1","mimeType":"image/png","name":"map.png",)"
              R"("sha256":"9f","width":4294967295})");
}

}  // namespace
}  // namespace tellan::records

// The component update index: strict keys, sequence forms, the values in use; the catalogue
// entry and the speech lock text.
#include <gtest/gtest.h>

#include "tellan/records/update_records.hpp"
#include "test_support.hpp"

namespace tellan::records {
namespace {

using testing::ErrorCase;
using testing::from_value_text;
using testing::text_error;
using testing::value_error;

// The digest is 64 lower-case digits because update_index_usable refuses upper-case ones, as
// IndexValuesInUse checks. The host is the only part a caller can vary.
std::string artifact(std::string_view host = "dl.example") {
    return R"({"url":"https://)" + std::string(host) + R"(/f","signature":"sig","bytes":10,"sha256":")" +
           std::string(64, 'a') + R"("})";
}

// Builds an index that update_index_usable accepts for version 2.4.0, with six distinct runtimes.
// `extra` lands after the runtimes list, inside the outer object, so it must bring its own leading
// comma, as in `,"notes":"x"`.
std::string index_text(std::string_view extra = "") {
    std::string runtimes;
    for (const char* id : {"codex-runtime", "audio-runtime", "dbhub-runtime", "python-runtime", "movrel-runtime",
                           "document-runtime"}) {
        if (!runtimes.empty()) runtimes += ",";
        runtimes += R"({"id":")" + std::string(id) + R"(","manifestSha256":")" + std::string(64, 'b') +
                    R"(","installedBytes":100,"artifact":)" + artifact() + "}";
    }
    return R"({"schema":1,"version":"2.4.0","platform":"linux-x86_64","application":)" + artifact() +
           R"(,"runtimes":[)" + runtimes + "]" + std::string(extra) + "}";
}

TEST(UpdateRecords, IndexIsReadStrictly) {
    auto index = from_value_text<UpdateIndex>(index_text());
    EXPECT_EQ(index.runtimes.size(), 6u);
    EXPECT_TRUE(update_index_usable(index, "2.4.0"));
    // A well-formed index is still refused when its version differs from the one asked for.
    EXPECT_FALSE(update_index_usable(index, "2.4.1"));
    // Records may also come as arrays, with members matched by position in declared order. The
    // nested artifact uses the same form.
    auto sequence = from_value_text<UpdateIndex>(
        R"([1,"2.4.0","linux-x86_64",["https://dl.example/f","sig",10,")" + std::string(64, 'a') + R"("],[]])");
    EXPECT_EQ(sequence.application, index.application);
    // Reading accepts an empty runtimes list; only update_index_usable turns it down, as
    // ReaderEdges shows.
    EXPECT_TRUE(sequence.runtimes.empty());

    // ErrorCase holds views, so text built at run time needs a named string that outlives the
    // table. The same goes for `negative` and `fraction` below.
    const std::string with_notes = index_text(R"(,"notes":"x")");
    const ErrorCase cases[] = {
        {with_notes, "unknown field `notes`, expected one of `schema`, `version`, `platform`, `application`, `runtimes`"},
        {R"({"url":"u","signature":"s","bytes":1,"sha256":"h","size":2})",
         "unknown field `size`, expected one of `url`, `signature`, `bytes`, `sha256`"},
    };
    // The two cases are read as different types, so they are checked one by one instead of in a
    // loop.
    EXPECT_EQ(value_error<UpdateIndex>(cases[0].text), cases[0].error);
    EXPECT_EQ(value_error<Artifact>(cases[1].text), cases[1].error);
    const std::string negative = R"({"id":"x","manifestSha256":"m","installedBytes":-1,"artifact":)" + artifact() + "}";
    const std::string fraction = R"({"id":"x","manifestSha256":"m","installedBytes":1.0,"artifact":)" + artifact() + "}";
    // A negative integer is a range error, while 1.0 is a type error even though its value is
    // whole.
    const ErrorCase package_errors[] = {
        {negative, "invalid value: integer `-1`, expected u64"},
        {fraction, "invalid type: floating point `1.0`, expected u64"},
        {R"({"id":"x","manifestSha256":"m","installedBytes":1})", "missing field `artifact`"},
        {R"(["x","m"])", "invalid length 2, expected struct RuntimePackage with 4 elements"},
    };
    for (const auto& c : package_errors) EXPECT_EQ(value_error<RuntimePackage>(c.text), c.error) << c.text;
    // 4294967296 is 2^32, one past the largest u32. The range error comes first although the other
    // members are missing.
    EXPECT_EQ(value_error<UpdateIndex>(R"({"schema":4294967296})"), "invalid value: integer `4294967296`, expected u32");
}

// The reader's edges: sizes in their full range and nothing else, null in place of a list
// or a record, the first missing member in declared order, the first faulty key in byte order.
TEST(UpdateRecords, ReaderEdges) {
    const std::string digest(64, 'a');
    // These are the two ends of u64. Comparing the printed digits shows that the largest value
    // passes through the JSON value without rounding, which a double could not manage.
    for (std::string_view bytes : {"0", "18446744073709551615"}) {
        auto a = from_value_text<Artifact>(R"({"url":"u","signature":"s","bytes":)" + std::string(bytes) +
                                           R"(,"sha256":"h"})");
        EXPECT_EQ(std::to_string(a.bytes), bytes);
    }
    auto empty = from_value_text<UpdateIndex>(R"({"schema":1,"version":"2.4.0","platform":"linux-x86_64","application":)" +
                                              artifact() + R"(,"runtimes":[]})");
    EXPECT_TRUE(empty.runtimes.empty());
    // Version and platform are the same as in the usable fixture, so the missing runtimes are what
    // makes this index unusable.
    EXPECT_FALSE(update_index_usable(empty, "2.4.0"));

    using Reader = std::string (*)(std::string_view);
    // A pointer to the matching value_error instance lets one table cover several record types.
    // The text is an owned string because some cases are joined at run time, while the errors are
    // literals and can be views.
    struct Case {
        Reader read;
        std::string text;
        std::string_view error;
    };
    // Starts with a comma so that it can follow any member in the cases below.
    const std::string app = R"(,"application":)" + artifact();
    // 18446744073709551616 is 2^64, which no u64 holds, so it arrives as a floating point number
    // and is refused by type, with its digits rounded. With version 7 and platform null both
    // wrong, platform is reported because its key sorts first. With platform and runtimes both
    // absent, platform is named because it is declared first.
    const Case cases[] = {
        {&value_error<Artifact>, R"({"url":"u","signature":"s","bytes":1024.0,"sha256":"h"})",
         "invalid type: floating point `1024.0`, expected u64"},
        {&value_error<Artifact>, R"({"url":"u","signature":"s","bytes":"1024","sha256":"h"})",
         "invalid type: string \"1024\", expected u64"},
        {&value_error<Artifact>, R"({"url":"u","signature":"s","bytes":18446744073709551616,"sha256":"h"})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {&value_error<Artifact>, "null", "invalid type: null, expected struct Artifact"},
        {&value_error<Artifact>, R"(["u","s",1,"h","x"])", "invalid length 5, expected fewer elements in array"},
        {&value_error<Artifact>, R"(["u","s",1])", "invalid length 3, expected struct Artifact with 4 elements"},
        {&value_error<RuntimePackage>, R"({"id":"x","manifestSha256":"m","installedBytes":1,"artifact":null})",
         "invalid type: null, expected struct Artifact"},
        {&value_error<RuntimePackage>,
         R"({"id":"x","manifestSha256":"m","installedBytes":1,"artifact":{"url":"u","signature":"s","bytes":1}})",
         "missing field `sha256`"},
        {&value_error<UpdateIndex>, R"({"schema":1,"version":"2.4.0","platform":"p")" + app + R"(,"runtimes":null})",
         "invalid type: null, expected a sequence"},
        {&value_error<UpdateIndex>, R"({"schema":1,"version":"2.4.0")" + app + "}", "missing field `platform`"},
        {&value_error<UpdateIndex>, R"({"schema":1,"version":7,"platform":null)" + app + R"(,"runtimes":[]})",
         "invalid type: null, expected a string"},
        {&value_error<UpdateIndex>, R"({"schema":1,"version":"2.4.0","platform":"p")" + app + R"(,"runtimes":[{"id":"x"}]})",
         "missing field `manifestSha256`"},
        {&value_error<UpdateIndex>, R"({"schema":-1})", "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(UpdateRecords, IndexValuesInUse) {
    auto index = from_value_text<UpdateIndex>(index_text());
    // Each change is applied to a fresh copy, so every check differs from the good index in one
    // respect. The result is true when the changed index is refused.
    auto broken = [&](auto change) {
        UpdateIndex copy = index;
        change(copy);
        return !update_index_usable(copy, "2.4.0");
    };
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.platform = "windows-x86_64"; }));
    // The second entry was audio-runtime, so the count stays at six while one id appears twice and
    // another is gone.
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.runtimes[1].id = "codex-runtime"; }));
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.runtimes.pop_back(); }));
    // This size reads without error as a u64; the refusal comes from the usability check, which
    // accepts the fixture's 100.
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.runtimes[0].installedBytes = 2'000'000'001; }));
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.application.url = "http://dl.example/f"; }));
    // An https address is not enough: one carrying a user name and password is refused.
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.application.url = "https://u:p@dl.example/f"; }));
    // Changes the third runtime's artifact, so the check must reach the nested artifacts and not
    // just the application's.
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.runtimes[2].artifact.sha256 = std::string(64, 'A'); }));
    EXPECT_TRUE(broken([](UpdateIndex& i) { i.schema = 2; }));
}

TEST(UpdateRecords, CatalogueEntryAndSpeechLock) {
    // The unknown key `notes` is skipped here, whereas the update index refuses the same key.
    auto package = from_value_text<Package>(
        R"({"id":"p","version":"1","filename":"f","url":"u","sha256":"s","manifestSha256":"m","downloadBytes":1,"installedBytes":2,"notes":"x"})");
    EXPECT_EQ(package.installedBytes, 2u);
    // One list may mix both forms: the first model is given by position, the second by key.
    auto lock = json::from_text<RuntimeLock>(R"({"modelRevision":"r","models":[["m","f.bin",3,"h"],{"id":"n","filename":"g","bytes":4,"sha256":"i"}]})");
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->models.at(1).filename, "g");
    // Only the start is compared, since errors from reading text directly end with a line and
    // column.
    EXPECT_TRUE(text_error<RuntimeLock>(R"({"modelRevision":"r","models":[["m","f"]]})")
                    .starts_with("invalid length 2, expected struct Model with 4 elements"));
}

}  // namespace
}  // namespace tellan::records

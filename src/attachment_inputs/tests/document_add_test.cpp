// Adding documents through the real extractor on the assembled document runtime: each format,
// passwords on standard input, hostile packages, the name and data checks, and the runtime's
// verification.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "attachment_inputs/attachment_store.hpp"
#include "attachment_inputs/document_add.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::attachment_inputs {
namespace {

namespace stdfs = std::filesystem;

// Runs whole additions with the real interpreter and extractor on generated documents. A maker
// script writes the fixtures into a temporary folder once per process, and later calls return the
// same folder. A test encodes a fixture, passes it to add_document_attachment with the fixture
// class's user and runtime, and compares the returned attachment with the files and record in the
// store. Refusals are checked by their error code and by an empty conversation folder. The last
// two tests leave this path: one alters a copy of the runtime, the other starts the extractor
// itself to read its process limits.
stdfs::path document_fixtures() {
    static const stdfs::path dir = [] {
        const stdfs::path d = stdfs::temp_directory_path() / ("tellan-documents-" + random_uuid_v4());
        stdfs::create_directories(d);
        process::Launch make;
        make.argv = {"/usr/bin/python3", TELLAN_DOCUMENT_MAKER, d.string()};
        make.keep_env = {"HOME", "PATH"};
        auto made = process::run(make, std::chrono::minutes(2));
        // Tells a maker that could not be run from one that ran and failed, and prints its error
        // output in the second case. The folder is returned either way, and a missing fixture then
        // fails where it is read.
        EXPECT_TRUE(made && made->exit.ok()) << (made ? made->err : made.error());
        return d;
    }();
    return dir;
}

std::string fixture_base64(const std::string& name) {
    return base64::encode(fs::read_file(document_fixtures() / name).value());
}

// Gives each test its own data root and conversation, so an empty folder can stand for a refused
// addition that left nothing.
class DocumentAdd : public ::testing::Test {
protected:
    DocumentAdd() : data(stdfs::temp_directory_path() / ("tellan-document-add-" + random_uuid_v4())) {
        runtime.python.python = stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3";
        runtime.candidates = {TELLAN_DOCUMENT_RUNTIME_DIR};
    }
    ~DocumentAdd() override {
        std::error_code ec;
        stdfs::remove_all(data, ec);
    }
    Result<DocumentAttachment> add(const std::string& name, const std::string& base64,
                                   std::optional<std::string> password = std::nullopt) {
        // The callback answers with the same user before and after the extraction, so the
        // ownership check passes. The account switch test supplies its own callback instead.
        return add_document_attachment(data, [this]() -> Result<std::string> { return user; }, runtime,
                                       {conversation, name, base64, std::move(password)});
    }
    Result<DocumentAttachment> add_fixture(const std::string& file, std::optional<std::string> password = std::nullopt) {
        return add(file, fixture_base64(file), std::move(password));
    }
    std::string stored_text(const DocumentAttachment& a) {
        return fs::read_file(chat_attachments_dir(data, user, conversation).value() / (a.id + ".text")).value();
    }
    // Holds for the whole conversation folder, so it is meaningful only while no addition in the
    // same test has succeeded.
    bool folder_empty() {
        return stdfs::is_empty(chat_attachments_dir(data, user, conversation).value());
    }

    stdfs::path data;
    DocumentRuntime runtime;
    std::string user = "user-1";
    std::string conversation = random_uuid_v4();
};

void ExpectCode(const Result<DocumentAttachment>& result, std::string_view code) {
    // The kind is streamed only when the assertion fails, which is when the result holds a value.
    ASSERT_FALSE(result.has_value()) << result->kind;
    EXPECT_EQ(result.error().code, code) << result.error().message;
}

TEST_F(DocumentAdd, ReadsEachFormat) {
    // The expected text is a part of the stored text and not the whole of it. The units are
    // counted in whatever the label names.
    struct Case {
        std::string file, kind, label;
        std::uint64_t units;
        std::string contains;
        std::vector<std::string> warnings;
    };
    // Two rows show what the numbers mean. In memo.docx the body and the header make two parts. In
    // levels.xlsx the cell B3 appears as its formula B2*2 and not as a result computed from the 3
    // in B2, which the warning tells the reader. The two notes files must give the same stored
    // sentence.
    const Case cases[] = {
        {"report.pdf", "pdf", "pages", 2, "[Page 2]\nSecond page: gauges and rainfall", {}},
        {"empty.pdf", "pdf", "pages", 1, "", {"SCANNED_PDF_REQUIRES_VISION"}},
        {"memo.docx", "word", "parts", 2, "[正文]\nFlood plain boundary memo\ncell A\ncell B\n\n[header1.xml]\nHeader line", {}},
        {"levels.xlsx", "spreadsheet", "sheets", 2, "A2: North | B2: 3\nB3: [formula: B2*2]", {"FORMULAS_NOT_RECALCULATED"}},
        {"deck.pptx", "presentation", "slides", 2, "[Slide 2]\nClosing slide\n\n[Notes 2]\nSpeaker note", {}},
        {"notes-gb18030.txt", "text", "files", 1, "水位站记录：北站 3.2 米\n", {}},
        {"notes-utf16.txt", "text", "files", 1, "水位站记录：北站 3.2 米\n", {}},
        {"plain-utf16.xml", "text", "files", 1, "<r>北站</r>", {}},
    };
    for (const auto& c : cases) {
        auto added = add_fixture(c.file);
        ASSERT_TRUE(added) << c.file << ": " << added.error();
        EXPECT_EQ(added->kind, c.kind) << c.file;
        EXPECT_EQ(added->unitLabel, c.label) << c.file;
        EXPECT_EQ(added->units, c.units) << c.file;
        EXPECT_EQ(added->warnings, c.warnings) << c.file;
        const std::string text = stored_text(*added);
        EXPECT_NE(text.find(c.contains), std::string::npos) << c.file << ": " << text;
        // One digest covers the extracted text, the other the decoded original, so each stored
        // file can be checked on its own.
        EXPECT_EQ(added->textSha256, sha256_hex(text));
        EXPECT_EQ(added->sha256, sha256_hex(base64::decode(fixture_base64(c.file)).value()));
        auto record = load_attachment_record(data, user, conversation, added->id);
        ASSERT_TRUE(record);
        // An added document starts as a draft, and the record on disk must equal the attachment
        // that was returned.
        EXPECT_FALSE(record->second.published);
        EXPECT_EQ(record->second.attachment, *added);
    }
}

TEST_F(DocumentAdd, EncryptedPdfOpensOnlyWithItsPassword) {
    // A missing and a wrong password get different codes, so a caller can ask for one or ask
    // again. Neither attempt may leave files behind.
    ExpectCode(add_fixture("locked.pdf"), "ATTACHMENT_PASSWORD_REQUIRED");
    ExpectCode(add_fixture("locked.pdf", "wrong"), "ATTACHMENT_PASSWORD_INCORRECT");
    EXPECT_TRUE(folder_empty());
    auto opened = add_fixture("locked.pdf", "secret-pw");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(stored_text(*opened).find("Quarterly survey"), std::string::npos);
    // The password is nowhere in what was stored.
    for (const auto& entry : stdfs::directory_iterator(chat_attachments_dir(data, user, conversation).value()))
        EXPECT_EQ(fs::read_file(entry.path()).value().find("secret-pw"), std::string::npos) << entry.path();
}

TEST_F(DocumentAdd, HostileDocumentsAreRefusedAndLeaveNothing) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"bomb.pdf", "ATTACHMENT_CONTENT_LIMIT"},         {"inflated.pptx", "ATTACHMENT_CONTENT_LIMIT"},
        {"escape.pptx", "ATTACHMENT_DOCUMENT_INVALID"},   {"entity.pptx", "ATTACHMENT_DOCUMENT_INVALID"},
        {"koi8.xml", "ATTACHMENT_TEXT_ENCODING"},         {"nul.txt", "ATTACHMENT_DOCUMENT_INVALID"},
    };
    for (const auto& [file, code] : cases) ExpectCode(add_fixture(file), code);
    ExpectCode(add("notes.docx", base64::encode("not a zip")), "ATTACHMENT_DOCUMENT_INVALID");
    ExpectCode(add("notes.docx", base64::encode(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "junk")),
               "ATTACHMENT_DOCUMENT_INVALID");
    // The eight refused additions share one conversation folder, so a single look at the end
    // covers them all.
    EXPECT_TRUE(folder_empty());
}

TEST_F(DocumentAdd, NamesAndDataAreCheckedBeforeExtraction) {
    const std::string text = base64::encode("hello");
    auto upper = add("report.TXT", text);
    ASSERT_TRUE(upper) << upper.error();
    // The name keeps its case while the extension is lowered. Separators and the tab are removed
    // from a name, and a name that is nothing but an extension is accepted.
    EXPECT_EQ(upper->name, "report.TXT");
    EXPECT_EQ(upper->extension, "txt");
    EXPECT_EQ(add("a/b\\c\t.txt", text).value().name, "abc.txt");
    EXPECT_EQ(add(".txt", text).value().extension, "txt");

    // The last extension counts, so data.tar.gz is judged as gz. The old Word format is recognized
    // regardless of case and has its own code. The final name has 170 characters and is refused
    // although pdf is supported.
    const std::pair<std::string, std::string_view> names[] = {
        {"report", "ATTACHMENT_FORMAT"}, {"report.", "ATTACHMENT_FORMAT"}, {"data.tar.gz", "ATTACHMENT_FORMAT"},
        {"old.DOC", "ATTACHMENT_LEGACY_REMOVED"}, {std::string(166, 'n') + ".pdf", "ATTACHMENT_FORMAT"}};
    for (const auto& [name, code] : names) ExpectCode(add(name, text), code);
    // The extension is unsupported too, yet the password error comes back, so the password length
    // is checked first. 4097 bytes are too many, and 4096 pass at the end of the test.
    ExpectCode(add("x.exe", text, std::string(4097, 'p')), "ATTACHMENT_PASSWORD_INPUT");
    ExpectCode(add("x.txt", ""), "ATTACHMENT_LIMIT");
    // Base64 must be complete and exact: "QQ" lacks its padding and the next value has a line
    // break after it, while "QQ==" is accepted below.
    ExpectCode(add("x.txt", "QQ"), "ATTACHMENT_INPUT");
    ExpectCode(add("x.txt", "QQ==\n"), "ATTACHMENT_INPUT");
    // 32 MiB encode to 44,739,244 characters, and this is seven more. The length is no multiple of
    // four either, so the limit error shows that the size is judged before the Base64 form.
    auto too_long = add("x.txt", std::string(44'739'251, 'A'));
    ExpectCode(too_long, "ATTACHMENT_LIMIT");
    EXPECT_EQ(too_long.error().message, "单个文档不能超过 32 MB");
    auto longest_password = add("x.txt", "QQ==", std::string(4096, 'p'));
    EXPECT_TRUE(longest_password) << longest_password.error();
}

TEST_F(DocumentAdd, AnAccountSwitchDuringExtractionLeavesNothing) {
    int asked = 0;
    // The first question gets the original user and later ones another, so the addition passes its
    // opening check and must stop after the extraction.
    auto switching = [&]() -> Result<std::string> { return ++asked == 1 ? "user-1" : "user-2"; };
    auto added = add_document_attachment(data, switching, runtime, {conversation, "a.txt", base64::encode("a"), {}});
    ExpectCode(added, "ATTACHMENT_OWNER_CHANGED");
    EXPECT_TRUE(folder_empty());
}

TEST_F(DocumentAdd, RuntimeIsVerifiedBeforeEveryRun) {
    // Works on a copy, since the test damages files that the other tests need. It lies under the
    // data root and is removed with it.
    const stdfs::path copy = data / "runtime";
    stdfs::create_directories(data);
    stdfs::copy(TELLAN_DOCUMENT_RUNTIME_DIR, copy, stdfs::copy_options::recursive);
    // The first success makes this a folder that was verified before, so the calls below also test
    // that later changes are noticed.
    ASSERT_TRUE(verify_document_runtime({copy}));

    // A file the manifest does not list would be imported first: refused.
    std::ofstream(copy / "pypdf" / "sitecustomize.py") << "print('hi')\n";
    EXPECT_EQ(verify_document_runtime({copy}).error().code, "ATTACHMENT_RUNTIME");
    stdfs::remove(copy / "pypdf" / "sitecustomize.py");
    ASSERT_TRUE(verify_document_runtime({copy}));

    // A listed file changed after a successful check is noticed by the next one.
    std::ofstream(copy / "olefile" / "__init__.py", std::ios::app) << "\n";
    EXPECT_EQ(verify_document_runtime({copy}).error().message, "内置文档解析环境校验失败，请修复应用");
    // The damaged runtime must stop an addition as well, before anything is stored.
    runtime.candidates = {copy};
    ExpectCode(add("a.txt", base64::encode("a")), "ATTACHMENT_RUNTIME");
    EXPECT_TRUE(folder_empty());

    std::ofstream(copy / "manifest.json", std::ios::app) << "\n";
    EXPECT_EQ(verify_document_runtime({copy}).error().code, "ATTACHMENT_RUNTIME");
    stdfs::remove(copy / "pypdf" / "__init__.py");
    // The changed file and manifest are still in place, yet the message now speaks of a missing
    // runtime, so a missing file is reported ahead of a mismatch. With a second, intact candidate
    // the same folder no longer causes a failure.
    EXPECT_EQ(verify_document_runtime({copy}).error().message, "内置文档解析环境缺失，请修复应用");
    EXPECT_TRUE(verify_document_runtime({copy, TELLAN_DOCUMENT_RUNTIME_DIR}));
}

TEST_F(DocumentAdd, TheExtractorLimitsItsOwnMemoryCpuAndFiles) {
    // The extractor stops at a FIFO in place of the document, after it has set its limits.
    stdfs::create_directories(data);
    const stdfs::path fifo = data / "waiting.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Builds the extractor's command line by hand: the document, its extension, the runtime folder
    // and the switch that makes it read the password from standard input.
    auto launch = runtime_components::python_runtime_command(runtime.python, std::string(extraction_script()));
    ASSERT_TRUE(launch);
    launch->argv.insert(launch->argv.end(), {fifo.string(), "txt", TELLAN_DOCUMENT_RUNTIME_DIR, "--password-stdin"});
    launch->in = process::Stream::Pipe;
    auto child = process::Child::start(*launch);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(process::write_all(child->in(), R"({"password":"pw"})"));
    // Closing the pipe ends the input, so the extractor does not wait for more of the password
    // message.
    child->close_in();
    // It opens the document once its limits are set: the FIFO has a reader then.
    int writer = -1;
    // A nonblocking open for writing fails on a FIFO without a reader, so it is tried again every
    // 50 ms, 400 times or about 20 seconds at most.
    for (int i = 0; i < 400 && writer < 0; ++i) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(writer, 0) << "the extractor never opened the document";
    // The limits are read while the writer is still open. The extractor then waits for data,
    // whereas closing first would give it the end of the file and let it exit.
    const std::string limits = fs::read_file("/proc/" + std::to_string(child->pid()) + "/limits").value_or("");
    ::close(writer);
    child->kill();
    // Cuts one row out of the limits table, from its name to the end of the line. A missing row
    // gives an empty string, which fails the checks below.
    auto line = [&](std::string_view name) {
        const auto at = limits.find(name);
        return at == std::string::npos ? std::string() : limits.substr(at, limits.find('\n', at) - at);
    };
    // 1,610,612,736 bytes are 1.5 GiB of address space, and the processor time is limited to 60
    // seconds. The spaces around the 0 keep it from matching a zero inside a larger number. A file
    // size limit of 0 means the extractor cannot write data to a regular file.
    EXPECT_NE(line("Max address space").find("1610612736"), std::string::npos) << limits;
    EXPECT_NE(line("Max cpu time").find("60"), std::string::npos) << limits;
    EXPECT_NE(line("Max file size").find(" 0 "), std::string::npos) << limits;
}

}  // namespace
}  // namespace tellan::attachment_inputs

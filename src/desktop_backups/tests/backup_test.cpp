// Backups of a real data folder: the page state's limits, which files are taken and in what
// order, and a verified copy of live stores checked by sqlite3 and sha256sum.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "desktop_backups/local_backup.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/record.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/process/child.hpp"
#include "tellan/base/sqlite/database.hpp"

namespace tellan::desktop_backups {
namespace {

namespace stdfs = std::filesystem;

// Exercises the backup functions on a throwaway data folder and checks the results from outside.
// Helpers fill the folder with plain files and SQLite stores and build page states of a chosen
// size; the fixture owns the folder and removes it. The tests go from the page state's validation
// to the file list and the numbering of records, then to a whole backup taken while another
// process writes, and end with a backup that fails and one with no records. Copies are judged by
// file sizes, permission bits and the command-line tools rather than by the backup's own answer
// alone.
void write_text(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Leaves a closed WAL store with `rows` rows. An ASSERT that fails in here returns from this
// helper only: the failure is recorded, but the calling test goes on.
void make_store(const stdfs::path& p, int rows) {
    stdfs::create_directories(p.parent_path());
    auto db = sqlite::Database::open(p).value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    ASSERT_TRUE(db.exec("BEGIN"));
    // Each value is 100 characters, so 20000 rows hold about 2 MB of text. The surrounding
    // transaction spares a commit per row.
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(db.prepare("INSERT INTO t(v) VALUES(?1)")->bind(1, std::string(100, 'v')).run());
    ASSERT_TRUE(db.exec("COMMIT"));
}

// Returns standard output with its final newline, which is why callers compare with "ok\n".
// Standard error is not captured and the exit status is ignored, so a failing command shows up as
// missing or different text.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<no pipe>";
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

json::Value ui_state_with(std::size_t entries, std::size_t key_bytes = 10) {
    json::Array list;
    for (std::size_t i = 0; i < entries; ++i) {
        std::string key = "tellan" + std::to_string(i);
        // Pads but never shortens: entry 0 with 511 bytes is "tellan0" and 504 times 'k', while
        // "tellan10000" keeps its 11 bytes under the default of 10. Keys stay distinct because the
        // padding is not a digit.
        key.resize(std::max(key.size(), key_bytes), 'k');
        list.push_back(json::Value(json::Array{json::Value(key), json::Value("v")}));
    }
    return json::object({{"entries", json::Value(std::move(list))}, {"schemaVersion", json::Value(std::uint64_t{1})}});
}

// The process id in the folder name keeps test processes that run side by side apart. Within one
// process the tests run in turn, and each starts by clearing what an earlier run may have left.
class BackupFolder : public ::testing::Test {
protected:
    BackupFolder() {
        data_ = stdfs::temp_directory_path() / ("tellan-backup-" + std::to_string(::getpid()));
        stdfs::remove_all(data_);
        stdfs::create_directories(data_);
    }
    ~BackupFolder() override { stdfs::remove_all(data_); }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        auto list = backup_file_list(data_);
        EXPECT_TRUE(list) << list.error();
        // A failed listing has already been recorded by the EXPECT above; value_or then yields an
        // empty list instead of throwing.
        for (const auto& p : list.value_or(std::vector<stdfs::path>{})) out.push_back(p.lexically_relative(data_).string());
        return out;
    }
    stdfs::path data_;
};

TEST(UiState, AcceptsOnlyTheSavedStateWithinItsLimits) {
    const std::string unreadable = "会话备份格式不可读。", too_large = "会话备份格式不可读或过大。",
                      invalid = "会话备份包含无效记录。";
    struct Case {
        const char* name;
        json::Value state;
        std::optional<std::string> refusal;
    };
    auto parsed = [](std::string_view text) { return json::parse(text).value(); };
    // Limits are tried on both sides: 20000 entries pass and 20001 do not, a 511-byte key passes
    // and a 512-byte one does not. The version has to be the integer 1, as 1.0 is refused, while
    // an unknown member such as "other" is accepted.
    const std::vector<Case> cases = {
        {"empty entries", parsed(R"({"schemaVersion":1,"entries":[],"other":{"kept":true}})"), std::nullopt},
        {"no schemaVersion", parsed(R"({"entries":[]})"), too_large},
        {"schemaVersion 1.0", parsed(R"({"schemaVersion":1.0,"entries":[]})"), too_large},
        {"schemaVersion 2", parsed(R"({"schemaVersion":2,"entries":[]})"), too_large},
        {"no entries", parsed(R"({"schemaVersion":1})"), unreadable},
        {"not an object", parsed(R"([1])"), unreadable},
        {"20000 entries", ui_state_with(20000), std::nullopt},
        {"20001 entries", ui_state_with(20001), too_large},
        {"511-byte key", ui_state_with(1, 511), std::nullopt},
        {"512-byte key", ui_state_with(1, 512), invalid},
        {"capitalised prefix", parsed(R"({"schemaVersion":1,"entries":[["Tellan.x","v"]]})"), invalid},
        {"number value", parsed(R"({"schemaVersion":1,"entries":[["tellan.x",1]]})"), invalid},
        {"three elements", parsed(R"({"schemaVersion":1,"entries":[["tellan.x","v","w"]]})"), unreadable},
        {"element not a pair", parsed(R"({"schemaVersion":1,"entries":["tellan.x"]})"), unreadable},
    };
    for (const auto& c : cases) {
        auto checked = validate_ui_state(c.state);
        // Compares the whole error, so the code and the exact message both have to match.
        if (c.refusal) EXPECT_EQ(checked, std::unexpected(CommandError("UPDATE_BACKUP", *c.refusal))) << c.name;
        else EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
}

TEST_F(BackupFolder, TakesTheStoresSettingsAndDataFilesInPathOrder) {
    // Listed in the order of path components, not of plain strings. "agent-tasks/tasks.sqlite"
    // precedes "agent-tasks.sqlite" because the component "agent-tasks" is a prefix of
    // "agent-tasks.sqlite"; as strings, '.' sorts before '/' and the two would swap.
    const std::vector<std::string> taken = {
        "agent-ai-schedules.sqlite", "agent-services.json", "agent-tasks/tasks.sqlite", "agent-tasks.sqlite",
        "ai-channels/channels.sqlite", "chat-attachments/c/a.transcript", "chat-images/i.preview",
        "codex-runtime/execution-receipts.sqlite", "codex-runtime/sessions/s.jsonl", "plugin-data/logs_x.sqlite",
        "plugin-packages/p/skills/s.md", "sql-inputs/a.client-tls", "workspace-a.json"};
    // Near misses of the taken names: a right extension in the wrong folder, a .jsonl below a
    // skipped folder such as cache, or a capital letter in a settings file's name.
    const std::vector<std::string> left = {
        "ai-channels/other.sqlite", "agent-tasks/notes.json", "chat-attachments/a.png", "chat-images/i.png",
        "codex-runtime/logs_x.sqlite", "codex-runtime/a.client-tls", "codex-runtime/node_modules/m.jsonl",
        "codex-runtime/cache/c.jsonl", "codex-runtime/.git/g.pem", "codex-runtime/skills/s.jsonl",
        "plugin-data/plugins/p.jsonl", "workspace-a.txt", "Agent-services.json", "settings.json"};
    for (const auto& name : taken) write_text(data_ / name, "x");
    for (const auto& name : left) write_text(data_ / name, "x");
    stdfs::create_directories(data_ / "network-settings.json");  // a folder of a settings file's name
    // Both links bear names that would be taken for regular files and point to a file that is
    // taken, so only their being links keeps them out.
    stdfs::create_symlink(data_ / "agent-services.json", data_ / "codex-runtime" / "linked.jsonl");
    stdfs::create_symlink(data_ / "agent-services.json", data_ / "desktop-settings.json");
    // One comparison covers the order and both lists, since a file wrongly taken would appear as
    // an extra element.
    EXPECT_EQ(listed(), taken);
}

// One counter runs across both kinds: the settings file between two stores gets 00001, and the
// next store gets 00002 rather than 00001.
TEST_F(BackupFolder, RecordsAreNumberedInPathOrder) {
    make_store(data_ / "agent-ai-schedules.sqlite", 1);
    write_text(data_ / "agent-services.json", "{}");
    make_store(data_ / "agent-tasks.sqlite", 1);
    auto done = create_local_backup(data_, "0.2.17", ui_state_with(0));
    ASSERT_TRUE(done) << done.error();
    const auto manifest = json::parse(fs::read_file(stdfs::path(done->find("path")->as_string()) / "manifest.json").value()).value();
    std::vector<std::string> rows;
    for (const auto& r : manifest.find("records")->as_array())
        rows.push_back(r.find("file")->as_string() + " " + r.find("kind")->as_string() + " " + r.find("path")->as_string());
    EXPECT_EQ(rows, (std::vector<std::string>{"records/00000.sqlite sqlite agent-ai-schedules.sqlite",
                                              "records/00001.record record agent-services.json",
                                              "records/00002.sqlite sqlite agent-tasks.sqlite"}));
}

// The ledger is written by another process while it is copied; every copy is whole.
TEST_F(BackupFolder, CopiesLiveStoresAndEveryCopyChecksOut) {
    make_store(data_ / "agent-tasks.sqlite", 20000);
    make_store(data_ / "codex-runtime" / "execution-receipts.sqlite", 10);
    write_text(data_ / "desktop-settings.json", R"({"automaticUpdateChecks":true,"lastUpdateCheck":null})");
    write_text(data_ / "chat-attachments" / "c1" / "a.attachment", std::string(70000, 'a'));
    // The path after the script becomes the shell's $0, so it needs no escaping inside the script.
    // An insert waits up to 5 seconds for a lock, and one that fails ends the loop.
    process::Launch writer;
    writer.argv = {"sh", "-c",
                   "while :; do sqlite3 \"$0\" \"PRAGMA busy_timeout=5000; INSERT INTO t(v) VALUES(hex(randomblob(200)));\" "
                   "|| exit 1; done",
                   (data_ / "agent-tasks.sqlite").string()};
    // The shell needs PATH to find sqlite3.
    writer.keep_env = {"PATH"};
    auto running = process::Child::start(writer);
    ASSERT_TRUE(running) << running.error();

    const auto ui = json::parse(R"({"schemaVersion":1,"entries":[["tellan.chat","{\"m\":1}"]],"page":"x"})").value();
    auto done = create_local_backup(data_, "0.2.17", ui);
    // Polled before the kill, which would otherwise make the writer look dead. Both come before
    // the ASSERT on the backup, whose early return would skip them.
    const bool writer_alive = !running->wait_for(std::chrono::milliseconds(0));
    running->kill();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(writer_alive);

    const stdfs::path folder = done->find("path")->as_string();
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex(R"(\d{8}-\d{6}-[0-9a-f]{8})")));
    EXPECT_EQ(folder.parent_path(), data_ / "upgrade-backups");
    // A single entry shows that no working folder stays behind next to the finished backup.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(data_ / "upgrade-backups"), stdfs::directory_iterator()), 1);
    const std::string text = fs::read_file(folder / "manifest.json").value();
    // Checked on the raw text because parsing drops the indentation.
    EXPECT_TRUE(text.starts_with("{\n  \"chatAttachmentsIncluded\": true,\n  \"createdAt\": \"")) << text;
    const auto manifest = json::parse(text).value();
    std::vector<std::string> members;
    for (const auto& [k, v] : manifest.as_object()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"chatAttachmentsIncluded", "createdAt", "credentials", "fromVersion", "records",
                                                 "schemaVersion", "scope", "uiState", "workspaceFilesIncluded"}));
    EXPECT_EQ(manifest.find("fromVersion")->as_string(), "0.2.17");
    EXPECT_TRUE(manifest.find("createdAt")->as_string().ends_with("+00:00"));

    std::uint64_t bytes = 0;
    std::vector<std::string> paths;
    for (const auto& record : manifest.find("records")->as_array()) {
        const auto copy = folder / record.find("file")->as_string();
        paths.push_back(record.find("path")->as_string());
        // Summed to be compared with the answer's total further down, which adds ui-state.json but
        // not manifest.json.
        bytes += record.find("bytes")->as_u64();
        EXPECT_EQ(stdfs::file_size(copy), record.find("bytes")->as_u64());
        // sha256sum prints the 64 hex digits before the file name; cut keeps those and ends the
        // line, hence the added newline.
        EXPECT_EQ(shell_output("sha256sum '" + copy.string() + "' | cut -c1-64"), record.find("sha256")->as_string() + "\n");
        struct stat st{};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << copy;
        if (record.find("kind")->as_string() == "sqlite")
            EXPECT_EQ(shell_output("sqlite3 '" + copy.string() + "' 'PRAGMA integrity_check'"), "ok\n") << copy;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"agent-tasks.sqlite", "chat-attachments/c1/a.attachment",
                                               "codex-runtime/execution-receipts.sqlite", "desktop-settings.json"}));
    // A lower bound, as the writer may have committed more rows before the copy was taken. The
    // store sorts first among the paths and is therefore record 00000.
    EXPECT_GE(std::stoll(shell_output("sqlite3 '" + (folder / "records/00000.sqlite").string() + "' 'SELECT count(*) FROM t'")),
              20000);
    // The state is stored whole, including the "page" member that validation does not ask for.
    EXPECT_EQ(fs::read_file(folder / "ui-state.json").value(), json::to_text(ui));
    EXPECT_EQ(manifest.find("uiState")->find("bytes")->as_u64(), stdfs::file_size(folder / "ui-state.json"));
    bytes += stdfs::file_size(folder / "ui-state.json");
    EXPECT_EQ(done->find("bytes")->as_u64(), bytes);
    EXPECT_EQ(done->find("records")->as_u64(), 4u);
    for (const auto& dir : {data_ / "upgrade-backups", folder, folder / "records"}) {
        struct stat st{};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST_F(BackupFolder, AStoreThatCannotBeCopiedLeavesNoBackup) {
    make_store(data_ / "agent-tasks.sqlite", 1);
    write_text(data_ / "agent-memory.sqlite", std::string(4096, 'x'));  // not a database
    EXPECT_EQ(create_local_backup(data_, "0.2.17", ui_state_with(1)),
              std::unexpected(CommandError("UPDATE_BACKUP", "本机账本备份失败。")));
    // is_empty throws on a missing path, so the parent folder has to remain while the failed
    // backup's own folder is gone.
    EXPECT_TRUE(stdfs::is_empty(data_ / "upgrade-backups"));

    // Nothing to copy still makes a backup of the page's state.
    stdfs::remove_all(data_);
    // remove_all deleted the data folder itself along with its contents.
    stdfs::create_directories(data_);
    auto done = create_local_backup(data_, "0.2.17", ui_state_with(0));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->find("records")->as_u64(), 0u);
    // With no records the total is the size of ui-state.json alone, which is written even for an
    // empty entry list.
    EXPECT_EQ(done->find("bytes")->as_u64(), stdfs::file_size(stdfs::path(done->find("path")->as_string()) / "ui-state.json"));
}

}  // namespace
}  // namespace tellan::desktop_backups

/*
 * Tests the CA check and the short-lived folders that carry TLS settings to a database child
 * process. A self-signed certificate and key are made once with the openssl tool and shared by the
 * tests. They follow a session from the checks on its input, through the exact bytes of its files,
 * to the removal of its folder. The last test kills a process in the middle of a session to show
 * that a later session clears what it left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "database_tls/client_identity.hpp"
#include "sql_connections/tls_session.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"

namespace tellan::sql_connections {
namespace {

namespace fsys = std::filesystem;

struct SessionPem {
    std::string certificate, key;
};
// The static is filled on the first call, so the openssl program runs once per test process and
// must be on the PATH. If it fails, the EXPECT reports it and both texts are empty.
const SessionPem& session_pem() {
    static const SessionPem pem = [] {
        fsys::path dir = fsys::temp_directory_path() / ("tellan-session-pem-" + std::to_string(::getpid()));
        fsys::create_directories(dir);
        std::string cmd = "cd '" + dir.string() + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                          "-keyout k.pem -out c.pem -subj /CN=s -days 2 > /dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        SessionPem p{fs::read_file(dir / "c.pem").value_or(""), fs::read_file(dir / "k.pem").value_or("")};
        fsys::remove_all(dir);
        return p;
    }();
    return pem;
}

class SqlTlsSessions : public ::testing::Test {
protected:
    SqlTlsSessions() { fsys::create_directories(base_); }
    ~SqlTlsSessions() override { fsys::remove_all(root_); }
    fsys::path root_ = fsys::temp_directory_path() / ("tellan-sql-tls-" + random_uuid_v4());
    // 64 characters is the length of a SHA-256 in hex, so the folder has the shape of a real
    // account folder. Cleanup removes root_, which takes base_ with it.
    fsys::path base_ = root_ / std::string(64, 'c');
    platform::MemoryCredentialStore credentials_;
};

TEST_F(SqlTlsSessions, CaTextsAreChecked) {
    const auto& pem = session_pem();
    EXPECT_EQ(check_ca_certificate(std::nullopt, "require").value(), std::nullopt);
    // Blank text counts as no CA, so it passes even with TLS disabled; a real certificate in that
    // mode is refused below.
    EXPECT_EQ(check_ca_certificate(" \r\n", "disable").value(), std::nullopt);
    EXPECT_EQ(check_ca_certificate(pem.certificate, "verify-full").value(), pem.certificate);
    // Newlines bring the text to exactly 262,144 bytes, the largest size accepted. The last
    // refused case adds one more.
    std::string padded = pem.certificate + std::string(262'144 - pem.certificate.size(), '\n');
    EXPECT_TRUE(check_ca_certificate(padded, "require"));
    for (const auto& [ca, mode] : std::vector<std::pair<std::string, std::string>>{
             {pem.certificate, "disable"}, {pem.certificate + pem.key, "require"}, {"not a certificate", "require"},
             {padded + "\n", "require"}}) {
        auto r = check_ca_certificate(ca, mode);
        ASSERT_FALSE(r) << mode;
        EXPECT_EQ(r.error(), CommandError("INPUT_TLS_INVALID", "请选择有效的 CA 证书并启用加密连接"));
    }
}

TEST_F(SqlTlsSessions, SessionFilesHoldExactlyWhatTheChildNeeds) {
    const auto& pem = session_pem();
    std::string id = random_uuid_v4();
    // The identity has to be stored before the session asks for it with client_certificate set to
    // true.
    ASSERT_TRUE(database_tls::client_tls_identity_store(credentials_, base_, id, pem.certificate, pem.key));
    // Escapes newlines alone, which is enough because PEM text has no quotes or backslashes.
    auto json_text = [](std::string_view s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    };
    fsys::path folder;
    {
        auto session = create_sql_tls_session(credentials_, base_, id, "verify-full", pem.certificate, true, std::nullopt);
        ASSERT_TRUE(session) << session.error();
        folder = session->folder();
        EXPECT_TRUE(folder.filename().string().starts_with(".sql-tls-session-"));
        // The prefix has 17 characters and a UUID in text form has 36.
        EXPECT_EQ(folder.filename().string().size(), 17u + 36u);
        EXPECT_EQ(fs::read_file(session->file()).value(), R"({"ca":")" + json_text(pem.certificate) + R"(","cert":")" +
                                                              json_text(pem.certificate) + R"(","key":")" +
                                                              json_text(pem.key) + R"(","mode":"verify-full"})");
        EXPECT_EQ(fs::read_file(session->ca().value()).value(), pem.certificate);
        EXPECT_EQ(fsys::status(folder).permissions() & fsys::perms::all, fsys::perms::owner_all);
    }
    // The block above ended the session's life, so its destructor must have removed the folder.
    // The shared tmp folder around it stays.
    EXPECT_FALSE(fsys::exists(folder));
    EXPECT_TRUE(fsys::is_directory(base_ / "tmp"));

    // Without a CA or identity their members are left out rather than written as null, and ca() is
    // empty.
    auto domain = create_sql_tls_session(credentials_, base_, id, "require", std::nullopt, false, "CORP");
    EXPECT_EQ(fs::read_file(domain->file()).value(), R"({"mode":"require","ntlmDomain":"CORP"})");
    EXPECT_FALSE(domain->ca());
    auto plain = create_sql_tls_session(credentials_, base_, id, "disable", std::nullopt, false, std::nullopt);
    EXPECT_EQ(fs::read_file(plain->file()).value(), R"({"mode":"disable"})");

    // An identity that is gone fails before any folder is made.
    auto missing = create_sql_tls_session(credentials_, base_, random_uuid_v4(), "require", std::nullopt, true, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "INPUT_CREDENTIAL_FAILED");
}

// A child killed mid-session leaves its folder without a held lock: the next session sweeps it.
TEST_F(SqlTlsSessions, FoldersOfEndedProcessesAreSwept) {
    fsys::path left;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGKILL ends the child before the session's destructor can run, so the folder and its
        // files stay behind while the kernel closes the lock descriptor.
        auto session = create_sql_tls_session(credentials_, base_, random_uuid_v4(), "require", std::nullopt, false, std::nullopt);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // base_ is new for this test, so the child's folder is the single entry in tmp.
    for (const auto& entry : fsys::directory_iterator(base_ / "tmp")) left = entry.path();
    ASSERT_FALSE(left.empty());
    ASSERT_TRUE(fsys::exists(left / "settings.json"));

    auto live = create_sql_tls_session(credentials_, base_, random_uuid_v4(), "require", std::nullopt, false, std::nullopt);
    ASSERT_TRUE(live);
    EXPECT_FALSE(fsys::exists(left));
    // Creating this session sweeps tmp again while live is still open. Losing its settings file
    // here would cut off a running child.
    auto next = create_sql_tls_session(credentials_, base_, random_uuid_v4(), "require", std::nullopt, false, std::nullopt);
    EXPECT_TRUE(fsys::exists(live->file()));  // a live session survives the sweep of another
}

}  // namespace
}  // namespace tellan::sql_connections

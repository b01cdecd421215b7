/*
 * Exercises the path of a client certificate and its key: the pair is checked, sealed into a file
 * under an owner's folder, opened again, and leased as plain files for one connection. The
 * openssl-made pairs are shared by the tests, while the fixture gives each test its own folder,
 * credential store and id. Tests that take a lease store an identity first, because the connection
 * names it only by folder and id. Sweeps then run beside held, half-made and abandoned lease
 * folders to fix which of them may be removed. The openssl command must be on the path, and the
 * lock and permission checks rely on POSIX behaviour.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "database_tls/client_identity.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::database_tls {
namespace {

namespace fsys = std::filesystem;

struct IdentityFiles {
    std::string certificate, key, encrypted_key, rsa_certificate, rsa_key;
};

// Pairs made once by openssl: an EC pair, an RSA pair and the EC key encrypted as PKCS#8.
const IdentityFiles& identity_files() {
    // The lambda runs on the first call only, so later tests reuse the same text instead of making
    // keys again. A file that can't be read becomes an empty string, which the first test catches
    // by asserting that the certificate isn't empty.
    static const IdentityFiles files = [] {
        // The process id keeps test processes that run side by side out of each other's folder.
        fsys::path dir = fsys::temp_directory_path() / ("tellan-tls-pairs-" + std::to_string(::getpid()));
        fsys::create_directories(dir);
        std::string d = dir.string();
        // The steps are chained with `&&`, so one failure gives a nonzero status for the whole
        // command. The order matters: the last step encrypts the ec.key that the first one wrote.
        // `-nodes` leaves the first two keys unencrypted, and only ec-enc.key needs a password.
        std::string cmd =
            "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
            "-out ec.pem -subj /CN=client -days 2 2>/dev/null && openssl req -x509 -newkey rsa:2048 -nodes "
            "-keyout rsa.key -out rsa.pem -subj /CN=client -days 2 2>/dev/null && openssl pkcs8 -topk8 -in ec.key "
            "-out ec-enc.key -passout pass:pw 2>/dev/null";
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda has to
        // return the files.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        auto read = [&](const char* name) { return fs::read_file(dir / name).value_or(""); };
        IdentityFiles f{read("ec.pem"), read("ec.key"), read("ec-enc.key"), read("rsa.pem"), read("rsa.key")};
        fsys::remove_all(dir);
        return f;
    }();
    return files;
}

class ClientIdentities : public ::testing::Test {
protected:
    ClientIdentities() { fsys::create_directories(base_); }
    // Removing root_ rather than base_ also takes the second owner's folder that one test makes
    // beside it.
    ~ClientIdentities() override { fsys::remove_all(root_); }

    // Must stay declared before base_, which is built from it. Members are initialised in
    // declaration order.
    fsys::path root_ = fsys::temp_directory_path() / ("tellan-tls-" + random_uuid_v4());
    fsys::path base_ = root_ / "sql-inputs" / std::string(64, 'a');
    // Starts empty for each test, which is what lets a test count the entries that storing an
    // identity leaves behind.
    platform::MemoryCredentialStore credentials_;
    std::string id_ = random_uuid_v4();
};

// A successful `false` is not invalid: it needs both a failed result and this exact code.
bool is_invalid(const Result<bool>& r) { return !r && r.error().code == "INPUT_TLS_INVALID"; }

TEST_F(ClientIdentities, PairsAreCheckedBeforeTheyAreKept) {
    const auto& f = identity_files();
    ASSERT_FALSE(f.certificate.empty());
    // The certificate in here does match the key, so its case can fail only because key text sits
    // beside it.
    std::string both = f.key + f.certificate;
    struct Case {
        const char* what;
        std::optional<std::string> cert, key;
        std::string mode;
        std::optional<bool> answer;  // none: INPUT_TLS_INVALID
    };
    // An answer of false means there is no identity to keep, and white space counts as nothing
    // given. The size cases pad with newlines, which leaves the PEM readable, so length alone
    // decides: a certificate of 262,144 bytes passes and one of 262,145 fails; for the key the
    // edge lies between 65,536 and 65,537.
    const Case cases[] = {
        {"nothing given", std::nullopt, std::nullopt, "disable", false},
        {"white space only", " \n", "\t", "require", false},
        {"only a certificate", f.certificate, std::nullopt, "require", std::nullopt},
        {"only a key", std::nullopt, f.key, "require", std::nullopt},
        {"EC pair", f.certificate, f.key, "verify-full", true},
        {"RSA pair", f.rsa_certificate, f.rsa_key, "verify-ca", true},
        {"TLS mode prefer", f.certificate, f.key, "prefer", std::nullopt},
        {"TLS mode in capitals", f.certificate, f.key, "REQUIRE", std::nullopt},
        {"no TLS mode", f.certificate, f.key, "", std::nullopt},
        {"encrypted key", f.certificate, f.encrypted_key, "require", std::nullopt},
        {"certificate holding a key", both, f.key, "require", std::nullopt},
        {"key text without a key", f.certificate, f.certificate, "require", std::nullopt},
        {"certificate text without a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         f.key, "require", std::nullopt},
        {"certificate at the size limit", f.certificate + std::string(262'144 - f.certificate.size(), '\n'), f.key,
         "require", true},
        {"certificate over the size limit", f.certificate + std::string(262'145 - f.certificate.size(), '\n'), f.key,
         "require", std::nullopt},
        {"key at the size limit", f.certificate, f.key + std::string(65'536 - f.key.size(), '\n'), "require", true},
        {"key over the size limit", f.certificate, f.key + std::string(65'537 - f.key.size(), '\n'), "require",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = client_key_pem_check(c.cert, c.key, c.mode);
        if (c.answer) {
            // ASSERT here, because the next line reads the value and a failed result has none.
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(*r, *c.answer) << c.what;
        } else {
            EXPECT_TRUE(is_invalid(r)) << c.what;
        }
    }
}

TEST_F(ClientIdentities, IdentityFilesAreSealedToTheirOwnerFolderAndId) {
    const auto& f = identity_files();
    ASSERT_TRUE(client_tls_identity_store(credentials_, base_, id_, f.certificate, f.key));
    auto path = client_tls_identity_path(base_, id_);
    ASSERT_TRUE(path);
    auto sealed = fs::read_file(*path);
    ASSERT_TRUE(sealed);
    // The PEM marker would show up in the file if either half had been written as plain text.
    EXPECT_EQ(sealed->find("BEGIN"), std::string::npos);
    // The mask drops the set-id and sticky bits, so exactly read and write for the owner (0600)
    // must remain.
    EXPECT_EQ(fsys::status(*path).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);

    auto loaded = client_tls_identity_load(credentials_, base_, id_, "require");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->certificate, f.certificate);
    EXPECT_EQ(loaded->key, f.key);

    // A second store under the id fails and leaves the first file readable.
    auto again = client_tls_identity_store(credentials_, base_, id_, f.rsa_certificate, f.rsa_key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "INPUT_CREDENTIAL_FAILED");
    EXPECT_EQ(client_tls_identity_load(credentials_, base_, id_, "require")->key, f.key);

    // The identity is usable only while the connection's TLS mode allows one.
    auto wrong_mode = client_tls_identity_load(credentials_, base_, id_, "prefer");
    ASSERT_FALSE(wrong_mode);
    EXPECT_EQ(wrong_mode.error().code, "INPUT_TLS_INVALID");

    // Copied under another id or into another owner's folder, the file does not open.
    std::string other_id = random_uuid_v4();
    fsys::copy_file(*path, *client_tls_identity_path(base_, other_id));
    fsys::path other_base = root_ / "sql-inputs" / std::string(64, 'b');
    // copy_file doesn't make missing parent folders, and nothing has been stored for this second
    // owner yet, so the folder is made by hand.
    fsys::create_directories(other_base / "certificates");
    fsys::copy_file(*path, *client_tls_identity_path(other_base, id_));
    // Each pair changes one thing: the same owner with another id, then another owner with the
    // same id. The bytes are identical, so a failure shows that the place itself is part of what
    // is sealed.
    for (auto [folder, id] : {std::pair{base_, other_id}, std::pair{other_base, id_}}) {
        auto moved = client_tls_identity_load(credentials_, folder, id, "require");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code, "INPUT_CREDENTIAL_FAILED");
    }

    // Another user's key (a store without this one's) opens nothing.
    platform::MemoryCredentialStore other_user;
    EXPECT_FALSE(client_tls_identity_load(other_user, base_, id_, "require"));
}

TEST_F(ClientIdentities, BadIdsAndOversizedFilesFailWithoutReading) {
    const auto& f = identity_files();
    // The last id is 33 hex digits, one more than a UUID without dashes has.
    for (std::string id : {"", "not-a-uuid", "../escape", "0123456789abcdef0123456789abcdef0"}) {
        auto stored = client_tls_identity_store(credentials_, base_, id, f.certificate, f.key);
        ASSERT_FALSE(stored) << id;
        EXPECT_EQ(stored.error().code, "INPUT_CREDENTIAL_FAILED");
        // base_ exists already, so the absent subfolder shows that the id was refused before
        // anything was made on disk.
        EXPECT_FALSE(fsys::exists(base_ / "certificates")) << id;
    }
    ASSERT_TRUE(client_tls_identity_store(credentials_, base_, id_, f.certificate, f.key));
    auto path = *client_tls_identity_path(base_, id_);
    // Grows a valid file to one byte over the limit, so its size is the first thing wrong with it.
    fsys::resize_file(path, kIdentityFileMaxBytes + 1);
    auto big = client_tls_identity_load(credentials_, base_, id_, "require");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, "INPUT_CREDENTIAL_FAILED");
    // The sealing key is made once, in the credential store, not in any file.
    EXPECT_EQ(credentials_.size(), 1u);
}

TEST_F(ClientIdentities, LeasesHoldThePairOnlyWhileHeld) {
    const auto& f = identity_files();
    ASSERT_TRUE(client_tls_identity_store(credentials_, base_, id_, f.certificate, f.key));
    // With no certificate wanted the call succeeds and holds an empty optional. Callers can thus
    // tell "no lease needed" from an error.
    auto without = database_tls_lease_files(credentials_, json::parse(R"({"clientCertificate":false})").value());
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->has_value());

    // The path goes into the JSON unescaped, so the temp folder's name must hold no quote or
    // backslash.
    auto connection = json::parse(R"({"clientCertificate":true,"tlsRoot":")" + base_.string() + R"(","id":")" + id_ +
                                  R"(","sslMode":"verify-full"})");
    ASSERT_TRUE(connection);
    // Declared outside the block so that the path can still be checked once the lease is gone.
    fsys::path folder;
    {
        auto lease = database_tls_lease_files(credentials_, *connection);
        ASSERT_TRUE(lease) << lease.error();
        ASSERT_TRUE(lease->has_value());
        folder = (*lease)->folder();
        std::string name = folder.filename().string();
        EXPECT_TRUE(name.starts_with(".tls-session-")) << name;
        // The prefix has 13 characters and a UUID 36, so the name is 49 long with nothing after
        // the UUID.
        EXPECT_EQ(name.size(), 13u + 36u);
        EXPECT_EQ(fs::read_file((*lease)->certificate_path()).value_or(""), f.certificate);
        EXPECT_EQ(fs::read_file((*lease)->key_path()).value_or(""), f.key);
        EXPECT_EQ(fsys::status(folder).permissions() & fsys::perms::all, fsys::perms::owner_all);
        EXPECT_EQ(fsys::status((*lease)->key_path()).permissions() & fsys::perms::all,
                  fsys::perms::owner_read | fsys::perms::owner_write);
        // A sweep while the lease is held leaves it alone.
        stale_tls_lease_sweep(base_);
        EXPECT_TRUE(fsys::exists((*lease)->key_path()));
    }
    // Leaving the block destroyed the lease, and its folder has to go with it.
    EXPECT_FALSE(fsys::exists(folder));

    // Once a certificate is asked for, incomplete connection data is an error and not an empty
    // lease.
    auto missing_root = database_tls_lease_files(credentials_, json::parse(R"({"clientCertificate":true,"id":"x"})").value());
    ASSERT_FALSE(missing_root);
    EXPECT_EQ(missing_root.error().code, "INPUT_CREDENTIAL_FAILED");
}

// Leases made while another connection's sweep runs again and again: a sweep may look at a
// new lease between its `.lease` being made and locked, and every lease still keeps its pair
// for as long as it is held.
TEST_F(ClientIdentities, LeasesMadeBesideASweepKeepTheirPair) {
    const auto& f = identity_files();
    ASSERT_TRUE(client_tls_identity_store(credentials_, base_, id_, f.certificate, f.key));
    auto connection = json::parse(R"({"clientCertificate":true,"tlsRoot":")" + base_.string() + R"(","id":")" + id_ +
                                  R"(","sslMode":"verify-full"})");
    ASSERT_TRUE(connection);
    // Atomic because the main thread writes it while the sweeper reads it.
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop) stale_tls_lease_sweep(base_);
    });
    // Counted and checked after the join. An ASSERT inside the loop would leave the test with the
    // thread still joinable, and destroying such a thread ends the process.
    int failed = 0, lost = 0;
    for (int i = 0; i < 600; ++i) {
        auto lease = database_tls_lease_files(credentials_, *connection);
        if (!lease || !lease->has_value()) {
            ++failed;
            continue;
        }
        // A few sweeps pass while the lease is held.
        for (int wait = 0; wait < 3; ++wait) std::this_thread::yield();
        // A key file that has vanished reads as an empty string, which differs from the key and so
        // counts as lost.
        if (fs::read_file((*lease)->key_path()).value_or("") != f.key) ++lost;
    }
    // Set before the join, which would otherwise wait forever. The join in turn comes before the
    // fixture removes the folder being swept.
    stop = true;
    sweeper.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0);
}

TEST_F(ClientIdentities, TheSweepTakesOnlyAbandonedLeases) {
    fsys::path certificates = base_ / "certificates";
    fsys::create_directories(certificates);
    // Makes a folder holding both pair files and, if asked, an empty `.lease`. Nobody locks that
    // file here, so the folder looks like one whose holder has gone.
    auto lease_dir = [&](const std::string& name, bool with_lease) {
        fsys::path dir = certificates / name;
        fsys::create_directories(dir);
        std::ofstream(dir / "client.pem") << "cert";
        std::ofstream(dir / "client.key") << "key";
        if (with_lease) std::ofstream(dir / ".lease");
        return dir;
    };
    fsys::path abandoned = lease_dir(".tls-session-" + random_uuid_v4(), true);
    fsys::path live = lease_dir(".tls-session-" + random_uuid_v4(), true);
    // flock belongs to the open file description, so a sweep that opens the file anew meets this
    // lock even within one process. The descriptor must stay open until the sweep is over.
    int held = ::open((live / ".lease").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The extra file is none of a lease's own, so the sweep takes the pair but has to leave that
    // file and the folder around it.
    fsys::path crowded = lease_dir(".tls-session-" + random_uuid_v4(), true);
    std::ofstream(crowded / "other") << "x";
    // Has an unlocked `.lease` too, so only its name, which doesn't end in a UUID, protects it.
    fsys::path not_uuid = lease_dir(".tls-session-abc", true);
    std::ofstream(certificates / (".tls-session-" + random_uuid_v4())) << "plain file";
    fsys::path target = lease_dir("elsewhere", true);
    // The link's name is a proper lease name and its target holds a full pair, so a sweep that
    // followed links would empty a folder outside its reach.
    fsys::path link = certificates / (".tls-session-" + random_uuid_v4());
    fsys::create_directory_symlink(target, link);
    // Left without `.lease` by a crash (its lock file perhaps still being made): kept while
    // fresh, swept whole once stale.
    fsys::path fresh = lease_dir(".tls-session-" + random_uuid_v4(), false);
    fsys::path stale = lease_dir(".tls-session-" + random_uuid_v4(), false);
    std::ofstream(stale / std::string(kLeaseMakingName));
    // Done last, because making a file inside the folder would set its time to now again. Five
    // seconds past the age limit is enough to count as stale.
    fsys::last_write_time(stale, fsys::file_time_type::clock::now() - kStaleLeaseAge - std::chrono::seconds(5));

    stale_tls_lease_sweep(base_);

    // This folder is as new as `fresh`: an unlocked `.lease` is enough for removal, and age
    // matters only where that file is missing.
    EXPECT_FALSE(fsys::exists(abandoned));
    EXPECT_TRUE(fsys::exists(live / "client.key"));
    EXPECT_TRUE(fsys::exists(crowded / "other"));
    EXPECT_FALSE(fsys::exists(crowded / "client.key"));
    EXPECT_TRUE(fsys::exists(not_uuid / "client.key"));
    EXPECT_TRUE(fsys::is_symlink(link));
    EXPECT_TRUE(fsys::exists(target / "client.key"));
    EXPECT_TRUE(fsys::exists(fresh / "client.key"));
    EXPECT_FALSE(fsys::exists(stale));
    ::close(held);
}

}  // namespace
}  // namespace tellan::database_tls

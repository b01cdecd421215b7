/*
 * Tests how saved SQL connections are listed, stored, limited and removed, together with their
 * passwords and client identities. The fixture runs the real commands over a credential store in
 * memory, while many tests also write connections.json directly or call the store functions, so
 * both sides of the stored form are checked. Commands and direct calls meet in folder(), which
 * depends on the current user_. A last test, outside the fixture, saves from several processes
 * into one shared folder.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/account.hpp"
#include "app/command_vocabulary.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/vocabulary_check.hpp"
#include "database_tls/client_identity.hpp"
#include "services/service_state.hpp"
#include "sql_connections/connection_list.hpp"
#include "sql_connections/sql_commands.hpp"
#include "sql_connections/sql_store.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/reader.hpp"

namespace tellan::sql_connections {
namespace {

namespace fsys = std::filesystem;

// The values are positional, so their order must match the struct: id, name, kind, host, port,
// database, user, relativePath, fileRoot, sslMode, sslRootCert, clientCertificate, authMode,
// domain.
SqlConnection sample_connection(std::string id) {
    return SqlConnection{std::move(id), "仓库", "mysql", "db.example", 3306, "sales", "reader", std::nullopt,
                         std::nullopt, "require", std::nullopt, false, "password", std::nullopt};
}

class SqlConnectionStore : public ::testing::Test {
protected:
    SqlConnectionStore() {
        add_sql_connection_commands(harness_.table());
        harness_.state().manage<services::ServiceState>(std::make_shared<services::ServiceState>(
            harness_.app().data_dir / "agent-services.json", credentials_, services::BrowserOpener{}));
        // Captures this rather than a copy, so a test can switch accounts or sign out by changing
        // user_ between calls. An empty user_ stands for nobody signed in.
        harness_.state().emplace<app::AccountSource>(app::AccountSource{[this]() -> Result<std::string> {
            if (user_.empty()) return fail("AUTH_REQUIRED", "请先登录 Tellan");
            return user_;
        }});
    }
    ~SqlConnectionStore() override {
        std::error_code ec;
        fsys::remove_all(harness_.app().data_dir / "sql-inputs", ec);
    }

    // Worked out anew on each call, so it follows user_. A test that needs the earlier account's
    // folder must keep the path before it changes user_.
    fsys::path folder() { return sql_inputs_dir(harness_.app().data_dir, user_).value(); }
    SqlStore store() { return {harness_.app().data_dir, credentials_.get()}; }
    json::Value list() {
        auto reply = harness_.call("sql_connections_list");
        EXPECT_TRUE(reply.ok) << reply.json;
        return json::parse(reply.json).value_or(json::Value());
    }
    // The id is pasted into the JSON unescaped, so pass ids without quotes or backslashes, such as
    // UUIDs.
    app::InvokeReply remove(const std::string& id) {
        return harness_.call_json("sql_connection_remove", R"({"connectionId":")" + id + R"("})");
    }
    // Saves a record with a password, as a completed save leaves it.
    void save_with_password(const SqlConnection& c, const std::string& password) {
        // A failed ASSERT leaves this helper but not the calling test, which goes on with whatever
        // was saved up to then.
        ASSERT_TRUE(save_sql_connection(folder(), c));
        ASSERT_TRUE(sql_password_entry(credentials_.get(), folder(), c.id)->write(password));
    }

    app::testing::AppHarness harness_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    std::string user_ = "user-1";
};

TEST_F(SqlConnectionStore, CommandsFollowTheirRows) {
    // Compares the parameters registered for a command with those its vocabulary row declares, so
    // a change on one side alone fails here.
    for (std::string name : {"sql_connections_list", "sql_connection_remove", "sql_connection_save",
                             "sql_connection_connect", "sql_objects_search", "sql_query"}) {
        const auto* row = app::vocabulary_entry(name);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(app::testing::MatchesRow(harness_.table().find(name)->params, *app::vocabulary_params(*row))) << name;
    }
}

TEST_F(SqlConnectionStore, ListingAnEmptyAccountCreatesOnlyItsFolder) {
    // The path is put together by hand from the SHA-256 of the user id. This pins the layout on
    // disk without relying on sql_inputs_dir, and lets the test see that the folder is absent
    // before the first listing.
    fsys::path expected = harness_.app().data_dir / "sql-inputs" / sha256_hex(user_);
    ASSERT_FALSE(fsys::exists(expected));
    auto answer = list();
    ASSERT_TRUE(answer.is_object());
    EXPECT_TRUE(answer["connections"].as_array().empty());
    EXPECT_TRUE(fsys::is_directory(expected));
    // Listing must not leave a list or a lock file behind for an account that has saved nothing.
    EXPECT_FALSE(fsys::exists(folder() / "connections.json"));
    EXPECT_FALSE(fsys::exists(folder() / "connections.lock"));
    // Masking with perms::all keeps the nine permission bits, so the folder must be exactly 0700,
    // with no access for group or others.
    EXPECT_EQ(fsys::status(folder()).permissions() & fsys::perms::all, fsys::perms::owner_all);

    // With user_ empty the account source fails, and the command must pass on its AUTH_REQUIRED
    // code instead of answering with an empty list.
    user_.clear();
    auto refused = harness_.call("sql_connections_list");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("AUTH_REQUIRED"), std::string::npos);
}

// Pins which stored texts the loader takes. A missing optional key gets its default and an unknown
// key is skipped, but a null is refused for clientCertificate and authMode while it is accepted
// for host. One bad record makes the whole list fail.
TEST_F(SqlConnectionStore, StoredListsAreReadStrictly) {
    const std::string full =
        R"({"id":"a","name":"n","kind":"mysql","host":"h","port":3306,"database":"d","user":"u","relativePath":null,)"
        R"("fileRoot":null,"sslMode":"require","sslRootCert":"PEM","clientCertificate":true,"authMode":"ntlm","domain":"CORP"})";
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The port cases sit just outside the 16-bit range of 0 to 65535. A repeated key is refused
    // rather than letting one of its two values win.
    const Case cases[] = {
        {"full record", "[" + full + "]", true},
        {"blanks around the array", " \r\n\t[" + full + "]\n ", true},
        {"defaults", R"([{"id":"a","name":"n","kind":"sqlite","database":"d","sslMode":"disable"}])", true},
        {"unknown key skipped", R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","extra":[1]}])", true},
        {"null host", R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","host":null}])", true},
        {"no sslMode", R"([{"id":"a","name":"n","kind":"k","database":"d"}])", false},
        {"null clientCertificate",
         R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","clientCertificate":null}])", false},
        {"null authMode", R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","authMode":null}])", false},
        {"port 65536", R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","port":65536}])", false},
        {"port -1", R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","port":-1}])", false},
        {"key twice", R"([{"id":"a","id":"b","name":"n","kind":"k","database":"d","sslMode":"s"}])", false},
        {"text after the array", "[" + full + "]x", false},
        {"byte-order mark", "\xEF\xBB\xBF[" + full + "]", false},
        {"not an array", full, false},
    };
    // The cases write connections.json without going through a save, so the folder has to exist
    // first.
    fsys::create_directories(folder());
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::atomic_write(folder() / "connections.json", c.text));
        auto loaded = load_sql_connections(folder());
        EXPECT_EQ(loaded.has_value(), c.valid) << c.what;
        // error() may not be called on a result that holds a value. If a bad text is wrongly
        // accepted, the EXPECT above reports it and this check is passed over.
        if (!c.valid && !loaded) {
            EXPECT_EQ(loaded.error(), CommandError("INPUT_STORAGE_FAILED", "连接配置无效")) << c.what;
        }
    }
    ASSERT_TRUE(fs::atomic_write(folder() / "connections.json",
                                 R"([{"id":"a","name":"n","kind":"k","database":"d","sslMode":"s","host":null}])"));
    auto defaults = load_sql_connections(folder());
    ASSERT_TRUE(defaults);
    // authMode and clientCertificate are absent from this record, so these values come from the
    // loader. The null host reads the same as a missing one.
    EXPECT_EQ((*defaults)[0].authMode, "password");
    EXPECT_FALSE((*defaults)[0].clientCertificate);
    EXPECT_FALSE((*defaults)[0].host);

    // The listed view: no file root or certificate text, a custom CA flag, always read-only.
    ASSERT_TRUE(fs::atomic_write(folder() / "connections.json", "[" + full + "]"));
    // Listing turns sslRootCert "PEM" into customCa true and drops fileRoot "/"-style paths
    // altogether, so the caller learns that a CA is set but not its text. The comparison covers
    // the whole object, so an extra key in the view fails too.
    auto view = list()["connections"].as_array().at(0);
    EXPECT_EQ(view, json::parse(R"({"id":"a","name":"n","kind":"mysql","host":"h","port":3306,"database":"d",)"
                                R"("user":"u","relativePath":null,"sslMode":"require","customCa":true,)"
                                R"("clientCertificate":true,"authMode":"ntlm","domain":"CORP","readOnly":true})")
                        .value());
}

TEST_F(SqlConnectionStore, ListSizeLimits) {
    fsys::create_directories(folder());
    // 4 MiB exactly is read; one byte more is not.
    std::string record = R"({"id":"a","name":"n","kind":"k","database":"d","sslMode":"s"})";
    std::string text = "[" + record + "]";
    // Spaces after the closing bracket are valid JSON whitespace, so the padding changes the size
    // and not the content. The text ends up at exactly kConnectionListMaxBytes, and the extra
    // space written below takes it one byte over.
    text.append(kConnectionListMaxBytes - text.size(), ' ');
    ASSERT_TRUE(fs::atomic_write(folder() / "connections.json", text));
    EXPECT_TRUE(load_sql_connections(folder()));
    ASSERT_TRUE(fs::atomic_write(folder() / "connections.json", text + " "));
    EXPECT_EQ(load_sql_connections(folder()).error(), CommandError("INPUT_STORAGE_FAILED", "连接配置不可读或过大"));

    // 199 saved: one more fits; at 200 a save is refused and the file stays byte for byte.
    fsys::remove(folder() / "connections.json");
    // The loop saves 199 records and the next line the 200th, which is the last that fits. Fresh
    // UUIDs keep the ids distinct.
    for (int i = 0; i < 199; ++i) ASSERT_TRUE(save_sql_connection(folder(), sample_connection(random_uuid_v4())));
    ASSERT_TRUE(save_sql_connection(folder(), sample_connection(random_uuid_v4())));
    // Taken at the full 200 records, so the comparison after the refused save shows that the file
    // was not rewritten, even with equal content.
    auto before = fs::read_file(folder() / "connections.json").value();
    auto refused = save_sql_connection(folder(), sample_connection(random_uuid_v4()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError("INPUT_TOO_LARGE", "已保存的数据库连接超过上限"));
    EXPECT_EQ(fs::read_file(folder() / "connections.json").value(), before);
    EXPECT_EQ(load_sql_connections(folder())->size(), 200u);
}

TEST_F(SqlConnectionStore, SavedRecordsKeepTheirStoredForm) {
    fsys::create_directories(folder());
    auto file_db = SqlConnection{"f", "本地", "sqlite", std::nullopt, std::nullopt, "main", std::nullopt,
                                 "data/a.gpkg", "/home/u/工作", "disable", std::nullopt, false, "password", std::nullopt};
    ASSERT_TRUE(save_sql_connection(folder(), file_db));
    // Fixes the exact stored bytes: key order, no spaces, absent values written as null, and
    // non-ASCII text left unescaped. A change here alters the form in which existing lists are
    // kept.
    EXPECT_EQ(fs::read_file(folder() / "connections.json").value(),
              R"([{"id":"f","name":"本地","kind":"sqlite","host":null,"port":null,"database":"main","user":null,)"
              R"("relativePath":"data/a.gpkg","fileRoot":"/home/u/工作","sslMode":"disable","sslRootCert":null,)"
              R"("clientCertificate":false,"authMode":"password","domain":null}])");
    EXPECT_EQ(load_sql_connections(folder())->front(), file_db);

    // The byte 0xFF cannot occur in UTF-8, so this path has no valid JSON form and the save must
    // be refused instead of storing altered text.
    file_db.fileRoot = std::string("/bad\xff");
    EXPECT_EQ(save_sql_connection(folder(), file_db).error(), CommandError("INPUT_STORAGE_FAILED", "连接配置无效"));
}

// Removal has to clear three places: the records in connections.json, the client identity file and
// the password in the credential store. The second connection shows that nothing belonging to
// another id is touched.
TEST_F(SqlConnectionStore, RemovalTakesRecordsIdentityAndPassword) {
    std::string id = random_uuid_v4();
    save_with_password(sample_connection(id), "pw-1");
    save_with_password(sample_connection("kept"), "pw-2");
    // A save appends without looking for an equal id, so the list now holds three records.
    // Removing the id must drop both of its records, which leaves one.
    ASSERT_TRUE(save_sql_connection(folder(), sample_connection(id)));  // the same id twice
    fsys::path identity = *database_tls::client_tls_identity_path(folder(), id);
    fsys::create_directories(identity.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // removal. Its content need not be a real identity, because the test asks just whether the
    // file is gone.
    std::ofstream(identity) << "sealed";

    auto reply = remove(id);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
    auto left = load_sql_connections(folder()).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "kept");
    EXPECT_FALSE(fsys::exists(identity));
    EXPECT_FALSE(sql_password_entry(credentials_.get(), folder(), id)->read());
    EXPECT_TRUE(sql_password_entry(credentials_.get(), folder(), "kept")->read());

    // An id that is not saved: refused, nothing written, no temporary file.
    auto before = fs::read_file(folder() / "connections.json").value();
    // The first removal took the record, so the same id is now unknown. The bytes saved above show
    // that this refusal leaves the list alone.
    auto missing = remove(id);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.json.find("INPUT_CONNECTION_NOT_FOUND"), std::string::npos);
    EXPECT_EQ(fs::read_file(folder() / "connections.json").value(), before);
    for (const auto& entry : fsys::directory_iterator(folder()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

    // A non-UUID id loses its record and password; the last removal leaves "[]".
    ASSERT_TRUE(remove("kept").ok);
    EXPECT_FALSE(sql_password_entry(credentials_.get(), folder(), "kept")->read());
    EXPECT_EQ(fs::read_file(folder() / "connections.json").value(), "[]");
}

// The record leaves the list even when the credential store cannot delete the password. The
// leftover is remembered in the folder, and a later command finishes the deletion once the store
// works again.
TEST_F(SqlConnectionStore, APasswordLeftByAFailedDeletionGoesWithTheNextChange) {
    std::string id = random_uuid_v4();
    save_with_password(sample_connection(id), "secret-pw");
    // From here the credential store fails, so the removal reports an error although the list is
    // already empty afterwards.
    credentials_->set_unavailable(true);
    auto failed = remove(id);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.json.find("INPUT_CREDENTIAL_FAILED"), std::string::npos);
    EXPECT_TRUE(load_sql_connections(folder())->empty());
    // Repeating the removal does not help the user, since the record is gone and the answer
    // changes to not found. The cleanup therefore cannot depend on a second removal of the same
    // id.
    auto again = remove(id);
    EXPECT_NE(again.json.find("INPUT_CONNECTION_NOT_FOUND"), std::string::npos);

    credentials_->set_unavailable(false);
    // Proves that the password outlived the failed removal; without this the check after list()
    // would pass for the wrong reason.
    ASSERT_TRUE(sql_password_entry(credentials_.get(), folder(), id)->read());
    // Even a plain listing retries the pending deletion. password-removals.json must be gone
    // afterwards, as nothing is left to delete.
    list();
    EXPECT_FALSE(sql_password_entry(credentials_.get(), folder(), id)->read());
    EXPECT_FALSE(fsys::exists(folder() / "password-removals.json"));
}

TEST_F(SqlConnectionStore, AccountsHaveTheirOwnFoldersAndPasswordNames) {
    std::string id = random_uuid_v4();
    save_with_password(sample_connection(id), "first");
    // Kept before the switch, because folder() answers for user-2 from the next line on.
    fsys::path first = folder();
    user_ = "user-2";
    EXPECT_NE(folder(), first);
    EXPECT_TRUE(list()["connections"].as_array().empty());
    // The entry is given a folder and an id but no user, yet its name starts with the owner key of
    // user-1. The same connection id in two accounts therefore names two different passwords.
    EXPECT_EQ(sql_password_entry(credentials_.get(), first, id)->user(), owner_key("user-1") + ":" + id);
    EXPECT_NE(sql_password_entry(credentials_.get(), folder(), id)->user(),
              sql_password_entry(credentials_.get(), first, id)->user());
    EXPECT_EQ(owner_key("user-1"), sha256_hex("user-1"));
}

// Saves from several processes at once all end up in the list.
TEST(SqlConnectionStoreProcesses, ConcurrentSavesAreNotLost) {
    fsys::path folder = fsys::temp_directory_path() / ("tellan-sql-store-" + random_uuid_v4());
    fsys::create_directories(folder);
    // Four processes with ten saves each make 40 records, well below the limit of 200, so a lower
    // count means a lost save. The ids run from "0-0" to "3-9" and do not collide.
    constexpr int kProcesses = 4, kEach = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            // The save stands to the left of && so that it still runs after an earlier one has
            // failed.
            for (int i = 0; i < kEach; ++i)
                ok = save_sql_connection(folder, sample_connection(std::to_string(p) + "-" + std::to_string(i))) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children must have ended before the list is read, or the count could be taken too early.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto list = load_sql_connections(folder);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), static_cast<std::size_t>(kProcesses * kEach));
    fsys::remove_all(folder);
}

}  // namespace
}  // namespace tellan::sql_connections

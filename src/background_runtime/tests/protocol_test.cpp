// The wire records, the token, the fingerprint and the token's two homes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "background_runtime/protocol.hpp"
#include "background_runtime/token_vault.hpp"
#include "fixture.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::background_runtime {
namespace {

// Calls the wire records, bearer, fingerprint and token vault directly, with no runtime process
// started. Records are compared as whole texts, so member order counts as much as content. The
// fingerprint tests write small files and altered copies of the running test program into a new
// folder and digest them. The vault tests move the token between its two homes by swapping the
// store: one in memory that can be switched off, a null one, and one that blocks until it is
// released.
TEST(Wire, RequestsAreExactlyCommandAndArgs) {
    struct Case {
        std::string_view body;
        bool accepted;
    };
    // The second case shows that member order and outer spaces do not matter. The sixth repeats a
    // key and the eighth has a second value after the first; both are refused whole rather than
    // read in part.
    const Case cases[] = {
        {R"({"command":"runtime_status","args":{}})", true},
        {R"( {"args":{"x":1},"command":"jobs_list"} )", true},
        {R"({"command":"runtime_status"})", false},
        {R"({"command":"runtime_status","args":[]})", false},
        {R"({"command":"runtime_status","args":{},"extra":1})", false},
        {R"({"command":"runtime_status","args":{},"command":"x"})", false},
        {R"({"command":7,"args":{}})", false},
        {R"({"command":"runtime_status","args":{}} {})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_request(c.body).has_value(), c.accepted) << c.body;
    // The writer puts "args" first, although the reader takes either order.
    EXPECT_EQ(request_body("jobs_list", json::Value(json::Object{})), R"({"args":{},"command":"jobs_list"})");
}

TEST(Wire, EnvelopesAndEndpoints) {
    // Both envelopes come out with their keys in alphabetical order, so "error" stands before "ok"
    // while "result" stands after it.
    EXPECT_EQ(envelope(json::object({{"stopped", true}})), R"({"ok":true,"result":{"stopped":true}})");
    EXPECT_EQ(envelope(std::unexpected(failure("BACKGROUND_AUTH", "后台请求未通过认证"))),
              R"({"error":{"code":"BACKGROUND_AUTH","message":"后台请求未通过认证"},"ok":false})");

    Endpoint endpoint{43123, 4242, 1, std::string(64, 'a')};
    // Unlike the envelopes, this record is not sorted: it keeps port, pid, protocol, fingerprint.
    EXPECT_EQ(endpoint_text(endpoint),
              R"({"port":43123,"pid":4242,"protocol":1,"fingerprint":")" + std::string(64, 'a') + R"("})");
    EXPECT_EQ(read_endpoint_text(endpoint_text(endpoint)).value(), endpoint);
    // Each text breaks one rule: an unknown member, a port above 65535, a missing fingerprint, a
    // repeated pid, and a port given as text.
    for (std::string_view bad : {
             R"({"port":1,"pid":2,"protocol":1,"fingerprint":"f","host":"x"})",
             R"({"port":70000,"pid":2,"protocol":1,"fingerprint":"f"})",
             R"({"port":1,"pid":2,"protocol":1})",
             R"({"port":1,"pid":2,"pid":3,"protocol":1,"fingerprint":"f"})",
             R"({"port":"1","pid":2,"protocol":1,"fingerprint":"f"})",
         })
        EXPECT_FALSE(read_endpoint_text(bad)) << bad;
    // Another protocol number still reads: the reader checks the record's shape and leaves a
    // version mismatch to its caller.
    EXPECT_TRUE(read_endpoint_text(R"({"fingerprint":"f","protocol":2,"pid":2,"port":1})"));
}

TEST(Token, BearerAndComparison) {
    std::string bearer = make_bearer();
    EXPECT_TRUE(std::regex_match(bearer, std::regex("Bearer [0-9a-f]{64}")));
    EXPECT_NE(bearer, make_bearer());
    // Each half is a version-4 UUID in simple form.
    EXPECT_EQ(bearer[7 + 12], '4');
    // The version digit follows 8 + 4 digits of a UUID, so it has index 12 in its half. Here 7
    // characters of "Bearer " and the 32 digits of the first half come before it, which makes
    // index 51.
    EXPECT_EQ(bearer[7 + 32 + 12], '4');

    std::string changed = bearer;
    // Swaps the last digit for another hex digit, so that length and alphabet stay right and the
    // comparison has to reach the end to refuse it.
    changed.back() = changed.back() == '0' ? '1' : '0';
    std::string lower = "bearer " + bearer.substr(7);
    for (const auto& [supplied, ok] : std::vector<std::pair<std::string, bool>>{
             {bearer, true}, {changed, false}, {lower, false}, {bearer.substr(0, bearer.size() - 1), false}, {"", false}})
        EXPECT_EQ(authorized(supplied, bearer), ok) << supplied;

    EXPECT_EQ(credential_user("/data/dir"), "runtime-" + sha256_hex("/data/dir"));
    // The user name is a digest of the path as text, with no normalising. Both sides must spell
    // the folder alike, or they look for different entries.
    EXPECT_NE(credential_user("/data/dir"), credential_user("/data/dir/"));
}

TEST(Fingerprint, DigestOfTheExecutableWithItsFallbacks) {
    auto dir = testing::fresh_dir("fingerprint");
    auto file = dir / "program";
    std::ofstream(file) << "some bytes of a program";
    // Plain text has no ELF header, so the digest covers the whole content.
    EXPECT_EQ(fingerprint_of(file), sha256_hex("some bytes of a program"));
    // A file that opens but fails to read: the bytes so far and the marker.
    EXPECT_EQ(fingerprint_of(dir), sha256_hex("unreadable-runtime"));
    // One that cannot be opened: the same build identity in every process of the build.
    EXPECT_EQ(fingerprint_of(dir / "missing"), build_identity_fingerprint());
    EXPECT_NE(build_identity_fingerprint(), sha256_hex("0.2.17"));

    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(fingerprint(), fingerprint_of(exe));
    // Equal addresses: repeated calls hand out one stored value, not a new string.
    EXPECT_EQ(&fingerprint(), &fingerprint());
}

TEST(Fingerprint, AnExecutableIsKnownByItsBuildId) {
    auto dir = testing::fresh_dir("fingerprint-elf");
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    const testing::BuiltProgram built = testing::read_built_program(self);
    ASSERT_NE(built.build_id_at, std::string::npos);
    const std::string& bytes = built.bytes;
    const auto at = built.build_id_at;

    // Writes the content under a new name and returns its fingerprint, so each variant below is
    // one call.
    auto copy = [&](const char* name, std::string content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return fingerprint_of(dir / name);
    };
    const std::string same = copy("same", bytes);
    EXPECT_EQ(same, fingerprint_of(self));
    // The build ID decides here; a digest of the whole file would equal the right-hand side.
    EXPECT_NE(same, sha256_hex(bytes));
    // Another build ID is another executable; bytes outside the notes are not read.
    std::string relinked = bytes;
    // Flips one bit of the ID's first byte in place. The length stays the same, so the notes still
    // parse and only the ID differs.
    relinked[at] = static_cast<char>(relinked[at] ^ 1);
    EXPECT_NE(copy("relinked", relinked), same);
    std::string tail_changed = bytes;
    tail_changed.back() = static_cast<char>(tail_changed.back() ^ 1);
    EXPECT_EQ(copy("tail", tail_changed), same);
    // An ELF header whose notes cannot be read falls back to the bytes.
    EXPECT_EQ(copy("cut", bytes.substr(0, 64)), sha256_hex(bytes.substr(0, 64)));
}

TEST(TokenVault, SecretServiceEntryOrPrivateFile) {
    auto dir = testing::fresh_dir("vault");
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    TokenVault service(dir, store);
    std::string digits(64, 'c');
    ASSERT_TRUE(service.save(digits));
    EXPECT_EQ(store->read(kCredentialService, credential_user(dir)).value(), digits);
    EXPECT_EQ(service.load().value(), digits);
    // While the store works, the secret has one home and no file is written.
    EXPECT_FALSE(std::filesystem::exists(dir / kTokenFile));

    // No Secret Service on the bus: both sides fall back to the file.
    store->set_unavailable(true);
    std::string other(64, 'd');
    ASSERT_TRUE(service.save(other));
    // The store still holds the "c" digits, so getting the "d" digits back shows that the load
    // came from the file.
    EXPECT_EQ(service.load().value(), other);
    TokenVault file_only(dir, nullptr);
    EXPECT_EQ(file_only.load().value(), other);
    struct stat st {};
    ASSERT_EQ(::stat((dir / kTokenFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The service answers but holds no entry, and there is no file: the secret is missing, which
    // is a read failure; without a service the same absence is an access failure.
    auto empty_dir = testing::fresh_dir("vault-empty");
    store->set_unavailable(false);
    EXPECT_EQ(TokenVault(empty_dir, store).load().error(), CommandError("BACKGROUND_CREDENTIAL", "本机后台凭据不可用"));
    store->set_unavailable(true);
    EXPECT_EQ(TokenVault(empty_dir, store).load().error(), CommandError("BACKGROUND_CREDENTIAL", "无法访问本机后台凭据"));
}

TEST(TokenVault, FileThatOthersCouldReadOrThatIsALinkIsRefused) {
    auto dir = testing::fresh_dir("vault-refusals");
    TokenVault vault(dir, nullptr);
    ASSERT_TRUE(vault.save(std::string(64, 'e')));
    auto token = dir / kTokenFile;

    ::chmod(token.c_str(), 0640);
    // Read permission for the group is enough for a refusal, although the content is a good token.
    EXPECT_EQ(vault.load().error().code, "BACKGROUND_CREDENTIAL");
    ::chmod(token.c_str(), 0600);
    EXPECT_TRUE(vault.load());

    auto elsewhere = dir / "elsewhere";
    std::filesystem::rename(token, elsewhere);
    // The target keeps mode 0600 and a valid token, so the refusal below is due to the link alone.
    std::filesystem::create_symlink(elsewhere, token);
    EXPECT_EQ(vault.load().error().code, "BACKGROUND_CREDENTIAL");
    // Saving replaces the link itself, never the file it points to.
    ASSERT_TRUE(vault.save(std::string(64, 'f')));
    EXPECT_FALSE(std::filesystem::is_symlink(token));
    EXPECT_EQ(vault.load().value(), std::string(64, 'f'));

    std::ofstream(token, std::ios::trunc) << "short";
    ::chmod(token.c_str(), 0600);
    // A file that is there but malformed gives one message; after the removal below, the absent
    // file gives the other.
    EXPECT_EQ(vault.load().error(), CommandError("BACKGROUND_CREDENTIAL", "本机后台凭据不可用"));
    std::filesystem::remove(token);
    EXPECT_EQ(vault.load().error(), CommandError("BACKGROUND_CREDENTIAL", "无法访问本机后台凭据"));
}

// A Secret Service that never answers (a keyring waiting for an unlock prompt).
class SilentStore final : public platform::CredentialStore {
public:
    platform::CredentialResult<std::string> read(std::string_view, std::string_view) override {
        wait();
        return std::string(64, '0');
    }
    platform::CredentialResult<void> write(std::string_view, std::string_view, std::string_view) override {
        wait();
        return {};
    }
    platform::CredentialResult<void> remove(std::string_view, std::string_view) override { return {}; }
    // Sets the flag under the lock, so that a thread about to wait cannot miss the wake-up.
    void release() {
        std::lock_guard hold(lock_);
        released_ = true;
        wake_.notify_all();
    }

private:
    // The predicate covers spurious wake-ups and a release that came first: calls made after
    // release() return at once.
    void wait() {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [&] { return released_; });
    }
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
};

TEST(TokenVault, ASecretServiceThatNeverAnswersCountsAsAbsent) {
    auto dir = testing::fresh_dir("vault-silent");
    auto store = std::make_shared<SilentStore>();
    TokenVault vault(dir, store);
    // This returns while write() is still blocked, so the vault must limit its own wait and go on
    // to the file.
    ASSERT_TRUE(vault.save(std::string(64, 'a')));
    EXPECT_EQ(vault.load().value(), std::string(64, 'a'));
    EXPECT_TRUE(std::filesystem::exists(dir / kTokenFile));
    // Lets calls still blocked in the store return; a thread left in them would otherwise wait for
    // ever.
    store->release();
}

}  // namespace
}  // namespace tellan::background_runtime

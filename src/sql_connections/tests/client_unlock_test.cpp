// Client identities opened by the real unlock script on the assembled document runtime:
// encrypted PKCS#8 and legacy PEM keys, PKCS#12 bundles with and without a chain, the
// password and size rules, and the secrets kept off the command line and environment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "database_tls/client_identity.hpp"
#include "sql_connections/client_unlock.hpp"
#include "tellan/base/base64.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/process/child.hpp"

namespace tellan::sql_connections {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kPassword = "pass word'\"$x";

// Keys and certificates made once with the openssl command: "a" is signed by "ca"; "b" is
// another key.
stdfs::path identities() {
    static const stdfs::path dir = [] {
        const stdfs::path d = stdfs::temp_directory_path() / ("tellan-unlock-" + random_uuid_v4());
        stdfs::create_directories(d);
        const std::string script =
            "set -e; cd \"$1\"; P=\"$2\";"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -subj /CN=ca -days 2;"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -out a.csr -subj /CN=a;"
            "openssl x509 -req -in a.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out a.pem -days 2;"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout b.key -out b.pem -subj /CN=b -days 2;"
            "openssl pkcs8 -topk8 -in a.key -out a.pkcs8 -passout pass:\"$P\";"
            "openssl ec -in a.key -aes128 -passout pass:\"$P\" -out a.legacy;"
            "openssl pkcs12 -export -inkey a.key -in a.pem -certfile ca.pem -out a.p12 -passout pass:\"$P\";"
            "openssl pkcs12 -export -inkey b.key -in b.pem -out b-open.p12 -passout pass:;"
            "openssl pkcs12 -export -in ca.pem -nokeys -out certs-only.p12 -passout pass:";
        process::Launch make;
        make.argv = {"/bin/sh", "-c", script, "sh", d.string(), kPassword};
        make.keep_env = {"HOME", "PATH"};
        auto made = process::run(make, std::chrono::minutes(2));
        EXPECT_TRUE(made && made->exit.ok()) << (made ? made->err : made.error());
        return d;
    }();
    return dir;
}

std::string text(const std::string& name) { return fs::read_file(identities() / name).value(); }
std::string bundle(const std::string& name) { return base64::encode(text(name)); }

UnlockRuntime real_runtime() {
    return UnlockRuntime{{stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3"}, {TELLAN_DOCUMENT_RUNTIME_DIR}};
}

using Opt = std::optional<std::string>;

TEST(ClientUnlock, EncryptedKeysAndBundlesBecomePlainPemPairs) {
    const auto runtime = real_runtime();

    for (const char* name : {"a.pkcs8", "a.legacy"}) {
        const std::string encrypted = text(name);
        ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos) << name;
        auto pair = unlock_client_identity(text("a.pem"), encrypted, std::nullopt, kPassword, runtime);
        ASSERT_TRUE(pair) << name << ": " << pair.error().code;
        EXPECT_EQ(pair->certificate, text("a.pem")) << "the certificate is never rewritten in key mode";
        ASSERT_TRUE(pair->key);
        EXPECT_TRUE(pair->key->starts_with("-----BEGIN PRIVATE KEY-----")) << *pair->key;
        EXPECT_TRUE(database_tls::client_key_pem_check(pair->certificate, pair->key, "verify-full")) << name;
    }

    auto opened = unlock_client_identity(std::nullopt, std::nullopt, bundle("a.p12"), kPassword, runtime);
    ASSERT_TRUE(opened) << opened.error().code;
    ASSERT_TRUE(opened->certificate && opened->key);
    // The bundle's own certificate first, then its chain, joined with nothing between.
    EXPECT_EQ(*opened->certificate, text("a.pem").substr(text("a.pem").find("-----BEGIN")) + text("ca.pem"));
    EXPECT_TRUE(opened->key->starts_with("-----BEGIN PRIVATE KEY-----"));

    auto open_bundle = unlock_client_identity("  ", "", bundle("b-open.p12"), std::nullopt, runtime);
    ASSERT_TRUE(open_bundle) << open_bundle.error().code;
    EXPECT_EQ(*open_bundle->certificate, text("b.pem"));
}

TEST(ClientUnlock, EachRefusalHasItsCode) {
    const auto runtime = real_runtime();
    std::string wrapped = bundle("a.p12");
    wrapped.insert(64, "\n");
    struct Case {
        const char* what;
        Opt certificate, key, bundle, password;
        std::string code;
    };
    const Case cases[] = {
        {"no password for an encrypted key", text("a.pem"), text("a.pkcs8"), {}, {}, "INPUT_TLS_KEY_PASSWORD_REQUIRED"},
        {"an empty password counts as none", text("a.pem"), text("a.legacy"), {}, "", "INPUT_TLS_KEY_PASSWORD_REQUIRED"},
        {"wrong key password", text("a.pem"), text("a.pkcs8"), {}, "nope", "INPUT_TLS_KEY_PASSWORD_INCORRECT"},
        {"key of another certificate", text("b.pem"), text("a.pkcs8"), {}, kPassword, "INPUT_TLS_INVALID"},
        {"certificate that is not PEM", "certificate", text("a.pkcs8"), {}, kPassword, "INPUT_TLS_INVALID"},
        {"encrypted key without certificate", {}, text("a.pkcs8"), {}, kPassword, "INPUT_TLS_INVALID"},
        {"key past 65536 bytes", text("a.pem"), std::string(65'537, 'k'), {}, {}, "INPUT_TLS_INVALID"},
        {"password past 4096 bytes", {}, {}, {}, std::string(4097, 'p'), "INPUT_TLS_KEY_PASSWORD_INPUT"},
        {"no bundle password", {}, {}, bundle("a.p12"), {}, "INPUT_TLS_BUNDLE_PASSWORD_REQUIRED"},
        {"wrong bundle password", {}, {}, bundle("a.p12"), "nope", "INPUT_TLS_BUNDLE_OPEN_FAILED"},
        {"bundle with a line break", {}, {}, wrapped, kPassword, "INPUT_TLS_BUNDLE_INVALID"},
        {"bundle that is not Base64", {}, {}, "@@@@", {}, "INPUT_TLS_BUNDLE_INVALID"},
        {"bundle without a key", {}, {}, bundle("certs-only.p12"), {}, "INPUT_TLS_BUNDLE_INVALID"},
        {"bundle beside a certificate", text("a.pem"), {}, bundle("a.p12"), kPassword, "INPUT_TLS_BUNDLE_INVALID"},
        {"bundle past 350 KiB", {}, {}, std::string(358'401, 'A'), {}, "INPUT_TLS_BUNDLE_INVALID"},
        {"bundle password past 4096 bytes", {}, {}, bundle("a.p12"), std::string(4097, 'p'), "INPUT_TLS_KEY_PASSWORD_INPUT"},
    };
    for (const auto& c : cases) {
        auto pair = unlock_client_identity(c.certificate, c.key, c.bundle, c.password, runtime);
        ASSERT_FALSE(pair) << c.what;
        EXPECT_EQ(pair.error().code, c.code) << c.what;
        EXPECT_EQ(pair.error().message, unlock_error(c.code).message) << c.what;
    }
}

TEST(ClientUnlock, PlainKeysNeverStartAProcess) {
    // An interpreter that cannot run: only inputs that need no process succeed.
    const UnlockRuntime broken{{"/nonexistent/python3"}, {TELLAN_DOCUMENT_RUNTIME_DIR}};
    auto plain = unlock_client_identity(text("a.pem"), text("a.key"), std::nullopt, "ignored", broken);
    ASSERT_TRUE(plain) << plain.error().code;
    EXPECT_EQ(plain->key, text("a.key"));
    auto none = unlock_client_identity(text("a.pem"), " \n", std::nullopt, std::nullopt, broken);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->key);
    EXPECT_EQ(none->certificate, text("a.pem"));

    auto encrypted = unlock_client_identity(text("a.pem"), text("a.pkcs8"), std::nullopt, kPassword, broken);
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().code, "INPUT_RUNTIME_MISSING") << "the Python runtime's own error, unchanged";
    const UnlockRuntime missing{{stdfs::path(TELLAN_PYTHON_RUNTIME_DIR) / "bin" / "python3"}, {"/nonexistent"}};
    auto no_runtime = unlock_client_identity({}, {}, bundle("a.p12"), kPassword, missing);
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(no_runtime.error().code, "INPUT_TLS_KEY_RUNTIME");
}

TEST(ClientUnlock, SecretsTravelOnlyThroughThePipes) {
    // A stand-in interpreter that records its command line, environment and input, then
    // answers as the script does.
    const stdfs::path dir = identities() / "stand-in";
    stdfs::create_directories(dir);
    const stdfs::path python = dir / "python3";
    ASSERT_TRUE(fs::atomic_write(python, "#!/bin/sh\n"
                                         "printf '%s\\n' \"$@\" > \"" + (dir / "argv").string() + "\"\n"
                                         "env > \"" + (dir / "env").string() + "\"\n"
                                         "cat > \"" + (dir / "stdin").string() + "\"\n"
                                         "printf '{\"ok\":true,\"key\":\"K\"}\\n'\n"));
    ::chmod(python.c_str(), 0755);
    const UnlockRuntime stand_in{{python}, {TELLAN_DOCUMENT_RUNTIME_DIR}};
    const std::string secret_password = "pw-" + random_uuid_v4();
    auto pair = unlock_client_identity(text("a.pem"), text("a.pkcs8"), std::nullopt, secret_password, stand_in);
    ASSERT_TRUE(pair) << pair.error().code;
    EXPECT_EQ(pair->key, "K");

    const std::string argv = fs::read_file(dir / "argv").value();
    const std::string env = fs::read_file(dir / "env").value();
    const std::string input = fs::read_file(dir / "stdin").value();
    EXPECT_NE(argv.find("Local PEM/PKCS12 unlock; secrets use pipes, never files or argv."), std::string::npos);
    EXPECT_NE(argv.find(TELLAN_DOCUMENT_RUNTIME_DIR), std::string::npos) << "the runtime folder is the last argument";
    for (const std::string& leaked : {argv, env}) {
        EXPECT_EQ(leaked.find(secret_password), std::string::npos);
        EXPECT_EQ(leaked.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    }
    EXPECT_NE(input.find(secret_password), std::string::npos);
    EXPECT_NE(input.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

    // An answer that is not JSON, or a failure without a usable code, is INPUT_TLS_INVALID; a
    // code the program does not know is too.
    struct Answer {
        std::string line;
        int status;
        std::string code;
    };
    const Answer answers[] = {
        {"not json", 0, "INPUT_TLS_INVALID"},
        {R"({"ok":true})", 0, "INPUT_TLS_INVALID"},
        {R"({"ok":true,"key":"K"})", 1, "INPUT_TLS_INVALID"},
        {R"({"ok":false,"error":"INPUT_TLS_KEY_UNSUPPORTED"})", 1, "INPUT_TLS_KEY_UNSUPPORTED"},
        {R"({"ok":false,"error":"SOMETHING_ELSE"})", 1, "INPUT_TLS_INVALID"},
        {R"({"ok":false,"error":7})", 1, "INPUT_TLS_INVALID"},
    };
    for (const auto& a : answers) {
        ASSERT_TRUE(fs::atomic_write(python, "#!/bin/sh\ncat > /dev/null\nprintf '%s\\n' '" + a.line + "'\nexit " +
                                                 std::to_string(a.status) + "\n"));
        ::chmod(python.c_str(), 0755);
        auto answered = unlock_client_identity(text("a.pem"), text("a.pkcs8"), std::nullopt, kPassword, stand_in);
        ASSERT_FALSE(answered) << a.line;
        EXPECT_EQ(answered.error().code, a.code) << a.line;
    }
}

}  // namespace
}  // namespace tellan::sql_connections

/*
 * Turns a client certificate and key, or a bundle, into a certificate and a plain key.
 * `unlock_client_identity` checks sizes and combinations, returns a plain or absent key at once,
 * and otherwise builds a JSON request for `run_unlock_process`. That starts a Python script,
 * passes it the request and reads a JSON answer; `unlock_error` turns a refusal's code into a
 * message. Secrets are copied along the way, and whoever holds a copy that is not handed on has to
 * wipe it, which a new return path must respect.
 */
#include "sql_connections/client_unlock.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "app/managed_state.hpp"
#include "attachment_inputs/attachment_commands.hpp"
#include "database_tls/client_identity.hpp"
#include "export_crs/script_run.hpp"
#include "runtime_components/gis_python.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"
#include "tellan/base/text.hpp"

namespace tellan::sql_connections {

extern const std::string_view kUnlockScript;

namespace {

using database_tls::wipe;

constexpr std::size_t kMaxBundleText = 358'400;
constexpr std::size_t kMaxKeyText = 65'536;
constexpr std::size_t kMaxCertificateText = 262'144;
constexpr std::size_t kMaxPassword = 4096;
constexpr std::size_t kMaxAnswer = 524'288;
constexpr auto kUnlockLimit = std::chrono::seconds(20);

struct Code {
    std::string_view code, message;
};
// `unlock_error` falls back on the message at index 1, so INPUT_TLS_INVALID has to stay the second
// row.
constexpr Code kCodes[] = {
    {"INPUT_TLS_KEY_RUNTIME", "内置私钥解析环境无法启动，请修复应用"},
    {"INPUT_TLS_INVALID", "请选择匹配的客户端证书和 PEM 私钥"},
    {"INPUT_TLS_KEY_PASSWORD_INPUT", "客户端私钥密码格式无效"},
    {"INPUT_TLS_KEY_PASSWORD_REQUIRED", "请输入客户端私钥密码"},
    {"INPUT_TLS_KEY_PASSWORD_INCORRECT", "客户端私钥密码不正确，请重试"},
    {"INPUT_TLS_KEY_UNSUPPORTED", "此客户端私钥的加密方式暂不支持"},
    {"INPUT_TLS_BUNDLE_INVALID", "请选择同时包含客户端证书和私钥的 PFX/P12 文件"},
    {"INPUT_TLS_BUNDLE_PASSWORD_REQUIRED", "请填写证书包密码，或重新选择有效的 PFX/P12 文件"},
    {"INPUT_TLS_BUNDLE_OPEN_FAILED", "无法打开证书包，请核对密码与文件"},
    {"INPUT_TLS_BUNDLE_UNSUPPORTED", "此证书包的加密方式暂不支持"},
};

std::unexpected<CommandError> failed(std::string_view code) { return std::unexpected(unlock_error(code)); }

// Wipes the strings in place, since wiping a copy would leave the secret in the object;
// `as_object()` is used as const access, hence the casts. Absent or null members are skipped, and
// `certificate` is left alone.
void wipe_members(json::Value& request) {
    if (!request.is_object()) return;
    auto& members = const_cast<json::Object&>(request.as_object());
    for (const char* name : {"key", "password", "bundle"})
        if (auto it = members.find(name); it != members.end() && it->second.is_string())
            wipe(const_cast<std::string&>(it->second.as_string()));
}

// Compact JSON of a flat request of texts and nulls, written into one allocation sized for
// the worst escaping so no copy of a secret is left in a released buffer.
std::optional<std::string> serialise_request(const json::Value& request) {
    if (!request.is_object()) return std::nullopt;
    std::size_t bound = 2;
    for (const auto& [name, value] : request.as_object()) {
        if (!value.is_string() && !value.is_null()) return std::nullopt;
        bound += 6 * (name.size() + (value.is_string() ? value.as_string().size() : 0)) + 8;
    }
    std::string out;
    out.reserve(bound);
    out += '{';
    for (const auto& [name, value] : request.as_object()) {
        if (out.size() > 1) out += ',';
        json::append_string(out, name);
        out += ':';
        if (value.is_string())
            json::append_string(out, value.as_string());
        else
            out += "null";
    }
    out += '}';
    return out;
}

// Takes a text member out of the answer, leaving nothing of it behind.
std::optional<std::string> take_text(json::Value& answer, std::string_view name) {
    // `answer` must be an object, which `run_unlock_process` ensures for an answer it returns. The
    // text is moved out, so from then on the caller has to wipe it.
    auto& members = const_cast<json::Object&>(answer.as_object());
    auto it = members.find(std::string(name));
    if (it == members.end() || !it->second.is_string()) return std::nullopt;
    return std::move(const_cast<std::string&>(it->second.as_string()));
}

}  // namespace

std::string_view unlock_script() { return kUnlockScript; }

bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

CommandError unlock_error(std::string_view code) {
    for (const auto& c : kCodes)
        if (c.code == code) return CommandError(std::string(c.code), std::string(c.message));
    return CommandError("INPUT_TLS_INVALID", std::string(kCodes[1].message));
}

UnlockRuntime unlock_runtime_of(const app::ManagedState& state) {
    if (const auto* configured = state.try_get<attachment_inputs::AttachmentRuntime>()) return configured->document;
    return UnlockRuntime{{}, attachment_inputs::document_runtime_candidates()};
}

Result<json::Value> run_unlock_process(json::Value request, const UnlockRuntime& runtime) {
    auto folder = attachment_inputs::verify_document_runtime(runtime.candidates);
    if (!folder) {
        // The request has no guard of its own, so the exits before serialising wipe it by hand.
        wipe_members(request);
        return failed("INPUT_TLS_KEY_RUNTIME");
    }
    auto launch = runtime_components::python_runtime_command(runtime.python, std::string(unlock_script()));
    if (!launch) {
        wipe_members(request);
        return std::unexpected(launch.error());
    }
    launch->argv.push_back(folder->string());
    launch->die_with_owner = true;

    auto serialised = serialise_request(request);
    // Wiped before the result is checked, so a request the serialiser refuses is covered too.
    wipe_members(request);
    if (!serialised) return failed("INPUT_TLS_INVALID");
    std::string request_bytes = std::move(*serialised);
    export_crs::ScriptWatch watch{std::chrono::duration_cast<std::chrono::milliseconds>(kUnlockLimit),
                                  std::chrono::milliseconds(50), kMaxAnswer};
    watch.secret_output = true;
    auto run = export_crs::run_script(std::move(*launch), request_bytes, watch);
    wipe(request_bytes);
    // Declared after `run`, so it is destroyed first and wipes the output on each return below, a
    // failed parse included.
    struct Wiped {
        std::string& text;
        ~Wiped() { wipe(text); }
    } answer_wiped{run.out};

    if (run.end != export_crs::ScriptRun::End::exited) return failed("INPUT_TLS_KEY_RUNTIME");
    if (run.over_cap) return failed("INPUT_TLS_INVALID");
    auto answer = json::parse(run.out);
    if (!answer || !answer->is_object()) return failed("INPUT_TLS_INVALID");
    const json::Value* ok = answer->find("ok");
    // Success needs both a good exit status and `ok` set to true; with either missing, the answer
    // is taken as a refusal.
    if (run.exit.ok() && ok && ok->is_bool() && ok->as_bool()) return std::move(*answer);
    const json::Value* error = answer->find("error");
    // A missing or non-text `error` gives the empty code, which matches no row and so ends as
    // INPUT_TLS_INVALID.
    auto result = failed(error && error->is_string() ? error->as_string() : "");
    wipe_members(*answer);
    return result;
}

Result<ClientPair> unlock_client_identity(std::optional<std::string> certificate, std::optional<std::string> key,
                                          std::optional<std::string> bundle, std::optional<std::string> password,
                                          const UnlockRuntime& runtime) {
    // Wipes the parameters at each return. A return value is built before locals are destroyed, so
    // the pair's own copy of a key survives this.
    struct Wiper {
        std::optional<std::string>& a;
        std::optional<std::string>& b;
        std::optional<std::string>& c;
        ~Wiper() {
            for (auto* s : {&a, &b, &c})
                if (*s) wipe(**s);
        }
    } wiper{key, bundle, password};
    auto password_value = [&] { return password ? json::Value(std::string(*password)) : json::Value(); };

    // An empty bundle counts as none, so the key path below is taken.
    if (bundle && bundle->empty()) bundle.reset();
    if (bundle) {
        if (bundle->size() > kMaxBundleText || !blank(certificate) || !blank(key)) return failed("INPUT_TLS_BUNDLE_INVALID");
        if (password && password->size() > kMaxPassword) return failed("INPUT_TLS_KEY_PASSWORD_INPUT");
        json::Object members;
        members.emplace("bundle", json::Value(std::string(*bundle)));
        members.emplace("password", password_value());
        auto answer = run_unlock_process(json::Value(std::move(members)), runtime);
        if (!answer) return std::unexpected(answer.error());
        auto chain = take_text(*answer, "certificate");
        auto unlocked = take_text(*answer, "key");
        wipe_members(*answer);
        if (!chain || !unlocked) {
            // The key was moved out of the answer, beyond the reach of `wipe_members`, so it is
            // wiped here when the certificate is missing.
            if (unlocked) wipe(*unlocked);
            return failed("INPUT_TLS_BUNDLE_INVALID");
        }
        return ClientPair{std::move(chain), std::move(unlocked)};
    }
    // Comes before any look at the key, so a password of 4097 bytes is refused even beside a plain
    // key that does not need it.
    if (password && password->size() > kMaxPassword) return failed("INPUT_TLS_KEY_PASSWORD_INPUT");
    if (blank(key)) return ClientPair{certificate, std::nullopt};
    if (key->size() > kMaxKeyText) return failed("INPUT_TLS_INVALID");
    // PEM marks both common forms of encrypted key with this word: `BEGIN ENCRYPTED PRIVATE KEY`
    // and `Proc-Type: 4,ENCRYPTED`. A key without it is returned unparsed and with no check of the
    // certificate.
    if (key->find("ENCRYPTED") == std::string::npos) return ClientPair{certificate, *key};
    if (blank(certificate) || certificate->size() > kMaxCertificateText) return failed("INPUT_TLS_INVALID");
    json::Object members;
    members.emplace("certificate", json::Value(*certificate));
    members.emplace("key", json::Value(std::string(*key)));
    members.emplace("password", password_value());
    auto answer = run_unlock_process(json::Value(std::move(members)), runtime);
    if (!answer) return std::unexpected(answer.error());
    auto unlocked = take_text(*answer, "key");
    wipe_members(*answer);
    if (!unlocked) return failed("INPUT_TLS_INVALID");
    return ClientPair{std::move(certificate), std::move(unlocked)};
}

}  // namespace tellan::sql_connections

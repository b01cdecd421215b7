// A database client identity turned into a PEM certificate and an unencrypted PEM key: a plain
// key passes; an encrypted key or a PKCS#12 bundle is opened by a short-lived unlock process
// on the document runtime, the secrets passed through its pipes only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attachment_inputs/document_add.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::app {
class ManagedState;
}

namespace tellan::sql_connections {

struct ClientPair {
    std::optional<std::string> certificate;
    std::optional<std::string> key;
};

// Where the unlock process finds its interpreter and the document runtime.
using UnlockRuntime = attachment_inputs::DocumentRuntime;

// The runtime of this process: the attachments' configured one, else the shipped candidates.
UnlockRuntime unlock_runtime_of(const app::ManagedState& state);

// The key, bundle and password are wiped on every way out; the certificate is not secret.
Result<ClientPair> unlock_client_identity(std::optional<std::string> certificate, std::optional<std::string> key,
                                          std::optional<std::string> bundle, std::optional<std::string> password,
                                          const UnlockRuntime& runtime);

// One unlock process for the request; the answer object when it says `ok`. The request's
// secret members are wiped once serialised.
Result<json::Value> run_unlock_process(json::Value request, const UnlockRuntime& runtime);

// The error of an unlock script's code; any other code is INPUT_TLS_INVALID.
CommandError unlock_error(std::string_view code);

std::string_view unlock_script();

// Absent, or empty once Unicode white space is trimmed.
bool blank(const std::optional<std::string>& text);

}  // namespace tellan::sql_connections

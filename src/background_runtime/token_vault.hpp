// Where the runtime leaves its token for the desktop process: the credential entry of the
// data folder in the Secret Service, or, when no Secret Service is on the session bus, the
// private file "background-token" in the data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tellan/base/command_error.hpp"
#include "tellan/platform/credential_store.hpp"

namespace tellan::background_runtime {

inline constexpr std::string_view kTokenFile = "background-token";

class TokenVault {
public:
    // `store` is null when the session has no Secret Service; the file then holds the token.
    TokenVault(std::filesystem::path dir, std::shared_ptr<platform::CredentialStore> store);

    // The Secret Service when a session bus is there, else none.
    static std::shared_ptr<platform::CredentialStore> session_store();

    // Stores the token's 64 digits. BACKGROUND_CREDENTIAL on failure.
    Result<void> save(std::string_view digits) const;
    // The stored digits. BACKGROUND_CREDENTIAL on failure.
    Result<std::string> load() const;

private:
    Result<void> save_file(std::string_view digits) const;
    Result<std::string> load_file() const;

    std::filesystem::path dir_;
    std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace tellan::background_runtime

// The local account service: the identity service's sign-in, token and account routes and the
// gateway's routes that the desktop program uses, for the one account of its folder, on
// 127.0.0.1 only and to its own user only. It offers no hosted model and no payments and says
// so in its answers: the capabilities and generations are refused with "HOSTED_MODELS_UNAVAILABLE",
// the usage has no tokens to spend and `hostedModels` false, the sponsor catalogue and the
// payment service are absent (404), the credit history is empty, and telemetry is taken and
// dropped (nothing leaves the machine).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "local_account/account_folder.hpp"

namespace tellan::local_account {

inline constexpr std::uint64_t kAccessLifetimeSecs = 3600;
inline constexpr std::string_view kHostedModelsUnavailable = "HOSTED_MODELS_UNAVAILABLE";

class LocalAccountService {
public:
    // Listens on 127.0.0.1: on `port` when given, else on the folder's saved port when it is
    // free, else on one the system chooses; the port taken is saved in the folder.
    static std::expected<std::unique_ptr<LocalAccountService>, std::string> start(AccountFolder folder,
                                                                                  std::optional<std::uint16_t> port = {});
    ~LocalAccountService();
    LocalAccountService(const LocalAccountService&) = delete;
    LocalAccountService& operator=(const LocalAccountService&) = delete;

    // "http://127.0.0.1:<port>", the identity and gateway origin in one.
    std::string origin() const;
    std::uint16_t port() const;
    // Stops listening; answers under way are finished first.
    void stop();

    struct Impl;

private:
    explicit LocalAccountService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellan::local_account

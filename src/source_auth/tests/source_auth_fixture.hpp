// A ledger in a fresh folder, an in-memory credential store and a keyed tile endpoint.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "source_auth/source_registration.hpp"
#include "tellan/task_engine/ledger.hpp"

namespace source_auth_test {

using namespace tellan;
using namespace tellan::source_auth;

// Gives each test its own ledger folder and in-memory credential store, along with helpers to
// build, register and inspect sources. SetUp ties the ledger path and the store together in
// secrets_, and the helpers go through that pair. save registers an endpoint and then reads it
// back through registered, so a test works with the binding the ledger holds, including its
// generated reference. stored uses that reference to look up the secret.
inline HttpSource tiles(std::string id = "keyed", std::string host = "tiles.example.com") {
    HttpSource s;
    s.id = std::move(id);
    s.name = "Keyed tiles";
    s.urlTemplate = "https://" + host + "/{z}/{x}/{y}.png";
    return s;
}

// The token comes before the parameter here, the reverse of their order in CredentialInput, so
// most tests can leave the parameter out.
inline CredentialInput typed(AuthenticationMode mode, std::optional<std::string> token,
                             std::optional<std::string> parameter = std::nullopt) {
    return CredentialInput{mode, std::move(parameter), std::move(token)};
}

class SourceAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("tellan-source-auth-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        secrets_ = {dir_ / task_engine::kLedgerFileName, &store_};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The secret stored for the endpoint's reference, or the store's error kind as text.
    std::string stored(const HttpSource& endpoint) {
        // The endpoint must carry authentication, since its reference names the entry.
        auto secret = store_.read(kSourceTokenService,
                                  source_token_user(secrets_.ledger_path, endpoint.authentication->credentialRef));
        return secret ? *secret : "<none>";
    }
    // Registers `endpoint` and gives the endpoint as stored.
    HttpSource save(HttpSource endpoint, const std::optional<CredentialInput>& credential, bool replace = false) {
        auto d = sources_save(secrets_, std::move(endpoint), 0, 19, replace, credential);
        EXPECT_TRUE(d) << d.error();
        // After a failed save the empty id is looked up.
        return registered(d ? d->id : "");
    }
    HttpSource registered(std::string_view id) {
        auto ledger = task_engine::ledger_open(secrets_.ledger_path);
        auto row = task_engine::ledger_source_get(*ledger, id);
        EXPECT_TRUE(row && *row);
        return row && *row ? (*row)->endpoint : HttpSource{};
    }

    std::filesystem::path dir_;
    platform::MemoryCredentialStore store_;
    SourceSecrets secrets_;
};

inline ::testing::AssertionResult Fails(const auto& result, std::string_view code, std::string_view message = {}) {
    if (result) return ::testing::AssertionFailure() << "succeeded";
    // The message is compared only when the caller gives one.
    if (result.error().code != code || (!message.empty() && result.error().message != message))
        return ::testing::AssertionFailure() << result.error();
    return ::testing::AssertionSuccess();
}

}  // namespace source_auth_test

// Holding the stores still when no background runtime is there to stop: none ever published
// its endpoint, or a killed one left its endpoint behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/managed_state.hpp"
#include "background_runtime/client.hpp"
#include "background_runtime/token_vault.hpp"
#include "desktop_backups/quiet_stores.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::desktop_backups {
namespace {

namespace stdfs = std::filesystem;
using background_runtime::BackgroundClient;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string code_of(const Answer& answer) {
    const json::Value* code = answer ? nullptr : answer.error().find("code");
    return code && code->is_string() ? code->as_string() : "";
}

class QuietStores : public ::testing::Test {
protected:
    QuietStores() {
        dir_ = stdfs::temp_directory_path() / ("tellan-quiet-" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        background_runtime::ClientOptions options;
        options.use_session_store = false;
        client_.emplace(dir_, options);
        state_.emplace<BackgroundClient>(*client_);
    }
    ~QuietStores() override { stdfs::remove_all(dir_); }

    // What a runtime killed with kill -9 leaves: its endpoint and token, no one on the port.
    void leave_dead_endpoint() {
        background_runtime::Endpoint endpoint;
        endpoint.port = closed_port();
        endpoint.pid = 999'999;
        endpoint.fingerprint = "build";
        ASSERT_TRUE(fs::atomic_write(dir_ / background_runtime::kEndpointFile, background_runtime::endpoint_text(endpoint)));
        ASSERT_TRUE(background_runtime::TokenVault(dir_, nullptr).save(std::string(64, '7')));
        ASSERT_TRUE(fs::atomic_write(dir_ / background_runtime::kLockFile, ""));
    }

    // Runs a backup body that records whether it ran and what a routed call got meanwhile.
    Answer backup() {
        ran_ = false;
        during_.clear();
        return with_quiet_stores(state_, "agent busy", "cache busy", [this]() -> Answer {
            ran_ = true;
            auto call = client_->call("jobs_list", json::Value(json::Object{}));
            const json::Value* code = call ? nullptr : call.error().find("code");
            during_ = code && code->is_string() ? code->as_string() : "";
            return json::Value("done");
        });
    }

    stdfs::path dir_;
    app::ManagedState state_;
    std::optional<BackgroundClient> client_;
    bool ran_ = false;
    std::string during_;
};

TEST_F(QuietStores, ABackupProceedsWhenNoRuntimeEverRan) {
    ASSERT_FALSE(client_->endpoint());
    auto answer = backup();
    ASSERT_TRUE(answer) << json::to_text(answer.error());
    EXPECT_TRUE(ran_);
    // Nothing is launched while the stores are held.
    EXPECT_EQ(during_, "BACKGROUND_MAINTENANCE");
    EXPECT_FALSE(stdfs::exists(dir_ / background_runtime::kEndpointFile));
}

TEST_F(QuietStores, ABackupProceedsPastAKilledRuntimesEndpointOnlyWhenItsLockIsFree) {
    leave_dead_endpoint();
    ASSERT_TRUE(client_->endpoint());

    // A live process holds the lock: the runtime may still be there, so nothing is taken.
    const int holder = ::open((dir_ / background_runtime::kLockFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto refused = backup();
    EXPECT_EQ(code_of(refused), "BACKGROUND_UNCERTAIN");
    EXPECT_FALSE(ran_);
    ::close(holder);

    auto answer = backup();
    ASSERT_TRUE(answer) << json::to_text(answer.error());
    EXPECT_TRUE(ran_);
    EXPECT_EQ(during_, "BACKGROUND_MAINTENANCE");
}

}  // namespace
}  // namespace tellan::desktop_backups

// The single-instance guard: one holder per folder; later launches tell it and end.
#include "tellan/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace tellan::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A long folder name: the socket address must not depend on the folder's length.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tellan-instance-" + std::to_string(::getpid()) + "-" + std::string(120, 'x'));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static bool wait_for(const std::atomic<int>& counter, int value) {
        for (int i = 0; i < 200 && counter.load() < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counter.load() >= value;
    }

    std::filesystem::path folder_;
};

TEST_F(SingleInstanceTest, LaterLaunchesReachTheHolder) {
    std::atomic<int> shown{0};
    auto first = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

    for (int launch = 1; launch <= 2; ++launch) {
        auto later = claim_single_instance(folder_, [] { FAIL() << "a later launch must not listen"; });
        ASSERT_TRUE(later) << later.error();
        ASSERT_TRUE(std::holds_alternative<OtherInstance>(*later));
        EXPECT_TRUE(std::get<OtherInstance>(*later).notified);
        EXPECT_TRUE(wait_for(shown, launch));
    }
}

TEST_F(SingleInstanceTest, AnotherProcessIsTold) {
    std::atomic<int> shown{0};
    auto first = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

    pid_t child = ::fork();
    if (child == 0) {
        auto later = claim_single_instance(folder_, {});
        bool told = later && std::holds_alternative<OtherInstance>(*later) && std::get<OtherInstance>(*later).notified;
        ::_exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(wait_for(shown, 1));
}

TEST_F(SingleInstanceTest, TheGuardIsFreeAgainOnceItsHolderEnds) {
    {
        auto first = claim_single_instance(folder_, {});
        ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    }
    // The socket file of the ended holder is still there; the next holder replaces it.
    std::atomic<int> shown{0};
    auto next = claim_single_instance(folder_, [&] { ++shown; });
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
    auto later = claim_single_instance(folder_, {});
    ASSERT_TRUE(later && std::holds_alternative<OtherInstance>(*later));
    EXPECT_TRUE(wait_for(shown, 1));
}

TEST_F(SingleInstanceTest, AMissingFolderIsAnError) {
    auto claim = claim_single_instance(folder_ / "missing", {});
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find("instance folder"), std::string::npos);
}

}  // namespace
}  // namespace tellan::shell

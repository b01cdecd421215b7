// A ledger in a fresh temporary folder for one test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tellan/task_engine/ledger.hpp"

// Gives a test a private folder and the ledger path inside it. A derived fixture calls this
// `SetUp` before `open`.
class TempLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process ID and test name together keep tests running in parallel apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("tellan-engine-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        // A reused process ID could find an earlier run's leftovers here.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = dir_ / tellan::task_engine::kLedgerFileName;
    }
    // Runs before the fixture's members are destroyed.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    tellan::task_engine::Ledger open() {
        auto ledger = tellan::task_engine::ledger_open(path_);
        if (!ledger) ADD_FAILURE() << ledger.error().message;
        return std::move(ledger).value();
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// A private channels.sqlite for the ledger's tests, with plain reads of its rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai_channels/channel_store.hpp"
#include "execution_safety/spending.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::execution_safety::testing {

class LedgerFolder {
public:
    LedgerFolder() : folder_(std::filesystem::temp_directory_path() / ("tellan-ledger-" + random_uuid_v4())) {
        channels.folder = folder_ / "ai-channels";
    }
    ~LedgerFolder() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    // The first column of every row, "NULL" for SQL NULL.
    std::vector<std::string> column(const std::string& sql) {
        auto db = execution_safety_store_open(channels).value();
        auto st = db.prepare(sql).value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.is_null(0) ? "NULL" : st.column_text(0));
        return out;
    }
    void exec(const std::string& sql) {
        auto db = execution_safety_store_open(channels).value();
        ASSERT_TRUE(db.exec(sql)) << sql;
    }
    const std::filesystem::path& folder() const { return folder_; }

    ai_channels::AiChannels channels;

private:
    std::filesystem::path folder_;
};

}  // namespace tellan::execution_safety::testing

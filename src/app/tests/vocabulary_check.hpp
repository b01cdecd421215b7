// A command table entry against its row of the command vocabulary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_table.hpp"

namespace tellan::app::testing {

inline bool is_handle(const CommandParam& p) { return p.type.starts_with("state ") || p.type == "window"; }

// JSON arguments must be the row's, key for key and type for type, in order. State and
// window parameters the body declares must be the row's, with its keys, in its order, and the
// application state is declared wherever the row takes it.
inline ::testing::AssertionResult MatchesRow(const std::vector<CommandParam>& declared, const std::vector<CommandParam>& row) {
    std::vector<CommandParam> declared_args, row_args, declared_handles, row_handles;
    for (const auto& p : declared) (is_handle(p) ? declared_handles : declared_args).push_back(p);
    for (const auto& p : row) (is_handle(p) ? row_handles : row_args).push_back(p);
    auto text = [](const std::vector<CommandParam>& ps) {
        std::string out;
        for (const auto& p : ps) out += p.key + ": " + p.type + "; ";
        return out;
    };
    if (declared_args != row_args)
        return ::testing::AssertionFailure() << "arguments " << text(declared_args) << "instead of " << text(row_args);
    std::size_t next = 0;
    for (const auto& h : declared_handles) {
        while (next < row_handles.size() && row_handles[next] != h) ++next;
        if (next == row_handles.size())
            return ::testing::AssertionFailure() << "state " << h.key << ": " << h.type << " not in " << text(row_handles);
        ++next;
    }
    // The application state is declared wherever the row takes it.
    for (const auto& h : row_handles)
        if (h.type == "state AppState" && std::ranges::find(declared_handles, h) == declared_handles.end())
            return ::testing::AssertionFailure() << "state " << h.key << ": AppState not declared";
    return ::testing::AssertionSuccess();
}

}  // namespace tellan::app::testing

// The token and user commands and what they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tellan/base/command_error.hpp"

namespace movrel::cmd {

// Questions on standard output, answers from standard input.
struct Terminal {
    // One line, trimmed; none when the input ends before a line end.
    static std::optional<std::string> Ask(const std::string& question);
    static bool AskYes(const std::string& question);
    // Read with echo off; fails when standard input is no terminal.
    static tellan::Result<std::string> ReadPassword(const std::string& prompt);
};

// Writes to standard output at once (questions and listings interleave).
void Print(std::string_view text);
// A line of n copies of c.
std::string Rule(char c, int n);
// Longer than over bytes: the first keep bytes and "...".
std::string Cut(const std::string& s, std::size_t over, std::size_t keep);

// "30d", "1y", "2w", "12h", "6m" (30 days) in nanoseconds.
tellan::Result<std::int64_t> parseDuration(std::string_view text);

tellan::Result<void> addTokenCommand(const std::string& path, std::string annotation, std::string database,
                                     std::int64_t expiry_ns, const std::vector<std::string>& databases);
tellan::Result<void> removeTokenCommand(const std::string& path, const std::string& id_or_prefix);
tellan::Result<void> listTokensCommand(const std::string& path);
tellan::Result<void> addUserCommand(const std::string& path, std::string name, std::string password,
                                    std::string annotation);
tellan::Result<void> updateUserCommand(const std::string& path, std::string name, std::string password,
                                       std::string annotation);
tellan::Result<void> deleteUserCommand(const std::string& path, std::string name);
tellan::Result<void> listUsersCommand(const std::string& path);
tellan::Result<void> enableUserCommand(const std::string& path, std::string name, bool enable);

}  // namespace movrel::cmd

// Runs a program with piped standard streams, for the tests that drive the
// server program or the Node.js client.
#pragma once

#include <string>
#include <vector>

namespace movrel::testing {

struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv with the given environment ("NAME=value" entries), writes input to
// its standard input, closes it, and collects both outputs until it exits.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input = "");

// The current environment plus the given entries.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra);

}  // namespace movrel::testing

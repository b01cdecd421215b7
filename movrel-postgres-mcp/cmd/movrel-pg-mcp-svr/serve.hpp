// Server start-up in both modes, and the token and user commands.
#pragma once

#include <string>

#include "config/config.hpp"
#include "flags/flag_set.hpp"

namespace movrel::cmd {

struct StartArgs {
    config::Config cfg;
    config::CLIFlags flags;
    bool debug = false;
    std::string config_path;
    std::string executable;
};

// Serves until standard input ends (standard-input mode) or until SIGTERM or
// SIGINT (HTTP mode); the exit code.
int RunServer(StartArgs args);

// The token and user commands; the exit code.
int RunTokenOrUserCommand(const flags::FlagSet& fs, const std::string& program, const std::string& executable);

}  // namespace movrel::cmd

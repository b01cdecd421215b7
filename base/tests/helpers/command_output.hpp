// The standard output of a shell command line, for tests that read results back with
// outside tools (gdalinfo, python3 with rasterio).
#pragma once

#include <cstdio>
#include <string>

namespace tellan::testing {

inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace tellan::testing

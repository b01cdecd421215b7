// An MCP server child process spoken to one JSON-RPC line at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace movrel::bench {

// The table both benchmarks select from: 100 rows of four columns.
inline constexpr const char* kBenchRowsSQL =
    "CREATE TABLE bench_rows (id int PRIMARY KEY, name text, amount numeric(12,2), created timestamptz);"
    "INSERT INTO bench_rows SELECT g, 'row ' || g, g * 1.25, '2024-01-01'::timestamptz + g * interval '1 hour' "
    "FROM generate_series(1, 100) g";

class StdioPeer {
public:
    StdioPeer(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~StdioPeer();

    // Writes one line and returns the next answer line (notifications are not answered).
    std::string Call(const std::string& line);
    void Notify(const std::string& line);
    // Peak resident memory of the child so far, in KiB (VmHWM).
    long PeakRssKiB() const;
    pid_t pid() const { return pid_; }

private:
    std::string read_line();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace movrel::bench

// A backup of a data folder holding a 1 GB ledger and 500 data files, through the program's
// backup (VACUUM INTO from a read-only connection, quick_check, byte copies, SHA-256 of every
// copy, fsync), beside its floor on the same folder: the sqlite3 CLI's VACUUM INTO and
// quick_check, cp of the files, one sha256sum over every copy and sync of the copies. The two
// sides run alternately in processes of their own, pinned to the same cores.
//   backups_bench [rounds=5] [cores=9,10] [folder=.] [ledger MB=1000] [files=500]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "desktop_backups/local_backup.hpp"
#include "support/pinned_runs.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/digest.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tellan;

// Body of the `--ours` child: makes one backup of `data` with an empty list of entries. Its return
// value becomes the exit status of the process through main.
int ours(const stdfs::path& data) {
    auto done = desktop_backups::create_local_backup(data, "bench", json::parse(R"({"entries":[],"schemaVersion":1})").value());
    if (!done) {
        std::fprintf(stderr, "backup failed: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}

// Builds the folder that both sides copy. The sqlite3 CLI fills the ledger: 1000 MB gives 1000 *
// 1000 = 1,000,000 rows of 1000 bytes, in WAL mode, which the database file itself records.
bool make_data(const stdfs::path& data, int ledger_mb, int files) {
    // This also creates `data`, which must exist first because sqlite3 creates a database file but
    // not its folder.
    stdfs::create_directories(data / "plugin-data" / "bench");
    // Rows of 1000 random bytes: one row per kB of ledger.
    const std::string fill = "PRAGMA journal_mode=WAL; CREATE TABLE job_events(seq INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
                             std::to_string(ledger_mb * 1000) + ") INSERT INTO job_events SELECT x, randomblob(1000) FROM c;";
    auto made = process::run({.argv = {"sqlite3", (data / "agent-tasks.sqlite").string(), fill},
                              .keep_env = {"PATH", "HOME"},
                              .out = process::Stream::Pipe,
                              .err = process::Stream::Pipe},
                             std::chrono::minutes(30));
    if (!made || !made->exit.ok()) {
        std::fprintf(stderr, "the ledger was not made: %s\n", made ? made->err.c_str() : made.error().c_str());
        return false;
    }
    // The fixed seed gives the files the same bytes on every run; the ledger's randomblob rows
    // still differ between runs.
    std::mt19937_64 random(7);
    std::string bytes(64 * 1024, '\0');
    for (int i = 0; i < files; ++i) {
        for (auto& b : bytes) b = static_cast<char>(random());
        // The temporary stream closes at the end of the statement, so each file is written out
        // before the shared buffer is refilled.
        std::ofstream(data / "plugin-data" / "bench" / ("file-" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
    }
    return true;
}

// Makes the data once, then measures both sides once per round in child processes and prints the
// spreads. The first child that yields no measurement ends the run with 1.
int drive(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string cores = argc > 2 ? argv[2] : "9,10";
    const stdfs::path base = argc > 3 ? argv[3] : ".";
    const int ledger_mb = argc > 4 ? std::atoi(argv[4]) : 1000;
    const int files = argc > 5 ? std::atoi(argv[5]) : 500;
    const auto self = stdfs::read_symlink("/proc/self/exe").string();
    // The path is absolute because it is handed to child processes and used inside the shell
    // script.
    const auto root = stdfs::absolute(base) / ("backups-bench-" + random_uuid_v4());
    const bench::RemovedAtEnd cleanup{root};
    const auto data = root / "data";
    std::fprintf(stderr, "making a %d MB ledger and %d files...\n", ledger_mb, files);
    if (!make_data(data, ledger_mb, files)) return 1;
    // In the script `$1` is the data folder and `$2` this one. `set -e` turns any failed step,
    // including a quick_check that is not `ok`, into a failed run. The folder starts empty since
    // VACUUM INTO refuses a file that already has content.
    const auto floor_dir = root / "floor";
    const std::string floor_script =
        "set -e; d=\"$2\"; rm -rf \"$d\"; mkdir -p \"$d/records\"\n"
        "sqlite3 -readonly \"$1/agent-tasks.sqlite\" \".timeout 5000\" \"VACUUM INTO '$d/records/00000.sqlite'\"\n"
        "test \"$(sqlite3 -readonly \"$d/records/00000.sqlite\" 'PRAGMA quick_check')\" = ok\n"
        "cp \"$1\"/plugin-data/bench/* \"$d/records/\"\n"
        "sha256sum \"$d\"/records/* > \"$d/sums\"\n"
        "sync \"$d\"/records/* \"$d/records\" \"$d\"\n";

    std::vector<double> our_s, our_cpu, our_rss, floor_s, floor_cpu, floor_rss, ratio;
    for (int round = 0; round < rounds; ++round) {
        double o = 0, f = 0;
        for (int turn = 0; turn < 2; ++turn) {
            // Even rounds run ours first, odd rounds the floor: in round 1, turn 0 compares true
            // with false and takes the floor. Neither side always gets the page cache the other
            // has warmed.
            const bool ours_now = (turn == 0) == (round % 2 == 0);
            if (ours_now) {
                auto m = bench::run_pinned(cores, {self, "--ours", data.string()}, root / "time.txt");
                if (!m) return 1;
                o = m->seconds;
                our_s.push_back(m->seconds);
                our_cpu.push_back(m->cpu_ms / 1e3);
                our_rss.push_back(m->rss_mib);
                std::error_code ec;
                // Deleted after the timed child has ended, so backups do not pile up on disk over
                // the rounds.
                stdfs::remove_all(data / "upgrade-backups", ec);
            } else {
                // `sh -c` takes the word after the script as `$0`, hence the placeholder `floor`
                // before the two paths.
                auto m = bench::run_pinned(cores, {"sh", "-c", floor_script, "floor", data.string(), floor_dir.string()},
                                           root / "time.txt");
                if (!m) return 1;
                f = m->seconds;
                floor_s.push_back(m->seconds);
                floor_cpu.push_back(m->cpu_ms / 1e3);
                floor_rss.push_back(m->rss_mib);
                std::error_code ec;
                stdfs::remove_all(floor_dir, ec);
            }
        }
        // Each ratio pairs two runs of the same round, so slow drift of the machine largely
        // cancels: 6.6 s against 6.0 s gives 1.10x.
        ratio.push_back(o / f);
        std::fprintf(stderr, "round %d: ours %.2f s, floor %.2f s\n", round + 1, o, f);
    }
    std::printf("ledger %d MB, %d files of 64 KiB, rounds %d alternating, cores %s\n", ledger_mb, files, rounds, cores.c_str());
    std::printf("%-40s %-24s %-24s %s\n", "", "wall s", "CPU s", "peak RSS MiB");
    std::printf("%-40s %-24s %-24s %s\n", "create_local_backup", bench::spread(our_s, "%.2f").c_str(),
                bench::spread(our_cpu, "%.2f").c_str(), bench::spread(our_rss, "%.0f").c_str());
    std::printf("%-40s %-24s %-24s %s\n", "sqlite3 + cp + sha256sum + sync", bench::spread(floor_s, "%.2f").c_str(),
                bench::spread(floor_cpu, "%.2f").c_str(), bench::spread(floor_rss, "%.0f").c_str());
    // The target is only printed; the exit status stays 0 when it is missed.
    std::printf("%-40s %s (target <= 1.1x)\n", "ours/floor", bench::spread(ratio, "%.2fx").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The child mode needs exactly one path after it; other arguments go to drive, which reads
    // them by position.
    if (mode == "--ours" && argc == 3) return ours(argv[2]);
    return drive(argc, argv);
}

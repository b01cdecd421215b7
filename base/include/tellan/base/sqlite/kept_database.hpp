// SQLite connections a process keeps open across uses of a file. A use takes an idle
// connection of the same file, or opens one and runs the file's set-up on it once; dropped,
// the connection goes back for the next use. Files are told apart by their canonical path,
// and a file replaced or removed at that path since its connections were opened (a restore,
// an account switch) is noticed by its device and inode: its old connections are closed
// instead of being used again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "tellan/base/sqlite/database.hpp"

namespace tellan::sqlite {

struct KeptFile;

struct KeptOptions {
    OpenOptions open;
    // Runs on each newly opened connection before its first use; `first` when the process
    // keeps no connection of this file yet (a migration need only run then). A failure closes
    // the connection and is the open's error.
    std::function<Expected<void>(Database& db, bool first)> setup;
    // A replaced file's connections empty their write-ahead log before they close. SQLite
    // leaves the log of a moved file in place at close, where a file renamed over it would
    // read it as its own; the checkpoint works through the connection's own descriptor, so it
    // never touches a log another file has at the same name.
    bool empty_log_when_replaced = false;
    // Idle connections kept for the file; one given back beyond them is closed.
    std::size_t max_idle = 16;
};

// One use of a kept connection. Dropped, it goes back to the file's idle connections unless
// it is left inside a transaction or holding a statement of its own (then it is closed,
// which rolls back).
class KeptDatabase : public Database {
public:
    KeptDatabase() = default;
    KeptDatabase(KeptDatabase&& other) noexcept;
    KeptDatabase& operator=(KeptDatabase&& other) noexcept;
    ~KeptDatabase();

    // Taken from the idle connections rather than opened for this use.
    bool reused() const { return reused_; }
    // Closes the connection at the end of the use instead of giving it back.
    void discard() { file_.reset(); }

private:
    friend Expected<KeptDatabase> kept_database_open(const std::filesystem::path&, const KeptOptions&, bool);
    KeptDatabase(Database db, std::shared_ptr<KeptFile> file, bool reused);
    void give_back();

    std::shared_ptr<KeptFile> file_;  // none: closed at the end of the use
    int pid_ = 0;                     // the process that opened it
    bool reused_ = false;
};

// A connection to the file at `path` (created when missing as `options.open` says). An idle
// one of the same file is taken when `reuse` is set; otherwise, or when there is none, one is
// opened and set up. A name that is no file (":memory:", a URI) gets a connection closed
// after its use.
Expected<KeptDatabase> kept_database_open(const std::filesystem::path& path, const KeptOptions& options,
                                          bool reuse = true);

// Closes the idle connections of every file; the last one on a file folds its write-ahead log
// back into it. Also run at exit.
void kept_databases_close_idle();

}  // namespace tellan::sqlite

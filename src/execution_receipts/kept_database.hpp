// SQLite connections a process keeps open across uses of a file. A use takes an idle
// connection of the same file, or opens one and runs the file's set-up script on it once;
// dropped, the connection goes back for the next use. A file replaced or removed since a
// connection was opened (a restore, an account switch) is noticed by its device and inode,
// and its old connections are closed instead of being used again.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "tellan/base/sqlite/database.hpp"

namespace tellan::execution_receipts {

struct KeptConnection;

// One use of a kept connection; it goes back to the process's idle connections when dropped,
// unless it is left inside a transaction (then it is closed, which rolls back).
class KeptDatabase : public sqlite::Database {
public:
    KeptDatabase(KeptDatabase&& other) noexcept;
    KeptDatabase& operator=(KeptDatabase&& other) noexcept;
    ~KeptDatabase();

private:
    friend sqlite::Expected<KeptDatabase> kept_database_open(const std::filesystem::path&, const sqlite::OpenOptions&,
                                                             std::string_view);
    KeptDatabase(sqlite::Database db, std::unique_ptr<KeptConnection> kept);
    void give_back();

    std::unique_ptr<KeptConnection> kept_;
};

// A connection to the file at `path` (created when missing with `options`). `setup` runs on
// each newly opened connection; an idle one of the same file is taken without it.
sqlite::Expected<KeptDatabase> kept_database_open(const std::filesystem::path& path, const sqlite::OpenOptions& options,
                                                  std::string_view setup);

// Closes the idle connections; the last one on a file folds its write-ahead log back into it.
// Also run at exit.
void kept_databases_close_idle();

}  // namespace tellan::execution_receipts

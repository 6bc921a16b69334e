#pragma once
// Small RAII owners for the sqlite3 C API.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace larkmoor::db {

// A failed database statement; the text is SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message, int system_errno = 0)
        : std::runtime_error(message), code_(code), system_errno_(system_errno) {}
    int code() const noexcept { return code_; }
    // The operating system's error number behind a failed file access, 0 when there is none.
    int system_errno() const noexcept { return system_errno_; }

private:
    int code_;
    int system_errno_;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Throws the failure `code` of `db` as a DatabaseError with SQLite's message; a failure that
// says the file is damaged is also reported as such (see damage.h).
[[noreturn]] void throw_sqlite(sqlite3* db, int code);

}  // namespace larkmoor::db

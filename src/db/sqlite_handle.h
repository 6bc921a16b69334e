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
    DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] inline void throw_sqlite(sqlite3* db, int code) {
    throw DatabaseError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

}  // namespace larkmoor::db

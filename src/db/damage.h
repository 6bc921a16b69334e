#pragma once
// A database file that SQLite finds damaged is kept exactly as it is: from the first report on,
// every statement that would write is refused, no connection copies its write-ahead log back
// into the file, and the interface can tell the user. The report is process-wide and lasts until
// the process ends; it is logged once, at error level, by "db".
#include "db/sqlite_handle.h"

#include <optional>
#include <string>

namespace larkmoor::db {

// A write refused because the database is damaged.
class DatabaseDamaged : public DatabaseError {
public:
    explicit DatabaseDamaged(const std::string& message) : DatabaseError(SQLITE_READONLY, message) {}
};

// Whether an SQLite result code (extended or not) says the file is damaged or no database.
bool is_damage_code(int code);

// Records that the file is damaged, with SQLite's words for it; only the first report is logged.
void report_damage(const std::string& detail);

// Whether damage has been reported, and what the first report said.
bool database_damaged();
std::optional<std::string> damage_detail();

// Refuses a write: throws DatabaseDamaged naming the damage.
[[noreturn]] void refuse_write();

// Makes `db` leave the file alone from now on: no checkpoints, none when it closes either.
void keep_file_as_is(sqlite3* db) noexcept;

// Sets a new connection up so that, once damage is reported, SQLite refuses to prepare any
// statement on it that would change the database (so raw statements are caught too).
void guard_connection(sqlite3* db);

// Forgets a report; for tests that damage a database of their own.
void _reset_damage();

}  // namespace larkmoor::db

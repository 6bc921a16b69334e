/*
 * Turns SQLite result codes into exceptions and switches the process to reading only once a code
 * means damage. Failures reach throw_sqlite, which records damage first; the authorizer on each
 * guarded connection then denies writes, and those denials come back through throw_sqlite as
 * DatabaseDamaged. The flag is atomic so that the authorizer needs no lock, while the text of the
 * report is kept under a mutex.
 */
#include "db/damage.h"

#include "core/logging.h"
#include "db/engine.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace larkmoor::db {
namespace {

std::atomic<bool> g_damaged{false};
std::mutex g_detail_mutex;
std::optional<std::string> g_detail;

// Once the file is damaged, every action that would change it is denied at prepare time.
int authorize(void*, int action, const char*, const char*, const char*, const char*) {
    if (!g_damaged.load(std::memory_order_relaxed)) return SQLITE_OK;
    switch (action) {
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ALTER_TABLE:
        case SQLITE_REINDEX:
        case SQLITE_ANALYZE:
        case SQLITE_ATTACH:
            return SQLITE_DENY;
        default:
            return SQLITE_OK;
    }
}

void note_failure(sqlite3* db, int code) noexcept {
    if (!is_damage_code(code)) return;
    // The failing connection is usually lent out, so the pool's pass over its idle ones would miss
    // it.
    keep_file_as_is(db);
    try {
        report_damage(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    } catch (...) {
        g_damaged.store(true);  // the flag matters more than the log line
    }
}

}  // namespace

bool is_damage_code(int code) {
    // The low byte is the primary code: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11,
    // SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void report_damage(const std::string& detail) {
    {
        std::lock_guard lock(g_detail_mutex);
        // A later report ends here, before the pool and the log are touched again.
        if (g_detail) return;
        g_detail = detail;
        g_damaged.store(true);
    }
    try {
        // Called with the detail lock released, as it takes the pool's lock.
        engine().keep_idle_file_as_is();
    } catch (const std::logic_error&) {
        // No engine: a connection of a tool or a test, kept as it is by note_failure.
    }
    logging::lasting("db").error(
        "The database file is damaged ({}); nothing more is written to it, and the file is kept as it is", detail);
}

bool database_damaged() { return g_damaged.load(); }

std::optional<std::string> damage_detail() {
    std::lock_guard lock(g_detail_mutex);
    return g_detail;
}

void refuse_write() {
    throw DatabaseDamaged("The database file is damaged; changes are not saved (" + damage_detail().value_or("") + ")");
}

void keep_file_as_is(sqlite3* db) noexcept {
    if (!db) return;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_autocheckpoint(db, 0);
}

void guard_connection(sqlite3* db) {
    sqlite3_set_authorizer(db, &authorize, nullptr);
    // A connection opened after the report has missed the marking of the others.
    if (database_damaged()) keep_file_as_is(db);
}

void throw_sqlite(sqlite3* db, int code) {
    note_failure(db, code);
    // A denial without reported damage stays an ordinary DatabaseError.
    if ((code & 0xff) == SQLITE_AUTH && database_damaged()) refuse_write();
    throw DatabaseError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code), db ? sqlite3_system_errno(db) : 0);
}

void _reset_damage() {
    std::lock_guard lock(g_detail_mutex);
    g_detail.reset();
    g_damaged.store(false);
}

}  // namespace larkmoor::db

#include "db/integrity_check.h"

#include "core/logging.h"
#include "db/damage.h"

#include <filesystem>

namespace larkmoor::db {

bool check_file_at_start(Pool& pool, std::uintmax_t limit_bytes) {
    std::error_code error;
    const auto size = std::filesystem::file_size(pool.file(), error);
    if (error || size == 0) return !database_damaged();  // a new database: nothing to check yet
    if (size > limit_bytes) {
        logging::lasting("db").info("Database file of {} MB: its pages are checked as they are read", size >> 20);
        return !database_damaged();
    }
    try {
        auto conn = pool.borrow();
        std::string findings;
        int lines = 0;
        conn->for_each("PRAGMA quick_check", {}, [&](const Cursor& row) {
            if (++lines > 3) return;  // the first few say enough
            if (!findings.empty()) findings += "; ";
            findings += row.text(0);
        });
        if (findings != "ok") report_damage("quick check: " + findings);
    } catch (const DatabaseError&) {
        if (!database_damaged()) throw;  // not damage: start-up reports it as before
    }
    return !database_damaged();
}

}  // namespace larkmoor::db

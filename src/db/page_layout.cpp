/*
 * Rebuilds a database whose pages are smaller than PAGE_SIZE, using one borrowed connection
 * throughout: it leaves WAL mode, sets the new size, runs VACUUM and returns to WAL.
 */
#include "db/page_layout.h"

#include "core/logging.h"
#include "platform/paths.h"

#include <chrono>

namespace larkmoor::db {

void convert_page_size(Pool& pool) {
    auto conn = pool.borrow();
    const auto current = conn->query_one("PRAGMA page_size");
    if (!current || current->integer("page_size") >= PAGE_SIZE) return;
    auto log = logging::get("app_core");
    const std::string file = paths::text(pool.file());
    log->info("Converting {} to {}-byte pages (once; this may take a while)", file, PAGE_SIZE);
    const auto started = std::chrono::steady_clock::now();
    try {
        // A WAL database keeps its page size; the rewrite happens in rollback-journal mode, which
        // also keeps the file whole if the process stops half-way.
        auto mode = conn->query_one("PRAGMA journal_mode=DELETE");
        if (!mode || mode->text("journal_mode") != "delete") throw DatabaseError(SQLITE_BUSY, "database in use");
        // On a filled file this only sets the size that the next VACUUM builds with, so it has to
        // come first.
        conn->execute("PRAGMA page_size=" + std::to_string(PAGE_SIZE));
        conn->execute("VACUUM");
    } catch (const std::exception& e) {
        log->warn("Database not converted, it keeps its page size: {}", e.what());
    }
    // Runs after a failure too, since the switch to DELETE may already have happened.
    conn->query("PRAGMA journal_mode=WAL");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto now = conn->query_one("PRAGMA page_size");
    if (now && now->integer("page_size") == PAGE_SIZE) {
        log->info("Converted {} to {}-byte pages in {:.1f} s", file, PAGE_SIZE, seconds);
    }
}

}  // namespace larkmoor::db

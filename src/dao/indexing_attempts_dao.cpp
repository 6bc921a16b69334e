/*
 * Keeps a counter per media in media_files.indexing_attempts, changed in single UPDATE statements.
 * fail_media_with_attempts looks for rows still 'indexing', so it has to run before
 * reset_stale_indexing turns these back to 'pending'.
 */
#include "dao/indexing_attempts_dao.h"

#include "dao/common.h"
#include "db/engine.h"

namespace larkmoor::dao {

void count_indexing_attempt(std::int64_t media_id) {
    db::connect()->execute("UPDATE media_files SET indexing_attempts = indexing_attempts + 1 WHERE id = :id",
                           {{"id", media_id}});
}

void clear_indexing_attempts(std::int64_t media_id) {
    // The second condition spares a write when the counter is already 0.
    db::connect()->execute("UPDATE media_files SET indexing_attempts = 0 WHERE id = :id AND indexing_attempts != 0",
                           {{"id", media_id}});
}

int indexing_attempts(std::int64_t media_id) {
    // Stays 0 when no row matches and the callback is not reached.
    int attempts = 0;
    db::connect()->for_each("SELECT indexing_attempts FROM media_files WHERE id = :id", {{"id", media_id}},
                            [&](const db::Cursor& c) { attempts = static_cast<int>(c.integer(0)); });
    return attempts;
}

int fail_media_with_attempts(int attempts, const std::string& code, const std::string& detail) {
    // With attempts = 2, a row at 1 is left alone and one at 2 or 3 fails.
    return db::connect()->execute(
        "UPDATE media_files SET status = 'error', error_code = :code, error_message = :detail, "
        "indexing_attempts = 0, updated_at = :now WHERE status = 'indexing' AND indexing_attempts >= :attempts",
        {{"code", code}, {"detail", detail}, {"now", now_text()}, {"attempts", static_cast<std::int64_t>(attempts)}});
}

}  // namespace larkmoor::dao

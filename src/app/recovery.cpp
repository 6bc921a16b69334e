#include "app/recovery.h"

#include "core/logging.h"
#include "db/damage.h"
#include "dao/import_job_dao.h"
#include "dao/indexing_attempts_dao.h"
#include "dao/media_file_dao.h"
#include "indexer/error_codes.h"
#include "indexer/indexer.h"

#include <string>
#include <vector>

namespace larkmoor::app_core {
namespace {

spdlog::logger& log() { return logging::lasting("app_core"); }

}  // namespace

void _fail_interrupted_import_jobs() {
    int count = dao::fail_stale_import_jobs(
        error_codes::JOB_INTERRUPTED,
        "The application closed before this scan finished. Rescan the folder to pick up the rest.");
    if (count > 0) log().warn("Marked {} interrupted import job(s) as failed", count);
}

int _fail_media_that_ended_the_program() {
    const int failed = dao::fail_media_with_attempts(
        MAX_INDEXING_ATTEMPTS, error_codes::INDEXING_CRASHED,
        "Indexing this file ended the program " + std::to_string(MAX_INDEXING_ATTEMPTS) +
            " times, so it is not tried again by itself.");
    if (failed > 0) log().warn("Marked {} media file(s) whose indexing ended the program as failed", failed);
    return failed;
}

int _requeue_recoverable_errors() {
    const std::vector<std::string> codes(error_codes::RECOVERABLE_CODES.begin(), error_codes::RECOVERABLE_CODES.end());
    int queued = 0;
    for (const auto& row : dao::list_recoverable_error_media(codes)) {
        if (!indexer::_check_source_readable(row.file_path).ok) continue;
        dao::update_media_status(row.id, "pending");
        indexer::enqueue_media(row.id);
        ++queued;
    }
    if (queued > 0) log().info("Re-queued {} recovered file(s) that previously failed", queued);
    return queued;
}

void _resume_pending_indexing() {
    // A damaged database is only read: what it lists as unfinished waits for a repaired file.
    if (db::database_damaged()) {
        log().warn("Unfinished work is not resumed: the database file is damaged");
        return;
    }
    _fail_interrupted_import_jobs();

    _fail_media_that_ended_the_program();

    int reset = dao::reset_stale_indexing();
    if (reset > 0) log().info("Reset {} stale 'indexing' records back to 'pending'", reset);

    // Taken before step four revives anything, so no row is queued twice.
    auto pending = dao::list_pending_media();
    for (const auto& row : pending) indexer::enqueue_media(row.id);
    if (!pending.empty()) log().info("Re-queued {} pending media file(s)", pending.size());
    // Indexed media whose file changed, still found by their old vectors.
    const auto changed = dao::list_media_waiting_to_reindex();
    for (auto id : changed) indexer::enqueue_media(id);
    if (!changed.empty()) log().info("Re-queued {} changed media file(s) to index again", changed.size());

    _requeue_recoverable_errors();

    // Playback copies come after everything above is searchable: the worker builds them once
    // its queue is empty, a copy cut short by the end of the program from the start again.
    const std::vector<std::string> codes(error_codes::RECOVERABLE_CODES.begin(), error_codes::RECOVERABLE_CODES.end());
    const int copies = dao::requeue_interrupted_copies(codes);
    if (copies > 0) log().info("{} playback cop(ies) cut short or failed for a passing cause wait to be built", copies);
    if (dao::next_media_waiting_for_copy()) indexer::start_copy_work();
}

}  // namespace larkmoor::app_core

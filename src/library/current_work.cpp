/*
 * Reports the indexer's current media by reading its row and deriving the step and counts from the
 * progress fields. The rate estimator is shared by every call, so the time left builds on counts
 * that earlier calls observed.
 */
#include "library/current_work.h"

#include "core/never_destroyed.h"
#include "dao/media_file_dao.h"
#include "indexer/indexer.h"
#include "library/progress_rate.h"

namespace larkmoor::library {

CurrentWork work_on(const dao::MediaFileRow& row) {
    CurrentWork work;
    work.media_id = row.id;
    work.filename = row.filename;
    // Tested first: an indexed media getting its playback copy also has frame counts, which would
    // otherwise select a later branch. A negative value means no copy is being built.
    if (row.transcode_progress >= 0) {
        work.step = "playback_copy";
        work.done = row.transcode_progress;
        work.total = 100;
    } else if (row.file_type != "video") {
        work.step = "picture";
        work.total = 1;
    } else if (row.frames_total == 0 || row.frames_extracted < row.frames_total) {
        // A total of 0 still means extraction: 0 of 0 or 40 of 120 is "frames", 120 of 120 is
        // "embedding".
        work.step = "frames";
        work.done = row.frames_extracted;
        work.total = row.frames_total;
    } else {
        work.step = "embedding";
        work.done = row.frames_indexed;
        work.total = row.frames_total;
    }
    return work;
}

std::optional<CurrentWork> current_work() {
    static NeverDestroyed<ProgressRate> rate;
    const auto id = indexer::get_current_processing_id();
    if (id == 0) return std::nullopt;
    const auto row = dao::get_media_file_by_id(id);
    // Taken and set aside at once (waiting for the models): not being worked on. A playback
    // copy is built for a media already indexed.
    if (!row || (row->status == "pending" && row->transcode_progress < 0)) return std::nullopt;
    auto work = work_on(*row);
    work.eta_seconds = rate.get().observe(work.media_id, work.step, work.done, work.total, ProgressRate::Clock::now());
    return work;
}

}  // namespace larkmoor::library

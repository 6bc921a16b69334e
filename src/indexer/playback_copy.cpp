/*
 * Settles how a video is played and builds an H.264 copy where one is called for. _decide_playback
 * probes the file and records the original, an existing copy or a waiting one;
 * _build_playback_copy later picks up the waiting row, checks the source again, transcodes into a
 * temporary file and renames it into place. The row's playback status carries the state from one
 * to the other. Where progress and status are both written, progress goes first. Deletion is asked
 * about after the slow steps, so that it ends the work by an exception instead of a recorded
 * failure.
 */
#include "indexer/playback_copy.h"

#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "indexer/error_codes.h"
#include "indexer/indexer.h"
#include "indexer/media_work.h"
#include "indexer/space_watch.h"
#include "core/os_error.h"
#include "platform/file_status.h"
#include "video/transcode.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

// Callers pass 0 when a build starts, the transcoder's percentages during it, and -1 when no build
// is running.
void write_transcode_progress(std::int64_t media_id, std::int64_t percent) {
    dao::MediaProgress progress;
    progress.transcode_progress = percent;
    dao::update_media_progress(media_id, progress);
}

// A size that cannot be read counts as 0, so a missing temporary file never looks larger than the
// original, and the rename then reports the error.
std::uintmax_t size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// One stop for the run: the deletion of the media or the wish to put the copy back.
class EitherStop {
public:
    EitherStop(std::stop_token a, std::stop_token b)
        : on_a_(std::move(a), Request{&source_}), on_b_(std::move(b), Request{&source_}) {}
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Request {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    // Declared before the callbacks because they hold its address: a token that is already stopped
    // runs its callback during construction, and the callbacks must be gone before the source is
    // destroyed.
    std::stop_source source_;
    std::stop_callback<Request> on_a_;
    std::stop_callback<Request> on_b_;
};

// Copies that failed for want of space wait again once it is back, without a restart.
void resume_copies_after_full_disk() {
    const int waiting = dao::requeue_interrupted_copies({error_codes::DISK_FULL});
    if (waiting > 0) {
        log().info("{} playback cop(ies) that failed for want of disk space wait to be built again", waiting);
        start_copy_work();
    }
}

}  // namespace

void _decide_playback(std::int64_t media_id, const std::string& file_path) {
    const auto codecs = transcode::probe_codecs(file_path);
    log().info("media_id={}: probe result video={} audio={} pix_fmt={}", media_id, codecs.video, codecs.audio,
               codecs.pix_fmt);
    // Probing takes time, so deletion is asked about after each probe, before anything is written
    // to the row.
    throw_if_deleted(media_id);
    const auto need = transcode::playback_copy_need(file_path);
    throw_if_deleted(media_id);
    if (need == transcode::CopyNeed::none) {
        log().info("media_id={}: no proxy needed (video={} audio={} pix_fmt={})", media_id, codecs.video,
                   codecs.audio, codecs.pix_fmt);
        write_transcode_progress(media_id, -1);
        dao::set_playback_status(media_id, dao::PLAYBACK_ORIGINAL);
    } else if (is_non_empty_file(_proxy_path_for(media_id))) {
        log().info("media_id={}: reusing existing playback proxy", media_id);
        dao::set_playback_status(media_id, dao::PLAYBACK_COPY);
    } else {
        log().info("media_id={}: its playback copy is built once nothing waits to be indexed", media_id);
        write_transcode_progress(media_id, -1);
        dao::set_playback_status(media_id, dao::PLAYBACK_WAITING);
    }
}

CopyOutcome _build_playback_copy(std::int64_t media_id, std::stop_token put_back) {
    const auto row = dao::get_media_file_by_id(media_id);
    // The row is read afresh because it may have changed since the copy was queued. "Building" is
    // accepted besides "waiting", so a row left in that state by an interrupted run is built again
    // from the start.
    if (!row || row->file_type != "video" || row->status != "indexed" ||
        (row->playback_status != dao::PLAYBACK_WAITING && row->playback_status != dao::PLAYBACK_BUILDING)) {
        return CopyOutcome::skipped;
    }
    const std::string& file_path = row->file_path;
    const auto check = _check_source_readable(file_path);
    if (!check.ok) {
        log().error("media_id={}: playback copy not built, source unusable ({}) at {}", media_id, *check.code, file_path);
        dao::set_playback_status(media_id, dao::PLAYBACK_FAILED, check.code, check.detail);
        return CopyOutcome::failed;
    }
    throw_if_deleted(media_id);
    // Asked again: the file may have changed since it was indexed.
    const auto need = transcode::playback_copy_need(file_path);
    throw_if_deleted(media_id);
    if (need == transcode::CopyNeed::none) {
        dao::set_playback_status(media_id, dao::PLAYBACK_ORIGINAL);
        return CopyOutcome::kept_original;
    }
    const std::string proxy = _proxy_path_for(media_id);
    // A file under the final name is a finished one, so it only needs recording. This also covers
    // a run that ended after the rename but before the status was written.
    if (is_non_empty_file(proxy)) {
        dao::set_playback_status(media_id, dao::PLAYBACK_COPY);
        return CopyOutcome::built;
    }

    log().info("media_id={}: building H.264 playback proxy", media_id);
    write_transcode_progress(media_id, 0);  // first: a row that says "building" shows its progress
    dao::set_playback_status(media_id, dao::PLAYBACK_BUILDING);
    // The proxy only ever appears by renaming a finished file, so a reader never sees half of one.
    const std::string temporary = proxy + ".transcoding.mp4";
    // The deletion token is live only while this id is registered as the media in work, so the
    // caller must hold a MediaWork for a deletion to interrupt the transcoding. An empty put_back
    // token simply never fires.
    const EitherStop stop(deletion_stop_token(media_id), put_back);
    try {
        make_directories(fs::path(proxy).parent_path());
        transcode::transcode_to_h264(file_path, temporary,
                                     [media_id](int percent) { write_transcode_progress(media_id, percent); },
                                     stop.token());
        // A deletion can arrive just as the transcoding completes, too late to interrupt it;
        // without this the copy would still be put in place.
        throw_if_deleted(media_id);
        // A copy made only to show the original better is not worth more room than the original.
        if (need == transcode::CopyNeed::wanted && size_or_zero(temporary) > size_or_zero(file_path)) {
            ::unlink(temporary.c_str());
            // With a 500 MB original and a 520 MB copy the copy is dropped; at equal sizes it is
            // kept. A copy that is needed, not merely wanted, is kept at any size.
            log().info("media_id={}: the copy is larger than the original, which plays as it is; keeping the original",
                       media_id);
            write_transcode_progress(media_id, -1);
            dao::set_playback_status(media_id, dao::PLAYBACK_ORIGINAL);
            return CopyOutcome::kept_original;
        }
        // A failed rename goes through the general handler below, which removes the temporary file
        // and records the failure.
        if (::rename(temporary.c_str(), proxy.c_str()) != 0) throw_os_error(errno, temporary);
        log().info("media_id={}: proxy ready at {}", media_id, proxy);
    } catch (const MediaDeleted&) {
        ::unlink(temporary.c_str());
        // The row is left alone here, since it is being deleted; the caller handles the exception.
        throw;
    } catch (const std::exception& e) {
        ::unlink(temporary.c_str());
        throw_if_deleted(media_id);  // a failure the deletion caused is none of the copy's
        write_transcode_progress(media_id, -1);
        // An interrupted transcoding arrives here as an exception like a real failure, so the
        // request is checked before classifying; otherwise the copy would be marked failed instead
        // of waiting. A real error that coincides with the request is also put back, and shows
        // again on the next build if it persists.
        if (put_back.stop_requested()) {
            log().info("media_id={}: playback copy put back, media wait to be indexed", media_id);
            dao::set_playback_status(media_id, dao::PLAYBACK_WAITING);
            return CopyOutcome::put_back;
        }
        // TRANSCODE_FAILED is the fallback for an exception that points to no more specific cause.
        const std::string code = error_codes::classify_failure(e, error_codes::TRANSCODE_FAILED);
        const std::string detail = std::string("Could not prepare video for playback: ") + e.what();
        log().error("media_id={}: playback copy failed ({}): {}", media_id, code, detail);
        dao::set_playback_status(media_id, dao::PLAYBACK_FAILED, code, detail);
        // Only a full disk arranges a retry from here; with other codes the copy is left as
        // failed.
        if (code == error_codes::DISK_FULL) space_watch::resume_when_space_returns(resume_copies_after_full_disk);
        return CopyOutcome::failed;
    }
    // Reached only after a successful rename, so the row names a copy that is already in place.
    write_transcode_progress(media_id, -1);
    dao::set_playback_status(media_id, dao::PLAYBACK_COPY);
    return CopyOutcome::built;
}

}  // namespace larkmoor::indexer

#pragma once
// The playback copy as a step of its own, after a video is indexed: the worker builds the copies
// that wait whenever no media waits to be indexed, so that search never waits for playback. Its
// failure is the copy's (TRANSCODE_FAILED on the copy), never the media's.
#include <cstdint>
#include <stop_token>
#include <string>

namespace larkmoor::indexer {

// Records how the freshly indexed video plays: the original, its existing copy, or a copy that
// waits to be built. Called by the video pipeline before the row is set "indexed".
void _decide_playback(std::int64_t media_id, const std::string& file_path);

enum class CopyOutcome {
    skipped,        // nothing waits for this media (gone, not indexed, not waiting)
    built,          // the copy is in place
    kept_original,  // the original plays as it is and is what is served
    failed,         // recorded on the copy
    put_back,       // `put_back` was asked: it waits again and is built later from the start
};

// Builds the copy of one indexed video whose copy waits. A stop through `put_back` (media arrived
// to be indexed) ends the run and leaves it waiting. Throws MediaDeleted when the media is being
// deleted; other failures are recorded on the copy.
CopyOutcome _build_playback_copy(std::int64_t media_id, std::stop_token put_back = {});

}  // namespace larkmoor::indexer

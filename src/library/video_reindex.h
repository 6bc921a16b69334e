#pragma once
// Indexing every video again, so that the frames it keeps follow the current choice on the
// settings page. A video's playback proxy stays (it does not depend on the choice); its kept
// frames are extracted anew when the worker takes it, and its old vectors keep serving search
// until the new ones replace them, as for a changed file. Log lines go to "library.reindex".
//
// With the worker: a video waiting or failed is only marked, so that its next run extracts anew;
// an indexed one is marked and queued; the one being indexed now is queued once more, since its
// run may have kept frames under the former choice. A video marked already is waiting and is
// left as it is, so asking twice queues nothing twice. The wish to index again is written first,
// in one statement: a start after an end half-way queues what it marks, and the worker makes the
// frames of a marked video stale before it clears the wish.
#include <cstdint>

namespace larkmoor::library {

struct VideoReindex {
    std::int64_t queued = 0;  // videos put on the indexing queue
    std::int64_t marked = 0;  // videos whose next run extracts anew, the queued ones included
};
VideoReindex reindex_videos();

}  // namespace larkmoor::library

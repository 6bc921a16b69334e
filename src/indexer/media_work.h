#pragma once
// What the worker and a deletion of the media it is working on agree on. A deletion marks its
// ids; the worker, which registers the media it processes, then stops at its next step (a
// running ffmpeg is terminated at once) and removes whatever it had written for that media. No
// write of the worker can outlive a deletion: either the worker has finished the media before
// the mark (the deletion then removes everything), or it learns of the deletion when it
// finishes, after its last write, and cleans up after itself.
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace larkmoor::indexer {

// Raised by a step of the worker when the media it processes is being deleted.
class MediaDeleted : public std::runtime_error {
public:
    explicit MediaDeleted(std::int64_t media_id);
};

// The worker's side: registers `media_id` as the media being processed, for as long as it lives.
class MediaWork {
public:
    explicit MediaWork(std::int64_t media_id);
    ~MediaWork();
    MediaWork(const MediaWork&) = delete;
    MediaWork& operator=(const MediaWork&) = delete;

    // Ends the registration; true when the media was deleted meanwhile, so that what was written
    // for it must go. Called after the last write.
    bool finish();

private:
    bool finished_ = false;
};

// Whether `media_id` is being deleted (or was, while it was being processed).
bool is_deleted(std::int64_t media_id);
// Throws MediaDeleted when it is.
void throw_if_deleted(std::int64_t media_id);
// Asked to stop when `media_id`, the media being processed, gets deleted; a stop callback runs
// on the deleting thread. A token that never stops for any other media.
std::stop_token deletion_stop_token(std::int64_t media_id);

// The deleting side: while it lives the worker starts or continues nothing for `ids`.
class DeletionMark {
public:
    explicit DeletionMark(std::span<const std::int64_t> ids);
    ~DeletionMark();
    DeletionMark(const DeletionMark&) = delete;
    DeletionMark& operator=(const DeletionMark&) = delete;

    // Waits until the worker works on none of the ids, so that what it wrote is on disk to be
    // removed; false when `limit` ran out first (the worker then cleans up after itself).
    bool wait_until_worker_left(std::chrono::milliseconds limit) const;

private:
    std::vector<std::int64_t> ids_;  // sorted
};

}  // namespace larkmoor::indexer

/*
 * Holds one shared record, guarded by a mutex, of the media in work and the ids being deleted.
 * MediaWork enters an id and clears it again in finish; DeletionMark adds its ids and, when one of
 * them is in work, flags it and requests a stop. The worker learns of this by asking between
 * steps, through the stop token during a long one, and finally from the result of finish.
 */
#include "indexer/media_work.h"

#include "core/never_destroyed.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace larkmoor::indexer {
namespace {

// One worker, so one media in work at a time.
struct WorkState {
    std::mutex mutex;
    std::condition_variable left;  // the worker finished a media
    std::int64_t media_id = 0;     // 0: none
    bool deleted = false;          // the media in work was marked; stays until it is finished
    std::stop_source stop;
    std::multiset<std::int64_t> marked;
};

WorkState& work() {
    static NeverDestroyed<WorkState> state;
    return state.get();
}

bool is_deleted_locked(const WorkState& w, std::int64_t media_id) {
    return (w.media_id == media_id && w.deleted) || w.marked.contains(media_id);
}

}  // namespace

MediaDeleted::MediaDeleted(std::int64_t media_id)
    : std::runtime_error("media_id=" + std::to_string(media_id) + " was deleted") {}

MediaWork::MediaWork(std::int64_t media_id) {
    auto& w = work();
    std::lock_guard lock(w.mutex);
    w.media_id = media_id;
    // The mark may have come before the worker reached this media, so it starts out as deleted.
    w.deleted = w.marked.contains(media_id);
    // A requested stop cannot be taken back, so each media gets a fresh source; a reused one would
    // stop the next media at once.
    w.stop = std::stop_source();
    if (w.deleted) w.stop.request_stop();  // no callback can be registered yet
}

MediaWork::~MediaWork() {
    // Covers leaving by an exception, where finish was not called and the id would stay
    // registered.
    if (!finished_) finish();
}

bool MediaWork::finish() {
    auto& w = work();
    bool deleted = false;
    {
        std::lock_guard lock(w.mutex);
        // Read under the same lock that clears the id: a mark is either seen here or finds this
        // media no longer in work.
        deleted = w.deleted;
        w.media_id = 0;
        w.deleted = false;
    }
    finished_ = true;
    w.left.notify_all();
    return deleted;
}

bool is_deleted(std::int64_t media_id) {
    auto& w = work();
    std::lock_guard lock(w.mutex);
    return is_deleted_locked(w, media_id);
}

void throw_if_deleted(std::int64_t media_id) {
    if (is_deleted(media_id)) throw MediaDeleted(media_id);
}

std::stop_token deletion_stop_token(std::int64_t media_id) {
    auto& w = work();
    std::lock_guard lock(w.mutex);
    if (w.media_id != media_id) return {};
    return w.stop.get_token();
}

DeletionMark::DeletionMark(std::span<const std::int64_t> ids) : ids_(ids.begin(), ids.end()) {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    auto& w = work();
    std::stop_source to_stop(std::nostopstate);
    {
        std::lock_guard lock(w.mutex);
        for (auto id : ids_) w.marked.insert(id);
        // Zero means that nothing is in work, so it must not match an id in the list.
        if (w.media_id != 0 && std::binary_search(ids_.begin(), ids_.end(), w.media_id)) {
            w.deleted = true;
            to_stop = w.stop;
        }
    }
    // Outside the lock: the callbacks terminate a running ffmpeg, which takes locks of its own.
    if (to_stop.stop_possible()) to_stop.request_stop();
}

DeletionMark::~DeletionMark() {
    auto& w = work();
    std::lock_guard lock(w.mutex);
    // Removes one entry only. If two marks hold id 7, it is in the set twice and stays marked
    // until the second ends; erasing by value would drop both.
    for (auto id : ids_) w.marked.erase(w.marked.find(id));
}

bool DeletionMark::wait_until_worker_left(std::chrono::milliseconds limit) const {
    auto& w = work();
    std::unique_lock lock(w.mutex);
    return w.left.wait_for(lock, limit, [&] {
        return w.media_id == 0 || !std::binary_search(ids_.begin(), ids_.end(), w.media_id);
    });
}

}  // namespace larkmoor::indexer

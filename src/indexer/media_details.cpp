/*
 * Finds out when a media was taken and how large its picture is, and writes both to its row,
 * either for one media or in a background pass over rows without a date. Both ways go through
 * read_media_details, which looks the file up first, then reads its content, and falls back to the
 * modification time when the content gives no date. The pass runs on a detached thread. A running
 * flag under a mutex admits one pass at a time, and a condition variable tells waiters when it has
 * ended.
 */
#include "indexer/media_details.h"

#include "core/logging.h"
#include "core/never_destroyed.h"
#include "embed/photo_facts.h"
#include "indexer/taken_time.h"
#include "platform/file_identity.h"
#include "platform/thread_priority.h"
#include "video/transcode.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace larkmoor::indexer {
namespace {

spdlog::logger& log() { return logging::lasting("utils.indexer"); }

constexpr std::int64_t kFillBatch = 200;

// Plain integer division rounds towards zero, which would put a time before 1970 up to a second
// too late. The negative branch rounds down instead: -1 ns gives -((1 + 999999999) / 1000000000) =
// -1, and exactly -1000000000 ns also gives -1.
std::int64_t floor_seconds(std::int64_t nanoseconds) {
    constexpr std::int64_t kNs = 1'000'000'000;
    return nanoseconds >= 0 ? nanoseconds / kNs : -((-nanoseconds + kNs - 1) / kNs);
}

// The date the file itself tells, and its size: nothing of what cannot be read.
std::optional<TakenAt> read_content(const std::string& file_type, const std::string& file_path,
                                    dao::MediaDetails& details) {
    try {
        if (file_type == "image") {
            const auto facts = image_codecs::read_photo_facts(file_path);
            details.width = facts.width;
            details.height = facts.height;
            return taken_from_exif(facts.date_time_original, facts.offset_time_original);
        }
        if (file_type == "video") {
            const auto facts = transcode::probe_video_facts(file_path);
            // A size counts only when both sides are known; otherwise details keeps its defaults,
            // while the date is still returned.
            if (facts.width > 0 && facts.height > 0) {
                details.width = facts.width;
                details.height = facts.height;
            }
            return taken_from_iso(facts.creation_time);
        }
    } catch (const std::exception& e) {
        // A failed read is not passed on: the empty result makes the caller use the file time, and
        // a size already stored in details stays.
        log().warn("Could not read the date and size of {}: {}", file_path, e.what());
    }
    return std::nullopt;
}

struct FillState {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
};

// The detached thread locks this state as its last act, possibly while the process is exiting, so
// it must not be torn down with other statics.
FillState& fill_state() {
    static NeverDestroyed<FillState> s;
    return s.get();
}

void fill_pass() {
    std::int64_t after = 0;
    std::int64_t filled = 0;
    for (;;) {
        const auto batch = dao::list_media_without_details(after, kFillBatch);
        if (batch.empty()) break;
        for (const auto& media : batch) {
            // Moved on before the file is read, so a media that yields nothing is passed over
            // instead of being listed again without end. This counts on batches coming in rising
            // id order.
            after = media.id;
            // Only into a row still without a date: the worker may have indexed it again meanwhile.
            if (auto details = read_media_details(media.file_type, media.file_path)) {
                dao::set_media_details(media.id, *details, true);
                ++filled;
            }
        }
    }
    if (filled > 0) log().info("Filled in the date and size of {} media", filled);
}

}  // namespace

std::optional<dao::MediaDetails> read_media_details(const std::string& file_type, const std::string& file_path) {
    const auto identity = regular_file_identity(file_path);
    if (!identity) return std::nullopt;
    dao::MediaDetails details;
    // read_content also fills in width and height through its reference, so it must run before
    // details is returned.
    const TakenAt taken =
        read_content(file_type, file_path, details).value_or(taken_from_file_time(floor_seconds(identity->modified_ns)));
    details.taken_at = taken.text;
    details.taken_utc = taken.utc_seconds;
    return details;
}

void record_media_details(std::int64_t media_id, const std::string& file_type, const std::string& file_path) {
    try {
        if (auto details = read_media_details(file_type, file_path)) {
            dao::set_media_details(media_id, *details);
        }
    } catch (const std::exception& e) {
        log().warn("media_id={}: could not record its date and size: {}", media_id, e.what());
    }
}

void start_details_fill() {
    auto& s = fill_state();
    {
        std::lock_guard lock(s.mutex);
        if (s.running) return;
        s.running = true;
    }
    try {
        std::thread([] {
            platform::lower_this_thread_priority(10);
            // An exception leaving a thread's function would end the whole program, and the
            // running flag below would not be cleared.
            try {
                fill_pass();
            } catch (const std::exception& e) {
                logging::log_failure(log(), spdlog::level::err, "The pass filling in dates and sizes failed", e);
            } catch (...) {
                log().error("The pass filling in dates and sizes failed");
            }
            auto& state = fill_state();
            std::lock_guard lock(state.mutex);
            state.running = false;
            state.ended.notify_all();
        }).detach();
    } catch (...) {
        // When no thread could be created, nobody else would clear the flag: later starts would
        // return at once and waiters would run out their limit.
        std::lock_guard lock(s.mutex);
        s.running = false;
        throw;
    }
}

bool _wait_until_details_filled(std::chrono::milliseconds limit) {
    auto& s = fill_state();
    std::unique_lock lock(s.mutex);
    // Returns true at once when no pass was ever started, as running begins as false.
    return s.ended.wait_for(lock, limit, [&] { return !s.running; });
}

}  // namespace larkmoor::indexer

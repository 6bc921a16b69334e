#include "library/media_service.h"

#include "core/config.h"
#include "core/logging.h"
#include "dao/import_job_dao.h"
#include "dao/library_folder_dao.h"
#include "dao/media_file_dao.h"
#include "dao/removed_file_dao.h"
#include "db/engine.h"
#include "importer/importer.h"
#include "indexer/indexer.h"
#include "indexer/media_work.h"
#include "indexer/worker_hold.h"
#include "library/converted_cache.h"
#include "library/derived_files.h"
#include "library/library_sync.h"
#include "library/thumbnails.h"
#include "platform/file_status.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "vector/vector_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

spdlog::logger& media_log() { return logging::lasting("web.media"); }
spdlog::logger& settings_log() { return logging::lasting("web.settings"); }

// How long a deletion waits for the worker to give up a media. It stops at its next step and a
// running ffmpeg is terminated at once, so this is rarely approached; past it the worker still
// removes what it wrote when it gets there.
constexpr std::chrono::seconds kWorkerLeaveLimit{30};

// Held while an import starts and for a whole reset: an import never starts while a reset
// removes rows, and a reset never begins between an import's test and its start.
std::mutex& jobs_and_reset_mutex() {
    static std::mutex m;
    return m;
}

// Once the worker has given up the marked media, what it wrote is on disk to be removed and
// nothing more follows. The mark itself holds until the rows are gone.
void wait_for_worker(const indexer::DeletionMark& mark) {
    if (!mark.wait_until_worker_left(kWorkerLeaveLimit)) {
        media_log().warn("The indexing worker did not give up a deleted media within {} s; it cleans up when it does",
                         kWorkerLeaveLimit.count());
    }
    // Thumbnails are made on request threads: one being put in place now is removed with the rest.
    wait_for_thumbnail_stores();
}

bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Media the user takes out of the library whose files stay on disk: a rescan of a library folder
// would otherwise register them again. Remembered before the rows go, so that a rescan that no
// longer sees a row finds the path remembered.
void remember_files_left_on_disk(std::span<const std::int64_t> ids) {
    std::vector<std::string> kept;
    for (const auto& row : dao::get_media_files_by_ids(std::vector<std::int64_t>(ids.begin(), ids.end()))) {
        if (path_exists(row.file_path)) kept.push_back(row.file_path);
    }
    dao::remember_removed_files(kept);
}

template <class Start>
std::optional<std::string> start_import_alone(Start start) {
    std::lock_guard lock(jobs_and_reset_mutex());
    if (dao::get_active_import_job()) return std::nullopt;
    return start();
}

}  // namespace

bool delete_media(std::int64_t media_id) {
    if (!dao::get_media_file_by_id(media_id)) return false;
    const indexer::DeletionMark mark(std::span(&media_id, 1));
    wait_for_worker(mark);
    remember_files_left_on_disk(std::span(&media_id, 1));
    remove_derived_artifacts(media_id);
    vector_store::delete_by_media_id(media_id);
    dao::delete_media_file(media_id);
    return true;
}

BatchDeletion delete_media_batch(std::span<const std::int64_t> ids) {
    BatchDeletion result;
    if (ids.empty()) return result;
    const indexer::DeletionMark mark(ids);
    wait_for_worker(mark);
    remember_files_left_on_disk(ids);
    for (auto id : ids) remove_derived_artifacts(id);
    vector_store::delete_by_media_ids(ids);
    const std::vector<std::int64_t> listed(ids.begin(), ids.end());
    try {
        // One statement for the whole list; the answer still names each id once, in list order.
        const auto removed = dao::delete_media_files_returning_ids(listed);
        std::unordered_set<std::int64_t> pending(removed.begin(), removed.end());
        for (auto id : ids) {
            if (pending.erase(id) > 0) result.deleted.push_back(id);
        }
    } catch (const std::exception&) {
        // Row by row, so that the failure is reported against the ids it concerns.
        for (auto id : ids) {
            try {
                if (dao::delete_media_file(id)) result.deleted.push_back(id);
            } catch (const std::exception& e) {
                result.failures.emplace_back(id, e.what());
            }
        }
    }
    return result;
}

// Deletes exactly the rows listed at the start, so that a row that changes status meanwhile
// keeps or loses its row, embeddings and derived files together.
std::optional<int> delete_media_in_status(const std::string& status) {
    const auto ids = dao::list_media_ids_by_status(status);
    if (ids.empty()) return std::nullopt;
    const indexer::DeletionMark mark(ids);
    wait_for_worker(mark);
    remember_files_left_on_disk(ids);
    for (auto id : ids) remove_derived_artifacts(id);
    // The cache follows in place: the worker leaves marked media alone, so no vector of them
    // arrives between the two deletions.
    vector_store::delete_by_media_ids(ids);
    const int removed = dao::delete_media_files(ids);
    return removed;
}

ResetOutcome reset_index() {
    std::lock_guard lock(jobs_and_reset_mutex());
    // A scan still registers files that the reset would leave half-known.
    if (dao::get_active_import_job()) return {ResetRefusal::importing, 0};
    // A rescan registers files as an import does; one waiting finds its folder gone afterwards.
    const auto rescans = try_hold_rescans();
    if (!rescans.owns_lock()) return {ResetRefusal::importing, 0};
    const auto hold = indexer::hold_worker_if_idle();
    if (!hold) return {ResetRefusal::indexing, 0};

    const int removed = dao::delete_all_media();
    {
        auto conn = db::connect();
        conn->execute("DELETE FROM frame_embeddings");
        conn->execute("DELETE FROM import_jobs");
    }
    dao::delete_all_library_folders();
    dao::forget_all_removed_files();
    vector_store::invalidate_cache();
    wait_for_thumbnail_stores();  // the rows are gone: later thumbnails keep nothing
    clear_converted_cache();
    const auto& c = config::get();
    for (const fs::path& dir : {c.frames_dir, c.proxy_dir, c.thumbs_dir}) {
        if (is_real_directory(dir)) {
            if (auto failure = remove_tree_best_effort(dir)) {
                settings_log().warn("Failed to remove {}: {}", paths::text(dir), *failure);
            }
        }
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) settings_log().warn("Failed to create {}: {}", paths::text(dir), ec.message());
    }
    settings_log().info("Index reset complete: removed {} media record(s)", removed);
    return {std::nullopt, removed};
}

std::optional<std::string> start_folder_import(const std::string& folder) {
    return start_import_alone([&] { return importer::start_folder_import(folder); });
}

std::optional<std::string> start_files_import(const std::vector<std::string>& paths) {
    return start_import_alone([&] { return importer::start_files_import(paths); });
}

}  // namespace larkmoor::library

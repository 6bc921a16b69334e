#include "importer/importer.h"

#include "core/logging.h"
#include "dao/import_job_dao.h"
#include "dao/library_folder_dao.h"
#include "platform/directory_listing.h"
#include "dao/media_file_dao.h"
#include "dao/removed_file_dao.h"
#include "importer/helpers.h"
#include "importer/own_data.h"
#include "importer/tree_walk.h"
#include "indexer/error_codes.h"
#include "indexer/indexer.h"
#include "indexer/space_watch.h"
#include "platform/file_identity.h"
#include "platform/file_status.h"
#include "core/os_error.h"
#include "platform/paths.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace larkmoor::importer {
namespace {

spdlog::logger& log() { return logging::lasting("utils.importer"); }

struct Counters {
    std::int64_t found = 0;
    std::int64_t added = 0;
    std::int64_t skipped = 0;

    void count(const std::string& outcome) {
        if (outcome == "added") ++added;
        else if (outcome == "skipped") ++skipped;
    }
    dao::JobProgress progress() const { return {found, added, skipped}; }
};

bool is_permission_error(const std::exception& e) {
    const auto* os = dynamic_cast<const OsError*>(&e);
    return os && os->error_number() && (*os->error_number() == EACCES || *os->error_number() == EPERM);
}

// Records the end of a job that crashed; a full disk may keep even that from being written, and
// then it is written once space is back, so that the job never stays `scanning`.
void finish_crashed_job(const std::string& job_id, const dao::JobProgress& progress, const std::exception& e) {
    const bool disk_full = error_codes::is_disk_full(e);
    auto record = [job_id, progress, code = disk_full ? error_codes::DISK_FULL : error_codes::UNKNOWN,
                   detail = std::string(e.what())] {
        dao::update_import_job_progress(job_id, progress);
        dao::finish_import_job(job_id, "failed", code, detail);
    };
    try {
        record();
    } catch (const std::exception& again) {
        if (!disk_full || !error_codes::is_disk_full(again)) throw;
        log().warn("Import job {} records its failure once there is disk space again", job_id);
        space_watch::resume_when_space_returns(record);
    }
}

// Job threads are background threads: a job still scanning when the process ends is failed
// with JOB_INTERRUPTED at the next start.
template <class Body>
void start_job_thread(const std::string& job_id, Body body) {
    std::thread([job_id, body = std::move(body)]() mutable {
        const std::string name = "import-" + job_id.substr(0, 8);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        body();
    }).detach();
}

// A job whose outcome cannot even be written stays "scanning" until the next start fails it;
// the thread itself must not take the process down.
template <class Run>
void run_job_guarded(const std::string& job_id, Run run) {
    try {
        run();
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err,
                             fmt::format("Import job {} could not record its outcome", job_id), e);
    } catch (...) {
        log().error("Import job {} could not record its outcome", job_id);
    }
}

}  // namespace

std::string _register_one(const std::string& job_id, const std::string& path) {
    auto file_type = helpers::detect_file_type(path);
    if (!file_type) return "unsupported";
    // However it is reached (a rescan, the folder watcher, a link), nothing of our own data is media.
    if (touches_own_data(path)) return "unsupported";
    const std::string absolute = paths::absolute(path);
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) {
        log().warn("Cannot stat {}: {}", absolute, os_error_text(errno, absolute));
        return "unsupported";
    }
    dao::NewMediaFile media;
    media.filename = paths::base_name(absolute);
    media.original_filename = media.filename;
    media.file_type = *file_type;
    media.file_path = absolute;
    media.file_size = st.st_size;
    // What a rescan compares with later; nothing for what is no regular file (indexing fails it).
    media.identity = regular_file_identity(absolute);
    media.source_path = absolute;
    media.import_job_id = job_id;
    auto [row, created] = dao::create_media_file_if_absent(media);
    if (!created) return "skipped";
    // Imported again by the user: the library folders' rescans take it in from now on.
    dao::forget_removed_file(absolute);
    indexer::enqueue_media(row.id);
    return "added";
}

void _on_walk_error(const std::exception& error) {
    log().warn("Skipping unreadable directory during scan: {}", error.what());
}

void _run_folder_scan(const std::string& job_id, const std::string& folder) {
    if (!is_directory(folder)) {
        dao::finish_import_job(job_id, "failed", error_codes::FOLDER_NOT_FOUND, "Folder not found: " + folder);
        return;
    }
    Counters c;
    try {
        walk_tree(
            folder,
            [&](const std::string& dir, std::vector<std::string>& subdirs, const std::vector<std::string>& files) {
                std::erase_if(subdirs, walk_skips_directory);
                for (const auto& name : files) {
                    if (!helpers::detect_file_type(name)) continue;
                    ++c.found;
                    c.count(_register_one(job_id, directory_listing::join(dir, name)));
                    if (c.found % _PROGRESS_EVERY == 0) dao::update_import_job_progress(job_id, c.progress());
                }
            },
            _on_walk_error);
        dao::update_import_job_progress(job_id, c.progress());
        // From now on the library follows the folder: rescans find what is added, changed or gone.
        dao::add_library_folder(paths::absolute(folder));
        dao::finish_import_job(job_id, "completed");
        log().info("Import job {} completed: {} found, {} added, {} already known", job_id, c.found, c.added,
                   c.skipped);
    } catch (const std::exception& e) {
        if (is_permission_error(e)) {
            dao::update_import_job_progress(job_id, c.progress());
            dao::finish_import_job(job_id, "failed", error_codes::FOLDER_UNREADABLE, e.what());
            log().error("Import job {} permission denied: {}", job_id, e.what());
            return;
        }
        logging::log_failure(log(), spdlog::level::err, fmt::format("Import job {} crashed", job_id), e);
        finish_crashed_job(job_id, c.progress(), e);
    }
}

void _run_files_import(const std::string& job_id, const std::vector<std::string>& paths) {
    Counters c;
    try {
        for (const auto& path : paths) {
            if (!helpers::detect_file_type(path)) continue;
            ++c.found;
            c.count(_register_one(job_id, path));
            if (c.found % _PROGRESS_EVERY == 0) dao::update_import_job_progress(job_id, c.progress());
        }
        dao::update_import_job_progress(job_id, c.progress());
        dao::finish_import_job(job_id, "completed");
        log().info("Import job {} completed: {} files, {} added, {} already known", job_id, c.found, c.added,
                   c.skipped);
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, fmt::format("Import job {} crashed", job_id), e);
        finish_crashed_job(job_id, c.progress(), e);
    }
}

std::string start_folder_import(const std::string& folder) {
    auto job = dao::create_import_job("folder", folder);
    start_job_thread(job.id, [id = job.id, folder] { run_job_guarded(id, [&] { _run_folder_scan(id, folder); }); });
    return job.id;
}

std::string start_files_import(const std::vector<std::string>& paths) {
    auto job = dao::create_import_job("files");
    start_job_thread(job.id, [id = job.id, paths] { run_job_guarded(id, [&] { _run_files_import(id, paths); }); });
    return job.id;
}

}  // namespace larkmoor::importer

// Starting imports and following them: /api/media/import...
#include "core/logging.h"
#include "dao/import_job_dao.h"
#include "importer/own_data.h"
#include "importer/typed_paths.h"
#include "library/media_service.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/media_routes_internal.h"
#include "web/query_number.h"

#include "platform/file_status.h"


#include <algorithm>
#include <limits>

namespace larkmoor::web::media {
namespace {

// Import requests are checked here and then handed to the library layer, which returns a job id,
// or nothing when another import is running. The client uses that id to follow the job through the
// status route, or finds jobs through the active and list routes, which read the job records.
// Paths touching the application's own data are refused before a job is started. No job state is
// kept in these handlers.
spdlog::logger& log() { return logging::lasting("web.media"); }

const char* kImportRunning = "An import is already running. Please wait for it to finish.";

Response import_folder(Request& request) {
    const auto body = request.json_object();
    std::string folder;
    // A folder member that is absent or not text leaves the string empty and gets the same answer
    // as an empty path. The later checks and the import itself all use the result of typed_path,
    // not the raw text.
    if (auto it = body.find("folder"); it != body.end() && it->is_string()) folder = importer::typed_path(it->get<std::string>());
    if (folder.empty()) return _err("Folder path is required");
    if (!is_directory(folder)) return _err("Folder not found: " + folder, 404);
    if (importer::touches_own_data(folder)) return _err(importer::OWN_DATA_REFUSAL, 403);
    // The test for a running job and the start of the next one are one step.
    const auto job_id = library::start_folder_import(folder);
    if (!job_id) return _err(kImportRunning, 409);
    log().info("Started folder import job {} for {}", *job_id, folder);
    return _ok({{"job_id", *job_id}}, "Import started");
}

Response import_files(Request& request) {
    const auto body = request.json_object();
    auto it = body.find("paths");
    if (it == body.end() || !it->is_array() || it->empty()) return _err("No file paths provided");
    std::vector<std::string> paths;
    paths.reserve(it->size());
    // Non-text entries keep their JSON text, which names no file.
    for (const auto& element : *it) paths.push_back(element.is_string() ? element.get<std::string>() : element.dump());
    // One path inside the own data refuses the whole request, so this runs over the full list
    // before anything is screened or started. typed_path serves only this test; screen_file_list
    // receives the entries as collected above.
    for (const auto& path : paths) {
        if (importer::touches_own_data(importer::typed_path(path))) return _err(importer::OWN_DATA_REFUSAL, 403);
    }
    auto screened = importer::screen_file_list(paths);
    Json skipped = Json::array();
    for (const auto& entry : screened.skipped) skipped.push_back({{"path", entry.path}, {"reason", entry.reason}});
    // Called even when screening left nothing to import. The skipped entries and their reasons are
    // returned only if a job starts; the 409 answer leaves them out.
    const auto job_id = library::start_files_import(screened.to_import);
    if (!job_id) return _err(kImportRunning, 409);
    log().info("Started file import job {} with {} path(s), {} skipped", *job_id, screened.to_import.size(),
               screened.skipped.size());
    return _ok({{"job_id", *job_id}, {"skipped", std::move(skipped)}}, "Import started");
}

Response get_import_status(Request& request) {
    auto job = dao::get_import_job(request.path_params.at(0));
    if (!job) return _err("Import job not found", 404);
    return _ok(job->to_dict());
}

Response list_imports(Request& request) {
    auto page = std::max<std::int64_t>(1, int_query_param(request, "page").value_or(1));
    // Out-of-range values are corrected, not refused: page_size=500 becomes 100, page_size=0
    // becomes 1 and page=-3 becomes 1. The answer carries the corrected values, so a client should
    // read them back.
    auto page_size = std::clamp<std::int64_t>(int_query_param(request, "page_size").value_or(20), 1, 100);
    // Far beyond any real list; keeps the row offset inside 64 bits.
    page = std::min<std::int64_t>(page, std::numeric_limits<std::int64_t>::max() / 128);
    auto [jobs, total] = dao::list_import_jobs(page, page_size);
    Json list = Json::array();
    for (const auto& job : jobs) list.push_back(job.to_dict());
    return _ok({{"list", std::move(list)}, {"total", total}, {"page", page}, {"page_size", page_size}});
}

Response active_import(Request&) {
    auto job = dao::get_active_import_job();
    // No running import is a success with a null job, unlike an unknown job id, which is a 404.
    return _ok({{"job", job ? Json(job->to_dict()) : Json(nullptr)}});
}

}  // namespace

void register_import_routes(App& app) {
    auto& r = app.router();
    r.add("POST", "/api/media/import/folder", import_folder);
    r.add("POST", "/api/media/import/files", import_files);
    r.add("GET", "/api/media/import/active", active_import);  // before the job-id route
    r.add("GET", "/api/media/import/<str>", get_import_status);
    r.add("GET", "/api/media/import", list_imports);
}

}  // namespace larkmoor::web::media

// The library folders: listing them, rescanning them, and no longer following one:
// /api/library (logger "web.library").
#include "core/logging.h"
#include "library/library_folders.h"
#include "library/library_sync.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/routes.h"

#include <optional>

namespace larkmoor::web {
namespace {

// Each handler reads its input from the request, hands the work to the library layer and wraps the
// outcome in the JSON envelope, keeping no folder state between calls. Removal takes its id from
// the route path, a rescan takes an optional one from the JSON body. An unknown folder gets the
// same 404 text in both cases, though one reports it by an empty optional and the other by an
// exception.
spdlog::logger& log() { return logging::lasting("web.library"); }

const char* kNotFound = "Library folder not found";

// Relies on the <int> route pattern to supply digits: std::stoll throws std::invalid_argument for
// other text, which is not caught here. 9223372036854775808, one above the 64-bit maximum, gives
// an empty result.
std::optional<std::int64_t> path_folder_id(const Request& request) {
    try {
        return std::stoll(request.path_params.at(0));
    } catch (const std::out_of_range&) {
        return std::nullopt;  // beyond any id ever given out
    }
}

Response list_folders(Request&) {
    Json list = Json::array();
    for (const auto& f : library::list_library_folders()) {
        list.push_back({{"id", f.id},
                        {"path", f.path},
                        {"state", f.online ? "online" : "offline"},
                        {"media_count", f.media_count},
                        {"missing_count", f.missing_count},
                        {"last_scan_at", f.last_scan_at ? Json(*f.last_scan_at) : Json(nullptr)},
                        {"scanning", f.scanning}});
    }
    return envelope_ok(std::move(list));
}

Response rescan(Request& request) {
    const Json body = request.json_object();
    std::optional<std::int64_t> folder_id;
    // A missing or null folder_id reaches request_rescan as an empty optional; 3.0 and "3" are
    // both refused.
    if (auto it = body.find("folder_id"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer()) return envelope_err("'folder_id' must be a whole number");
        folder_id = it->get<std::int64_t>();
    }
    try {
        const Json ids = library::request_rescan(folder_id);
        return envelope_ok({{"folders", ids}}, "Rescan started", 202);
    } catch (const library::LibraryFolderNotFound&) {
        return envelope_err(kNotFound, 404);
    }
}

Response remove_folder(Request& request) {
    const auto remove_media = request.query_param("remove_media").value_or("false");
    if (remove_media != "true" && remove_media != "false") {
        return envelope_err("Parameter 'remove_media' must be true or false");
    }
    const auto folder_id = path_folder_id(request);
    // An unusable id and an unknown folder both leave this empty. The optional is tested, not the
    // number in it, so removing a folder with 0 media still succeeds.
    const auto removed = folder_id ? library::remove_library_folder(*folder_id, remove_media == "true") : std::nullopt;
    if (!removed) return envelope_err(kNotFound, 404);
    log().info("Library folder {} removed ({} media removed)", *folder_id, *removed);
    return envelope_ok({{"removed_media", *removed}}, "Library folder removed");
}

}  // namespace

void register_library_routes(App& app) {
    auto& r = app.router();
    r.add("GET", "/api/library/folders", list_folders);
    r.add("POST", "/api/library/rescan", rescan);
    r.add("DELETE", "/api/library/folders/<int>", remove_folder);
}

}  // namespace larkmoor::web

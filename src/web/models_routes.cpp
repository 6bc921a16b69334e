// Getting the models from inside the program: /api/models (logger "web.models").
#include "core/logging.h"
#include "core/text.h"
#include "models/download_failure.h"
#include "models/model_download.h"
#include "models/model_import.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/routes.h"

namespace larkmoor::web {
namespace {

spdlog::logger& log() { return logging::lasting("web.models"); }

// The answer keeps the same keys in each state: an unset error_code or message becomes JSON null
// instead of being left out, so a client can read them without testing for presence.
Json status_json(const models::DownloadStatus& status) {
    // Starts as an explicit array, because a default Json is null and a status without files would
    // then answer null instead of [].
    Json files = Json::array();
    for (const auto& file : status.files) {
        files.push_back({{"model", file.model},
                         {"file", file.file},
                         {"state", file.state},
                         {"bytes_done", file.bytes_done},
                         {"bytes_total", file.bytes_total}});
    }
    return {{"state", status.state},
            {"bytes_done", status.bytes_done},
            {"bytes_total", status.bytes_total},
            {"estimated", status.estimated},
            {"files", std::move(files)},
            {"error_code", status.error_code ? Json(*status.error_code) : Json(nullptr)},
            {"message", status.message ? Json(*status.message) : Json(nullptr)}};
}

Response get_download(Request&) { return envelope_ok(status_json(models::download_status())); }

Response start_download(Request&) {
    // The answer uses the status this call returns, so no second query can show a later state.
    auto status = models::start_download();
    log().info("Model download requested");
    return envelope_ok(status_json(status));
}

Response cancel_download(Request&) { return envelope_ok(status_json(models::cancel_download())); }

Response import_models(Request& request) {
    const auto body = request.json_object();
    std::string folder;
    // The is_string test keeps get<std::string> from throwing on a number or null. A folder that
    // is missing, of another type or blank leaves the string empty and ends in the error below.
    if (auto it = body.find("folder"); it != body.end() && it->is_string()) folder = text::trim(it->get<std::string>());
    if (folder.empty()) return envelope_err("Folder path is required");
    try {
        const auto outcome = models::import_models(folder);
        return envelope_ok({{"vision", outcome.vision}, {"text", outcome.text}});
    } catch (const models::ImportBusy&) {
        // A running download is a passing conflict, hence 409 and no log line; a DownloadFailure
        // is logged and answered with 400.
        return envelope_err("The models are being downloaded. Please wait for it to finish.", 409);
    } catch (const models::DownloadFailure& e) {
        log().warn("Taking the models from {} failed: {}", folder, e.what());
        // Built with envelope directly because this error carries data: the code sits beside the
        // message, so a client need not parse the text.
        return envelope(false, e.what(), {{"error_code", e.code()}}, 400);
    }
}

}  // namespace

void register_models_routes(App& app) {
    auto& r = app.router();
    r.add("GET", "/api/models/download", get_download);
    r.add("POST", "/api/models/download", start_download);
    r.add("DELETE", "/api/models/download", cancel_download);
    r.add("POST", "/api/models/import", import_models);
}

}  // namespace larkmoor::web

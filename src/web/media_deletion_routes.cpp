// Taking media out of the library: one media, a list, or every media in a status, each with its
// embeddings and its derived files (frames directory, playback proxy) in the data directory.
// The user's source files are never touched. Also the counts behind the bulk buttons and the
// bulk retry of failed media.
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "indexer/indexer.h"
#include "library/media_service.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/media_routes_internal.h"
#include "web/query_number.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkmoor::web::media {
namespace {

spdlog::logger& log() { return logging::lasting("web.media"); }

bool is_one_of(const std::string& status, std::initializer_list<const char*> accepted) {
    return std::any_of(accepted.begin(), accepted.end(), [&](const char* s) { return status == s; });
}

Response delete_media(Request& request) {
    const auto media_id = path_media_id(request);
    if (!media_id || !library::delete_media(*media_id)) return _err("Media file not found", 404);
    return _ok(nullptr, "Deleted");
}

// A batch entry as a media id: a JSON number (a fraction cut toward zero) or a text holding a
// decimal whole number. Values beyond 64 bits saturate; no such id ever exists.
std::optional<std::int64_t> entry_id(const Json& entry) {
    if (entry.is_number_integer() && !entry.is_number_unsigned()) return entry.get<std::int64_t>();
    if (entry.is_number_unsigned()) {
        const auto v = entry.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(v);
    }
    if (entry.is_number_float()) {
        const double v = std::trunc(entry.get<double>());
        if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(v);
    }
    if (entry.is_string()) {
        try {
            return parse_whole_number(entry.get<std::string>());
        } catch (const std::invalid_argument&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Response batch_delete(Request& request) {
    const Json body = request.json_object();
    auto it = body.find("ids");
    if (it == body.end() || !it->is_array() || it->empty()) return _err("No ids provided");

    std::vector<std::int64_t> ids;
    Json errors = Json::array();
    for (const auto& entry : *it) {
        if (auto id = entry_id(entry)) {
            ids.push_back(*id);
        } else {
            errors.push_back({{"id", entry}, {"error", "Invalid id"}});
        }
    }
    const auto outcome = library::delete_media_batch(ids);
    for (const auto& [id, failure] : outcome.failures) errors.push_back({{"id", id}, {"error", failure}});
    const Json deleted = outcome.deleted;
    const auto n = outcome.deleted.size();
    log().info("Batch deleted {} media file(s)", n);
    return _ok({{"deleted", deleted}, {"errors", std::move(errors)}},
               "Deleted " + std::to_string(n) + " file(s)");
}

Response bulk_count(Request& request) {
    const std::string& status = request.path_params.at(0);
    if (!is_one_of(status, {"pending", "indexing", "indexed", "error", "missing"})) return _err("Invalid status");
    return _ok({{"status", status}, {"count", dao::count_media_by_status(status)}});
}

Response bulk_delete_by_status(Request& request) {
    const std::string& status = request.path_params.at(0);
    if (!is_one_of(status, {"pending", "indexed", "error", "missing"})) {
        return _err("Only pending, indexed, error or missing records can be bulk-deleted");
    }
    const auto deleted = library::delete_media_in_status(status);
    if (!deleted) return _ok({{"deleted", 0}}, "Nothing to delete");
    const int removed = *deleted;
    log().info("Bulk deleted {} record(s) with status={}", removed, status);
    return _ok({{"deleted", removed}}, "Deleted " + std::to_string(removed) + " file(s)");
}

Response bulk_retry_by_status(Request& request) {
    const std::string& status = request.path_params.at(0);
    if (status != "error") return _err("Only failed records can be bulk-retried");
    const int reset = dao::reset_media_by_status(status);
    if (reset == 0) return _ok({{"retried", 0}}, "Nothing to retry");
    // Every pending row goes on the queue again, also those that were pending before: a row
    // pending without a queue entry would otherwise wait for the next start.
    for (const auto& row : dao::list_pending_media()) indexer::enqueue_media(row.id);
    log().info("Bulk retried {} record(s) previously in status={}", reset, status);
    return _ok({{"retried", reset}}, "Re-queued " + std::to_string(reset) + " file(s)");
}

}  // namespace

void register_deletion_routes(App& app) {
    auto& r = app.router();
    r.add("POST", "/api/media/batch-delete", batch_delete);
    r.add("GET", "/api/media/bulk/<str>/count", bulk_count);
    r.add("POST", "/api/media/bulk/<str>/delete", bulk_delete_by_status);
    r.add("POST", "/api/media/bulk/<str>/retry", bulk_retry_by_status);
    r.add("DELETE", "/api/media/<int>", delete_media);
}

}  // namespace larkmoor::web::media

// The library as the user interface shows it: pages of media with thumbnails, the months they
// fall in, one media, the state of the indexing queue, and a retry of one media.
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "dao/media_months.h"
#include "db/damage.h"
#include "embed/model_files.h"
#include "embed/model_status.h"
#include "indexer/indexer.h"
#include "indexer/model_wait.h"
#include "library/current_work.h"
#include "library/folder_rescan.h"
#include "library/video_reindex.h"
#include "vector/vector_store.h"
#include "platform/file_status.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/media_routes_internal.h"
#include "web/query_number.h"
#include "platform/paths.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <utility>
#include <variant>

namespace larkmoor::web::media {
namespace {

// These handlers build the library views from database rows, adding what the rows lack: whether
// the source is still on disk, and thumbnails from the vector store. The media list and the month
// list parse their filters through list_request, so the same parameters select the same media in
// both. The queue state gathers worker, model and database health, and is built to answer even
// when the database is damaged. A retry resets one row and puts it on the indexing queue.
spdlog::logger& log() { return logging::lasting("web.media"); }

// A row without a path counts as having no source, and the disk is not asked.
bool source_exists(const dao::MediaFileRow& row) {
    return !row.file_path.empty() && path_exists(row.file_path);
}

Response retry_index(Request& request) {
    const auto media_id = path_media_id(request);
    auto row = media_id ? dao::get_media_file_by_id(*media_id) : std::nullopt;
    if (!row) return _err("Media file not found", 404);
    // A file in work is refused because the steps below would set it back to pending and zero its
    // counts while the indexer is still writing them.
    if (row->status == "indexing") return _err("This file is already being indexed.", 409);
    dao::update_media_status(row->id, "pending");  // no failure given: clears the old one
    dao::MediaProgress reset;
    reset.frames_indexed = 0;
    reset.frames_total = 0;
    reset.frames_extracted = 0;
    reset.transcode_progress = -1;
    dao::update_media_progress(row->id, reset);
    // Queued last, after the status and progress are reset. Were it queued first, the worker could
    // start at once and have its fresh progress overwritten by the reset.
    indexer::enqueue_media(row->id);
    log().info("Retrying indexing for media_id={}", row->id);
    return _ok(nullptr, "Re-enqueued for indexing");
}

// Every video indexed again with the current choice of frames kept.
Response reindex_videos(Request&) {
    const auto outcome = library::reindex_videos();
    return _ok({{"queued", outcome.queued}, {"marked", outcome.marked}}, "Videos queued for indexing");
}

// The message is always present in the answer, as null when the model has nothing to tell, so
// clients can read it without testing for the key.
Json model_json(const embedding_service::ModelStatus& status) {
    return {{"state", embedding_service::model_state_name(status.state)},
            {"message", status.message ? Json(*status.message) : Json(nullptr)}};
}

// What the interface tells of the database file: whether it was found damaged.
Json database_json() {
    const auto detail = db::damage_detail();
    return {{"damaged", detail.has_value()}, {"message", detail ? Json(*detail) : Json(nullptr)}};
}

// The media in `status`; 0 when a damaged file cannot tell, so that the state still answers.
std::int64_t count_or_zero_when_damaged(const std::string& status) {
    try {
        return dao::count_media_by_status(status);
    } catch (const db::DatabaseError&) {
        // Only a failure of a database known to be damaged is turned into 0. Other database errors
        // are passed on, since a count of 0 would hide them.
        if (!db::database_damaged()) throw;
        return 0;
    }
}

// The media being indexed, its step and the time the step may still take; null while idle.
Json current_json() {
    std::optional<library::CurrentWork> work;
    try {
        work = library::current_work();
    } catch (const db::DatabaseError&) {
        // As with the counts, only known damage is swallowed. work then stays empty and the answer
        // is null, the same as when idle; the "database" entry of the queue state tells the two
        // apart.
        if (!db::database_damaged()) throw;
    }
    if (!work) return nullptr;
    return {{"media_id", work->media_id},
            {"filename", work->filename},
            {"step", work->step},
            {"done", work->done},
            {"total", work->total},
            {"eta_seconds", work->eta_seconds ? Json(*work->eta_seconds) : Json(nullptr)}};
}

Response queue_status(Request&) {
    Json models = {{"vision", model_json(embedding_service::image_model_status())},
                   {"text", model_json(embedding_service::text_model_status())},
                   {"cache_dir", paths::text(embedding_service::user_model_cache_dir())}};
    // Read once and used for two fields, so they cannot disagree: with 12 pending media,
    // waiting_for_models_count is 12 while the models hold them up and 0 otherwise.
    const auto pending = count_or_zero_when_damaged("pending");
    const auto errors = count_or_zero_when_damaged("error");
    // The fields come from separate calls, not one snapshot, so current_media_id and current may
    // briefly name different media when the worker moves on.
    return _ok({{"worker_running", indexer::is_worker_running()},
                {"current_media_id", indexer::get_current_processing_id()},
                {"pending_count", pending},
                {"waiting_for_models_count", indexer::models_keep_media_waiting() ? pending : 0},
                {"current", current_json()},
                {"error_count", errors},
                {"models", std::move(models)},
                {"database", database_json()}});
}

// The list orders by the name the "sort" parameter gives them.
constexpr std::array<std::pair<const char*, dao::MediaOrder>, 4> kSorts = {{
    {"taken_desc", dao::MediaOrder::taken_newest},
    {"taken_asc", dao::MediaOrder::taken_oldest},
    {"added_desc", dao::MediaOrder::added_newest},
    {"added_asc", dao::MediaOrder::added_oldest},
}};

// The match is exact, letter case included: "taken_asc" is found, "Taken_Asc" gives an empty
// result, which list_request turns into an error.
std::optional<dao::MediaOrder> sort_named(const std::string& name) {
    for (const auto& [known, order] : kSorts) {
        if (name == known) return order;
    }
    return std::nullopt;
}

// What a list asks for besides its page: the filters, the order and the folder.
struct ListRequest {
    // The two filters are passed to the queries as sent; unlike sort and folder, their values are
    // not checked here.
    std::optional<std::string> file_type;
    std::optional<std::string> status;
    std::optional<dao::MediaOrder> order;  // none when not asked for
    std::optional<std::string> under;      // the folder's path prefix
};

constexpr const char* kSortError = "sort must be one of taken_desc, taken_asc, added_desc, added_asc";

// The list parameters of the request, or the error to answer.
std::variant<ListRequest, Response> list_request(Request& request) {
    ListRequest list{request.query_param("file_type"), request.query_param("status"), std::nullopt, std::nullopt};
    // An empty sort counts as not given and leaves the order unset, while an unknown name is an
    // error. What an unset order means is left to the caller: list_months refuses it, list_media
    // falls back to its own order.
    if (const auto sort = request.query_param("sort"); sort && !sort->empty()) {
        list.order = sort_named(*sort);
        if (!list.order) return _err(kSortError);
    }
    if (const auto folder = request.query_param("folder"); folder && !folder->empty()) {
        // Tested on the text as sent, before normalising, so a relative folder is refused whatever
        // normalise would make of it. An empty folder means no folder filter.
        if (!std::filesystem::path(*folder).is_absolute()) return _err("folder must be an absolute path");
        list.under = library::folder_prefix(paths::normalise(*folder));
    }
    return list;
}

Response list_months(Request& request) {
    auto asked = list_request(request);
    // get_if gives null unless the variant holds an error answer, so after this return the
    // std::get below cannot throw.
    if (auto* error = std::get_if<Response>(&asked)) return std::move(*error);
    const auto& list = std::get<ListRequest>(asked);
    if (!list.order) return _err(kSortError);
    Json months = Json::array();
    std::int64_t total = 0;
    // Media without a month form a run with a null month and still count towards the total: runs
    // of 3, 5 and 2 with no month give 10.
    for (const auto& run : dao::list_media_months(*list.order, list.file_type, list.status, list.under)) {
        months.push_back({{"month", run.month ? Json(*run.month) : Json(nullptr)}, {"count", run.count}});
        total += run.count;
    }
    return _ok({{"months", std::move(months)}, {"total", total}});
}

Response list_media(Request& request) {
    auto page = std::max<std::int64_t>(1, int_query_param(request, "page").value_or(1));
    // The cap of 100 also bounds the row offset: the largest page allowed below,
    // 72057594037927935, times 100 is about 7.2e18, under the 64-bit limit of about 9.2e18.
    const auto page_size = std::clamp<std::int64_t>(int_query_param(request, "page_size").value_or(20), 1, 100);
    // Far beyond any real library; keeps the row offset inside 64 bits.
    page = std::min<std::int64_t>(page, std::numeric_limits<std::int64_t>::max() / 128);
    auto asked = list_request(request);
    if (auto* error = std::get_if<Response>(&asked)) return std::move(*error);
    const auto& asked_list = std::get<ListRequest>(asked);
    auto [rows, total] =
        dao::list_media_files(page, page_size, asked_list.file_type, asked_list.status,
                              asked_list.order.value_or(dao::MediaOrder::status_then_added), asked_list.under);

    // The ids are collected first so that the thumbnails of the whole page come from a single
    // lookup instead of one for each row.
    std::vector<std::int64_t> video_ids;
    for (const auto& row : rows) {
        if (row.file_type == "video") video_ids.push_back(row.id);
    }
    const auto thumbnails = vector_store::get_first_frame_paths(video_ids);

    Json list = Json::array();
    for (const auto& row : rows) {
        Json record = row.to_dict();
        // Null until the media is indexed, so a partial count from a run in progress is not shown
        // as the final one.
        record["frame_count"] = row.status == "indexed" ? Json(row.frames_indexed) : Json(nullptr);
        // This asks the disk once for each row with a path, at most 100 times thanks to the page
        // size cap.
        record["source_exists"] = source_exists(row);
        // Other types take the end iterator and so get a null thumb_path, as does a video for
        // which the lookup returned no frame.
        auto thumb = row.file_type == "video" ? thumbnails.find(row.id) : thumbnails.end();
        record["thumb_path"] = thumb != thumbnails.end() ? Json(thumb->second) : Json(nullptr);
        list.push_back(std::move(record));
    }
    return _ok({{"list", std::move(list)}, {"total", total}, {"page", page}, {"page_size", page_size}});
}

Response get_media(Request& request) {
    const auto media_id = path_media_id(request);
    auto row = media_id ? dao::get_media_file_by_id(*media_id) : std::nullopt;
    if (!row) return _err("Media file not found", 404);
    Json record = row->to_dict();
    // Only source_exists is added here; frame_count and thumb_path are extras of the list, so a
    // client cannot expect them from this route.
    record["source_exists"] = source_exists(*row);
    return _ok(std::move(record));
}

}  // namespace

// Belongs to the web::media namespace. The function of the same name directly in larkmoor::web
// registers the /api/library routes, and the namespace is all that keeps the two apart.
void register_library_routes(App& app) {
    auto& r = app.router();
    r.add("GET", "/api/media/queue-status", queue_status);
    r.add("GET", "/api/media", list_media);
    r.add("GET", "/api/media/months", list_months);
    r.add("POST", "/api/media/<int>/retry", retry_index);
    r.add("POST", "/api/media/reindex-videos", reindex_videos);
    r.add("GET", "/api/media/<int>", get_media);
}

}  // namespace larkmoor::web::media

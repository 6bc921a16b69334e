// Search by text, by example image and by a media of the library: /api/search (logger "web.search").
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "embed/embedding_service.h"
#include "importer/helpers.h"
#include "platform/temporary_file.h"
#include "core/text.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/query_number.h"
#include "web/routes.h"
#include "web/search_merge.h"
#include "vector/vector_store.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace larkmoor::web {
namespace {

spdlog::logger& log() { return logging::lasting("web.search"); }

Response _ok(Json data) { return envelope_ok(std::move(data)); }
Response _err(const std::string& message, int status = 400) { return envelope_err(message, status); }

// The optional "media_id" parameter that keeps a search inside one media.
struct Scope {
    // Stays true when the parameter is absent, so an empty media_id means the whole library. False
    // means a value was given that is not a whole number; callers check this before they search.
    bool valid = true;
    std::optional<std::int64_t> media_id;
};

Scope scope_of(const Request& request) {
    auto raw = request.query_param("media_id");
    if (!raw) return {};
    try {
        return {true, parse_whole_number(*raw)};
    } catch (const std::invalid_argument&) {
        return {false, std::nullopt};
    }
}

const char* kBadMediaId = "Parameter 'media_id' must be a whole number";

// With a media_id in the scope the search stays inside that media, otherwise it covers the
// library. media_type is passed on unchecked, so an empty or unknown value searches both kinds.
// `query` is only echoed back.
Json answer(std::span<const float> embedding, const std::string& media_type, const Scope& scope,
            const std::string& query, std::optional<std::int64_t> excluded = std::nullopt) {
    auto results = scope.media_id ? search::_search_media(embedding, *scope.media_id, media_type, excluded)
                                  : search::_search_and_merge(embedding, media_type, excluded);
    Json list = Json::array();
    for (auto& r : results) list.push_back(std::move(r));
    // Counted before the move below: the initializer list is evaluated left to right, so
    // list.size() written there would read a moved-from list.
    const auto total = list.size();
    return {{"results", std::move(list)}, {"total", total}, {"query", query}};
}

// "More like this": the stored vector of a media (for a video, its kept frame nearest to `t`) is
// the query, so no model is needed; the media itself is left out of the answer.
Response search_like(Request& request, const std::string& raw_like) {
    std::int64_t media_id = 0;
    try {
        media_id = parse_whole_number(raw_like);
    } catch (const std::invalid_argument&) {
        return _err("Parameter 'like' must be a whole number");
    }
    std::optional<double> second;
    if (auto raw = request.query_param("t")) {
        second = parse_seconds(*raw);
        if (!second) return _err("Parameter 't' must be a number of seconds");
    }
    (void)int_query_param(request, "top_k");
    const std::string media_type = request.query_param("media_type").value_or("");
    const Scope scope = scope_of(request);
    if (!scope.valid) return _err(kBadMediaId);
    const auto media = dao::get_media_file_by_id(media_id);
    if (!media) return _err("Media file not found", 404);
    const auto stored = vector_store::get_stored_vector(media_id, second);
    if (!stored) return _err("This file has not been indexed yet", 404);
    // The filename stands in for the query text. media_id goes in as the excluded media, because
    // its own vector would otherwise be its closest match.
    Json data = answer(stored->embedding, media_type, scope, media->original_filename, media_id);
    // timestamp_sec is the moment of the frame actually used, which can differ from the requested
    // `t`; it is null when the stored vector has no time.
    data["like"] = {{"media_id", media_id},
                    {"file_type", media->file_type},
                    {"original_filename", media->original_filename},
                    {"timestamp_sec", stored->timestamp_sec ? Json(*stored->timestamp_sec) : Json(nullptr)}};
    return _ok(std::move(data));
}

Response search_text(Request& request) {
    // `like` wins over `q`: when both are given the text is never looked at.
    if (auto like = request.query_param("like")) return search_like(request, *like);
    const std::string q = text::trim(request.query_param("q").value_or(""));
    if (q.empty()) return _err("Query parameter 'q' is required");
    (void)int_query_param(request, "top_k");  // must be a whole number; the answer's size is fixed
    const std::string media_type = request.query_param("media_type").value_or("");
    const Scope scope = scope_of(request);
    if (!scope.valid) return _err(kBadMediaId);
    embedding_service::Embedding embedding;
    try {
        embedding = embedding_service::embed_text_query(q);
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, fmt::format("Failed to embed query: {}", e.what()), e);
        return _err("Failed to generate query embedding", 500);
    }
    return _ok(answer(embedding, media_type, scope, q));
}

// The upload's "file" part, streamed into a temporary file as it arrives.
struct Upload {
    bool seen = false;  // a part named "file" arrived
    std::string filename;
    // Stays null when the part has no filename or is not an image, which is how search_by_image
    // tells a refused type from a missing part.
    std::unique_ptr<TemporaryFile> file;
};

// Two callbacks share `writing`: the first runs at each part's header and decides whether the part
// is kept, the second gets that part's bytes and drops them unless it is. A request that is not
// multipart comes back with `seen` false.
Upload receive_upload(Request& request) {
    Upload upload;
    if (!request.is_multipart()) return upload;
    bool writing = false;
    std::exception_ptr write_failure;
    request.read_multipart(
        [&](const PartHeader& part) {
            // Cleared at every part header, or the bytes of a later part would be appended to the
            // image.
            writing = false;
            if (part.name != "file" || upload.seen) return true;  // the first "file" part counts
            upload.seen = true;
            upload.filename = part.filename;
            if (upload.filename.empty() || helpers::detect_file_type(upload.filename) != "image") return true;
            std::string extension = helpers::file_extension(upload.filename);
            upload.file = std::make_unique<TemporaryFile>(extension.empty() ? ".jpg" : extension);
            writing = true;
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (!writing) return true;
            try {
                upload.file->write(data, size);
                return true;
            } catch (...) {
                // Held here and rethrown once read_multipart has returned, so the exception does
                // not pass through the HTTP library; returning false ends the reading.
                write_failure = std::current_exception();
                return false;
            }
        });
    if (write_failure) std::rethrow_exception(write_failure);
    // Finishes the writing before the embedding opens the file by its path.
    if (upload.file) upload.file->close();
    return upload;
}

Response search_by_image(Request& request) {
    // The temporary file goes with `upload`, whatever happens below.
    Upload upload = receive_upload(request);
    // These three checks run from the least received to the most. For "notes.txt" the part was
    // seen and has a filename, but no file was made, so the third one answers.
    if (!upload.seen) return _err("No file provided");
    if (upload.filename.empty()) return _err("Empty filename");
    if (!upload.file) return _err("Only image files are supported for image search");
    (void)int_query_param(request, "top_k");
    const std::string media_type = request.query_param("media_type").value_or("");
    const Scope scope = scope_of(request);
    if (!scope.valid) return _err(kBadMediaId);
    embedding_service::Embedding embedding;
    try {
        embedding = embedding_service::embed_image_file(upload.file->path());
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, fmt::format("Failed to embed query image: {}", e.what()), e);
        return _err("Failed to generate image embedding", 500);
    }
    // Dropped as soon as the embedding exists, so the file does not stay on disk during the
    // search; only the filename is still needed.
    upload.file.reset();
    return _ok(answer(embedding, media_type, scope, upload.filename));
}

}  // namespace

void register_search_routes(App& app) {
    // The router matches the whole path, so this pattern does not take /api/search/by-image. HEAD
    // requests reach it too.
    app.router().add("GET", "/api/search", search_text);
    app.router().add("POST", "/api/search/by-image", search_by_image);
}

}  // namespace larkmoor::web

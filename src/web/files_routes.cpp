// Pictures, frames and videos for the user interface: /api/files (logger "web.files"). A path
// from the client is served only from the folders derived from media in the data directory, or
// when the database records it.
#include "core/config.h"
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "library/converted_cache.h"
#include "library/served_files.h"
#include "embed/image_codecs.h"
#include "indexer/indexer.h"
#include "library/thumbnails.h"
#include "platform/file_status.h"
#include "platform/mime_types.h"
#include "platform/paths.h"
#include "core/text.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/file_response.h"
#include "web/files_routes.h"
#include "web/query_number.h"
#include "web/http_error.h"
#include "web/media_routes_internal.h"
#include "web/routes.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <ctime>
#include <functional>

namespace larkmoor::web {
namespace {

spdlog::logger& log() { return logging::lasting("web.files"); }

Response _err(const std::string& message, int status = 400) { return envelope_err(message, status); }

const char* kMovedOrDeleted = "The original file has been moved or deleted";

std::string mime_or(const std::string& path, const std::string& fallback) {
    auto guessed = guess_mime_type(path);
    // The generic type counts as unknown and gives way to the fallback, so a frame with an
    // unrecognised extension goes out as image/jpeg.
    return guessed == "application/octet-stream" ? fallback : guessed;
}

std::string data_root() { return paths::normalise(paths::text(config::get().data_dir)); }

// A converted picture kept in memory only is the same as long as its original is.
std::string converted_etag(const OpenedFile& original) {
    // The leading c keeps this tag apart from the one file_response builds from the same three
    // values, so a converted JPEG is not taken for its original.
    return fmt::format("\"c{:x}-{:x}-{:x}\"", original.mtime_ns(), original.size(), original.inode());
}

// A refusal as the answer it gets: 403 for what may never be served, else the endpoint's 404.
Response refused(library::ServeRefusal refusal, const std::string& missing_message) {
    if (refusal == library::ServeRefusal::forbidden) throw HttpError(403);
    return _err(missing_message, 404);
}

// A video is answered with its playback copy when that opens and has content; otherwise, and for
// other media, the recorded file is used. The type is guessed from the name of the file actually
// opened, so a playback copy gets its own.
Response serve_media(Request& request) {
    const auto media_id = media::path_media_id(request);
    if (!media_id) return _err("Media file not found", 404);
    auto row = dao::get_media_file_by_id(*media_id);
    if (!row) return _err("Media file not found", 404);
    library::ServedFile served;
    if (row->file_type == "video") {
        served = library::open_in_servable_folder(paths::normalise(indexer::_proxy_path_for(*media_id)));
        // An empty copy counts as none. The branch below assigns served again before refused is
        // read, and a copy that was refused takes the same way to the original.
        if (served.file && served.file->size() == 0) served = {};
    }
    if (!served.file) {
        if (row->file_path.empty()) return _err(kMovedOrDeleted, 404);
        served = library::open_user_file(row->file_path);
        if (!served.file) return refused(*served.refused, kMovedOrDeleted);
    }
    const std::string& name = paths::text(served.file->name());
    const std::string mime = mime_or(name, "application/octet-stream");
    if (row->file_type == "image") return _send_image(request, served.file, mime, &*row);
    return file_response(request, served.file, mime);
}

// RFC 5987: every byte but the unreserved ones percent-encoded, so any name survives the header.
std::string attachment_disposition(const std::string& name) {
    std::string encoded;
    // The bytes must be unsigned: isalnum must not get a negative value, and each has to format as
    // two digits. "a é.jpg" becomes "a%20%C3%A9.jpg".
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::strchr("-._~", c) != nullptr) {
            encoded += static_cast<char>(c);
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return "attachment; filename*=UTF-8''" + encoded;
}

// The media's own file exactly as it is on disk, to be saved: never its playback copy nor a
// converted picture.
Response serve_original(Request& request) {
    const auto media_id = media::path_media_id(request);
    if (!media_id) return _err("Media file not found", 404);
    auto row = dao::get_media_file_by_id(*media_id);
    if (!row) return _err("Media file not found", 404);
    if (row->file_path.empty()) return _err(kMovedOrDeleted, 404);
    const library::ServedFile served = library::open_user_file(row->file_path);
    if (!served.file) return refused(*served.refused, kMovedOrDeleted);
    // Goes straight to file_response, because _send_image would turn a picture that needs
    // conversion into JPEG.
    Response response = file_response(request, served.file, mime_or(row->file_path, "application/octet-stream"));
    response.set_header("Content-Disposition", attachment_disposition(paths::base_name(row->file_path)));
    return response;
}

Response serve_frame(Request& request) {
    const std::string& relative = request.path_params.at(0);
    const std::string root = data_root();
    // With /data as root, "a/1.jpg" becomes "/data/a/1.jpg", while a path starting with a slash is
    // not put under the root. Both meet the same folder check on opening.
    const std::string joined =
        paths::normalise(!relative.empty() && relative.front() == '/' ? relative : root + "/" + relative);
    // Refuses anything outside the servable folders, and every link below them, as it opens.
    const library::ServedFile served = library::open_in_servable_folder(joined);
    if (!served.file) return refused(*served.refused, "Frame not found");
    return _send_image(request, served.file, mime_or(joined, "image/jpeg"));
}

Response serve_media_frame(Request& request) {
    const std::string raw = text::trim(request.query_param("path").value_or(""));
    if (raw.empty()) return _err("path parameter required");
    const std::string path = paths::normalise(raw);
    // The check and the opening below use the same normalised string, so the path judged is the
    // path opened. The log entry is cut to 200 characters because the client sets the length.
    if (!_is_authorised_frame(path)) {
        log().warn("Refused unauthorised frame path: {}", text::first_chars(path, 200));
        throw HttpError(403);
    }
    const library::ServedFile served = library::open_served_path(path);
    if (!served.file) return refused(*served.refused, kMovedOrDeleted);
    // A user's picture is converted once for its media; a path no media records, every time.
    std::optional<dao::MediaFileRow> media;
    if (library::needs_conversion(*served.file)) media = dao::get_media_file_by_path(path);
    return _send_image(request, served.file, mime_or(path, "image/jpeg"), media ? &*media : nullptr);
}

// Needs thumb.failure to be set, as it is dereferenced unchecked. The final return covers a value
// outside the cases.
Response thumbnail_failure(const library::Thumbnail& thumb) {
    switch (*thumb.failure) {
        case library::ThumbnailFailure::media_not_found: return _err("Media file not found", 404);
        case library::ThumbnailFailure::source_missing: return _err(kMovedOrDeleted, 404);
        case library::ThumbnailFailure::no_frame: return _err("No frame to show", 404);
        case library::ThumbnailFailure::undecodable:
            // The indexer's code and detail for this picture, as the media record shows them.
            return envelope(false, "Could not decode image",
                            Json{{"error_code", thumb.refusal_code}, {"error_message", thumb.refusal_detail}}, 404);
    }
    return _err("Not found", 404);
}

Response serve_thumb(Request& request) {
    const auto media_id = media::path_media_id(request);
    if (!media_id) return _err("Media file not found", 404);
    // Stays empty when no t was given; a t that cannot be read is answered with 400 instead of
    // being ignored.
    std::optional<double> second;
    if (auto raw = request.query_param("t")) {
        second = parse_seconds(*raw);
        if (!second) return _err("Parameter 't' must be a number of seconds");
    }
    library::Thumbnail thumb = library::get_thumbnail(*media_id, second);
    // The result is a failure, JPEG bytes in memory, or a file, tested in that order; thumb.file
    // is read only when the other two are empty.
    if (thumb.failure) return thumbnail_failure(thumb);
    if (thumb.jpeg) {
        // The tag must be computed before the next line moves the bytes out. Last-Modified is the
        // current time there, so repeat requests rely on this hash of the content. std::hash may
        // differ between runs of the program, which only costs a resend.
        const std::string etag = fmt::format("\"t{:x}\"", std::hash<std::string>{}(*thumb.jpeg));
        return bytes_response(request, std::move(*thumb.jpeg), "image/jpeg", etag, std::time(nullptr));
    }
    const library::ServedFile served = library::open_in_servable_folder(paths::normalise(paths::text(thumb.file)));
    if (!served.file) return refused(*served.refused, "No frame to show");
    return file_response(request, served.file, "image/jpeg");
}

}  // namespace

// Sends a picture as it is unless it needs conversion. With a media row the JPEG comes from
// converted_picture, as a file or as bytes; without one it is made on each call. mime_type
// describes the unconverted file and plays no part in a JPEG answer.
Response _send_image(const Request& request, const std::shared_ptr<const OpenedFile>& file, const std::string& mime_type,
                     const dao::MediaFileRow* media) {
    if (!library::needs_conversion(*file)) return file_response(request, file, mime_type);
    const std::string file_path = paths::text(file->name());
    try {
        if (media) {
            library::ConvertedPicture converted = library::converted_picture(*media, *file);
            if (converted.file) return file_response(request, converted.file, "image/jpeg");
            return bytes_response(request, std::move(*converted.jpeg), "image/jpeg", converted_etag(*file),
                                  file->mtime_ns() / 1000000000LL);
        }
        // Reads through the descriptor already open, so the picture converted is the file that was
        // opened, even if its path now names another. Validators are compared afterwards, so a 304
        // saves the transfer but not this work.
        std::string jpeg = image_codecs::transcode_to_jpeg(file->descriptor(), file_path, library::CONVERTED_JPEG_QUALITY);
        return bytes_response(request, std::move(jpeg), "image/jpeg", converted_etag(*file), file->mtime_ns() / 1000000000LL);
    } catch (const std::exception& e) {
        // The cause goes to the log and the client gets a fixed text. The try also covers building
        // the answer, so a standard exception there ends in this 500 too.
        log().warn("HEIF conversion failed for {}: {}", file_path, e.what());
        return _err("Could not decode image", 500);
    }
}

bool _is_authorised_frame(const std::string& path) { return library::is_authorised_frame(path); }

void register_files_routes(App& app) {
    auto& r = app.router();
    r.add("GET", "/api/files/media/<int>", serve_media);
    r.add("GET", "/api/files/original/<int>", serve_original);
    // This route takes its path from the URL through path_params; the media-frame route below
    // reads it from the query string.
    r.add("GET", "/api/files/frame/<path>", serve_frame);
    r.add("GET", "/api/files/media-frame", serve_media_frame);
    r.add("GET", "/api/files/thumb/<int>", serve_thumb);
}

}  // namespace larkmoor::web

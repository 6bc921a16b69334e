#pragma once
// Shared by the files of the /api/media endpoint group (logger "web.media").
#include "web/app.h"
#include "web/envelope.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace larkmoor::web::media {

inline Response _ok(Json data = nullptr, const std::string& message = "ok", int status = 200) {
    return envelope_ok(std::move(data), message, status);
}
inline Response _err(const std::string& message, int status = 400) { return envelope_err(message, status); }

// The media id of an "<int>" path segment; nothing when it is beyond any id ever given out.
inline std::optional<std::int64_t> path_media_id(const Request& request, std::size_t index = 0) {
    try {
        return std::stoll(request.path_params.at(index));
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

void register_import_routes(App& app);    // /api/media/import...
void register_library_routes(App& app);   // listing, single read, queue state, retry
void register_deletion_routes(App& app);  // single, batch and bulk deletion; bulk retry
void register_desktop_routes(App& app);   // pickers, reveal, default save folder, saving a copy

}  // namespace larkmoor::web::media

#pragma once
// Shared by the files of the /api/media endpoint group (logger "web.media").
#include "web/app.h"
#include "web/envelope.h"

namespace larkmoor::web::media {

inline Response _ok(Json data = nullptr, const std::string& message = "ok", int status = 200) {
    return envelope_ok(std::move(data), message, status);
}
inline Response _err(const std::string& message, int status = 400) { return envelope_err(message, status); }

void register_import_routes(App& app);

}  // namespace larkmoor::web::media

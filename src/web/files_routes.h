#pragma once
// File answers shared with other endpoint groups.
#include "dao/media_file_dao.h"
#include "platform/opened_file.h"
#include "web/request.h"
#include "web/response.h"

#include <memory>
#include <string>

namespace larkmoor::web {

// An image file already opened for serving as a conditional file answer. A picture the web view
// cannot show (HEIC/HEIF, TIFF; told by its content) is sent as a JPEG instead: converted once and
// kept when it is the picture of `media`, else converted for this answer alone.
Response _send_image(const Request& request, const std::shared_ptr<const OpenedFile>& file, const std::string& mime_type,
                     const dao::MediaFileRow* media = nullptr);

// Whether a client-supplied path may be served or saved: inside the data directory only from the
// folders derived from media (frames/, proxies/, thumbs/, links out of them refused), elsewhere
// only when recorded exactly (letter case included) as a frame path or a media file path; never
// a database file. Every endpoint that takes a path from the client asks this.
bool _is_authorised_frame(const std::string& path);

}  // namespace larkmoor::web

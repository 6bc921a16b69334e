#include "web/app.h"
#include "web/media_routes_internal.h"
#include "web/routes.h"

namespace larkmoor::web {

// The /api/media group. Fixed paths come before the patterns that would also match them; the
// media-id patterns take digits only, so they never claim a fixed path.
void register_media_routes(App& app) {
    media::register_import_routes(app);
    media::register_desktop_routes(app);
    media::register_library_routes(app);
    media::register_deletion_routes(app);
}

}  // namespace larkmoor::web

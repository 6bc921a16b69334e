#include "web/app.h"
#include "web/media_routes_internal.h"
#include "web/routes.h"

namespace larkmoor::web {

// The /api/media group. Fixed paths come before the patterns that would also match them.
void register_media_routes(App& app) { media::register_import_routes(app); }

}  // namespace larkmoor::web

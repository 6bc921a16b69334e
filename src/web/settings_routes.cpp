#include "web/app.h"
#include "web/routes.h"

namespace larkmoor::web {

void register_settings_routes(App& /*app*/) {}

}  // namespace larkmoor::web

#include "web/app.h"
#include "web/routes.h"

namespace larkmoor::web {

void register_files_routes(App& /*app*/) {}

}  // namespace larkmoor::web

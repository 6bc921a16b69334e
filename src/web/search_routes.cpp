#include "web/app.h"
#include "web/routes.h"

namespace larkmoor::web {

void register_search_routes(App& /*app*/) {}

}  // namespace larkmoor::web

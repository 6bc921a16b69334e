#include "platform/console.h"

namespace larkmoor::console {

void attach_to_parent() {}  // a terminal's streams are inherited as they are

}  // namespace larkmoor::console

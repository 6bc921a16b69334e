#include "platform/thread_priority.h"

namespace larkmoor::platform {

// On Windows background threads keep the normal priority: Windows' own scheduler already favours
// the window the user works in.
void lower_this_thread_priority(int) noexcept {}

}  // namespace larkmoor::platform

/*
 * The answer is fixed at compile time, and every system but Apple's shares one value.
 */
#include "platform/os_family.h"

namespace larkmoor {

OsFamily os_family() {
#if defined(__APPLE__)
    return OsFamily::macos;
#else
    return OsFamily::linux_and_other_unix;
#endif
}

}  // namespace larkmoor

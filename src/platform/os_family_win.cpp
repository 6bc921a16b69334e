/*
 * Answers with a constant, as this build has one possible system.
 */
#include "platform/os_family.h"

namespace larkmoor {

OsFamily os_family() { return OsFamily::windows; }

}  // namespace larkmoor

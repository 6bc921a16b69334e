#include "indexer/error_codes.h"

#include "platform/os_error.h"

#include <cerrno>
#include <system_error>

namespace larkmoor::error_codes {

std::string classify_errno(int error_number) {
    switch (error_number) {
        case ENOSPC: return DISK_FULL;
        case EACCES:
        case EPERM: return SOURCE_UNREADABLE;
        case ENOENT: return SOURCE_MISSING;
        default: return UNKNOWN;
    }
}

std::string classify_os_error(const std::exception& error) {
    if (const auto* os = dynamic_cast<const OsError*>(&error)) {
        return os->error_number() ? classify_errno(*os->error_number()) : UNKNOWN;
    }
    if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
        if (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category()) {
            return classify_errno(sys->code().value());
        }
    }
    return UNKNOWN;
}

}  // namespace larkmoor::error_codes

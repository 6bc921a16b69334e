#include "indexer/error_codes.h"

#include "core/os_error.h"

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

namespace {

const std::system_error* as_system_error(const std::exception& error) {
    const auto* sys = dynamic_cast<const std::system_error*>(&error);
    if (sys && (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category())) {
        return sys;
    }
    return nullptr;
}

}  // namespace

bool is_os_error(const std::exception& error) {
    return dynamic_cast<const OsError*>(&error) != nullptr || as_system_error(error) != nullptr;
}

std::optional<int> os_error_number(const std::exception& error) {
    if (const auto* os = dynamic_cast<const OsError*>(&error)) return os->error_number();
    if (const auto* sys = as_system_error(error)) return sys->code().value();
    return std::nullopt;
}

std::string classify_os_error(const std::exception& error) {
    auto number = os_error_number(error);
    return number ? classify_errno(*number) : UNKNOWN;
}

}  // namespace larkmoor::error_codes

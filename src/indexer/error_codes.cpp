/*
 * Turns exceptions into failure codes in two steps: get an errno value out of the exception, then
 * look it up. Full disks are tested first, since they also arrive as database errors or as a
 * tool's text. What is no OS failure keeps the code the caller supplies.
 */
#include "indexer/error_codes.h"

#include "core/os_error.h"
#include "db/sqlite_handle.h"

#include <cerrno>
#include <string_view>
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

// Other categories number their errors differently: the iostream category's 1 would read as EPERM
// here.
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

bool is_disk_full(const std::exception& error) {
    // An empty optional never equals ENOSPC, so errors without a number fall through.
    if (os_error_number(error) == ENOSPC) return true;
    if (const auto* database = dynamic_cast<const db::DatabaseError*>(&error)) {
        // The low byte is SQLite's primary code, so extended codes match too; any other database
        // error counts when its errno is ENOSPC.
        return (database->code() & 0xff) == SQLITE_FULL || database->system_errno() == ENOSPC;
    }
    return std::string_view(error.what()).find("No space left on device") != std::string_view::npos;
}

std::string classify_failure(const std::exception& error, const std::string& otherwise) {
    if (is_disk_full(error)) return DISK_FULL;
    return is_os_error(error) ? classify_os_error(error) : otherwise;
}

std::string classify_os_error(const std::exception& error) {
    auto number = os_error_number(error);
    return number ? classify_errno(*number) : UNKNOWN;
}

}  // namespace larkmoor::error_codes

/*
 * Sorts an errno value into one of two failure codes and adds its text to the caller's words;
 * EACCES, for example, gives WRITE_FAILED.
 */
#include "models/download_failure.h"

#include "core/os_error.h"

#include <cerrno>

namespace larkmoor::models {

void throw_write_failure(int error_number, const std::string& what) {
    const std::string detail = what + ": " + os_error_text(error_number);
    if (error_number == ENOSPC || error_number == EFBIG) {
        throw DownloadFailure(failure_codes::DISK_FULL, detail);
    }
    throw DownloadFailure(failure_codes::WRITE_FAILED, detail);
}

}  // namespace larkmoor::models

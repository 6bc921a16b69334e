#pragma once
// An operating-system failure (a file-system, process or socket call) that may carry a POSIX
// error number. Callers classify failures by that number, so keep it when rethrowing.
#include <optional>
#include <stdexcept>
#include <string>

namespace larkmoor {

class OsError : public std::runtime_error {
public:
    OsError(std::optional<int> error_number, const std::string& message)
        : std::runtime_error(message), error_number_(error_number) {}

    // The POSIX error number, or nothing when the failure has none.
    std::optional<int> error_number() const noexcept { return error_number_; }

private:
    std::optional<int> error_number_;
};

// Throws OsError for `error_number` with "[Errno N] <strerror>: 'path'" as its text.
[[noreturn]] void throw_os_error(int error_number, const std::string& path = {});

// The same text as throw_os_error would use, without throwing.
std::string os_error_text(int error_number, const std::string& path = {});

}  // namespace larkmoor

#pragma once
// An HTTP failure raised by the frame or an endpoint; the frame answers it with the envelope.
#include <stdexcept>
#include <string>

namespace larkmoor::web {

class HttpError : public std::runtime_error {
public:
    explicit HttpError(int status, const std::string& detail = {})
        : std::runtime_error(detail.empty() ? "HTTP " + std::to_string(status) : detail), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The standard reason phrase of a status ("Forbidden" for 403).
const char* reason_phrase(int status);

}  // namespace larkmoor::web

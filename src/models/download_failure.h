#pragma once
// Why getting the models failed: a stable code the user interface explains, and the technical
// detail (English).
#include <stdexcept>
#include <string>

namespace larkmoor::models {

namespace failure_codes {
inline const std::string ENDPOINT_INVALID = "ENDPOINT_INVALID";
inline const std::string NETWORK_FAILED = "NETWORK_FAILED";
inline const std::string NETWORK_TIMEOUT = "NETWORK_TIMEOUT";
inline const std::string TLS_FAILED = "TLS_FAILED";
inline const std::string HUB_REFUSED = "HUB_REFUSED";
inline const std::string HUB_ANSWER_INVALID = "HUB_ANSWER_INVALID";
inline const std::string CHECKSUM_MISMATCH = "CHECKSUM_MISMATCH";
inline const std::string DISK_FULL = "DISK_FULL";
inline const std::string WRITE_FAILED = "WRITE_FAILED";
inline const std::string MODEL_LOAD_FAILED = "MODEL_LOAD_FAILED";
inline const std::string FOLDER_NOT_FOUND = "FOLDER_NOT_FOUND";
inline const std::string MODELS_NOT_FOUND = "MODELS_NOT_FOUND";
inline const std::string UNKNOWN = "UNKNOWN";
}  // namespace failure_codes

class DownloadFailure : public std::runtime_error {
public:
    DownloadFailure(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// A failed write or file operation as DISK_FULL (no space, or a file-size limit) or WRITE_FAILED.
[[noreturn]] void throw_write_failure(int error_number, const std::string& what);

}  // namespace larkmoor::models

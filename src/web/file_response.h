#pragma once
// A file answer that honours conditional requests (ETag, Last-Modified → 304) and single byte
// ranges (→ 206, or 416 when unsatisfiable). The file itself is streamed later, never loaded.
#include "platform/opened_file.h"
#include "web/request.h"
#include "web/response.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace larkmoor::web {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// Parses a Range header for a file of `size` bytes. Nothing: serve the whole file (no header, a
// form we don't serve, or several ranges). A range with first > last or past the end throws
// HttpError 416.
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size);

std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(const std::string& text);

// Throws OsError when the file cannot be opened, or is not a regular file (EISDIR).
Response file_response(const Request& request, const std::filesystem::path& path,
                       const std::string& content_type = {});
// The same for a file already open: its size, validators and bytes all come from `file`.
Response file_response(const Request& request, std::shared_ptr<const OpenedFile> file,
                       const std::string& content_type = {});

// An in-memory answer with the same conditional handling (for converted images).
Response bytes_response(const Request& request, std::string bytes, const std::string& content_type,
                        const std::string& etag, std::int64_t last_modified);

}  // namespace larkmoor::web

#pragma once
#include <filesystem>
#include <string>

namespace larkmoor {

// The content type for a file name, by its extension; "application/octet-stream" when unknown.
std::string guess_mime_type(const std::filesystem::path& path);

}  // namespace larkmoor

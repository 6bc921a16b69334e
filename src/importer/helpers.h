#pragma once
// Which files are media, and a few naming helpers.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace larkmoor::helpers {

inline const std::set<std::string> ALLOWED_VIDEO_EXTENSIONS = {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};
inline const std::set<std::string> ALLOWED_IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg", ".jpeg",
                                                               ".png", ".heic", ".heif", ".webp"};

// The extension of a name's last component as written: from its last "." to the end. Leading dots
// do not start an extension (".mp4" has none). Empty when there is none.
std::string file_extension(const std::string& name);

// "video", "image", or nothing for an unsupported name; decided by the lower-cased extension.
std::optional<std::string> detect_file_type(const std::string& name);

// A random UUIDv4 as 32 hex digits plus the name's extension in lower case.
std::string generate_unique_filename(const std::string& name);

// "512.0 B", "1.5 KB", ... up to TB.
std::string human_readable_size(double size_bytes);

}  // namespace larkmoor::helpers

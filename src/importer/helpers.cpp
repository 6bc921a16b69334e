/*
 * Tells media kinds apart and builds stored names from a name's extension, and formats byte counts
 * for people.
 */
#include "importer/helpers.h"

#include "dao/common.h"
#include "core/text.h"

#include <fmt/format.h>

#include <array>

namespace larkmoor::helpers {

std::string file_extension(const std::string& name) {
    auto slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    auto first = base.find_first_not_of('.');
    if (first == std::string::npos) return {};
    auto dot = base.rfind('.');
    // The last dot counts only after the first other character: ".mp4" has `first` 1 and `dot` 0
    // and gives nothing, while "a.tar.gz" gives ".gz".
    if (dot == std::string::npos || dot < first) return {};
    return base.substr(dot);
}

std::optional<std::string> detect_file_type(const std::string& name) {
    const std::string ext = text::ascii_lower(file_extension(name));
    if (ALLOWED_VIDEO_EXTENSIONS.count(ext)) return "video";
    if (ALLOWED_IMAGE_EXTENSIONS.count(ext)) return "image";
    return std::nullopt;
}

std::string generate_unique_filename(const std::string& name) {
    return dao::new_uuid_hex() + text::ascii_lower(file_extension(name));
}

std::string human_readable_size(double size_bytes) {
    static constexpr std::array<const char*, 4> kUnits = {"B", "KB", "MB", "GB"};
    for (const char* unit : kUnits) {
        // 1536 fails the test for B, is divided to 1.5 and prints "1.5 KB". After four divisions
        // the value is printed in TB, however large it is.
        if (size_bytes < 1024.0) return fmt::format("{:.1f} {}", size_bytes, unit);
        size_bytes /= 1024.0;
    }
    return fmt::format("{:.1f} TB", size_bytes);
}

}  // namespace larkmoor::helpers

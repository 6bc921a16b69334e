#pragma once
// Full-size JPEGs of pictures the web view cannot show as they are (HEIC/HEIF, TIFF). Each is
// converted once and kept under DATA_DIR/converted/{media id}/, named after the state of the
// original it was made from (size, modification time, inode), so that a changed original is
// converted anew and a view of an unchanged one costs no decoding. The files belong to their
// media: deletion and reset remove them, and one being made meanwhile is never kept. The cache
// holds at most CONVERTED_CACHE_MAX_BYTES, and never more than a twentieth of the disk it is on;
// beyond that the picture viewed longest ago goes first (after a restart: converted longest ago).
#include "dao/media_file_dao.h"
#include "platform/opened_file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace larkmoor::library {

inline constexpr std::uint64_t CONVERTED_CACHE_MAX_BYTES = 2ULL * 1024 * 1024 * 1024;
inline constexpr int CONVERTED_JPEG_QUALITY = 88;

// DATA_DIR/converted.
std::filesystem::path converted_dir();

// Whether the web view shows the picture in `file` only once converted: told by its content,
// whatever its name says.
bool needs_conversion(const OpenedFile& file);

struct ConvertedPicture {
    std::shared_ptr<const OpenedFile> file;  // the cached JPEG
    std::optional<std::string> jpeg;         // the JPEG itself when it could not be kept
};

// The JPEG of the picture of media `made_for`, whose file `original` is open: the cached one made
// from this very state of the file, or one converted now and kept. Requests for one media wait
// for a conversion already running instead of starting their own. Throws as
// image_codecs::transcode_to_jpeg does.
ConvertedPicture converted_picture(const dao::MediaFileRow& made_for, const OpenedFile& original);

// Removes the converted pictures of one media; never fails (a failure is logged).
void remove_converted(std::int64_t media_id);

// Removes every converted picture (the index is reset); conversions running now keep nothing.
void clear_converted_cache();

}  // namespace larkmoor::library

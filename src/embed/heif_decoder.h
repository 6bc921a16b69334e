#pragma once
// HEIF/HEIC pictures decoded by libheif itself, for builds whose libvips cannot decode HEVC
// (the Windows build's libvips comes without it). Elsewhere libvips decodes them and this is off.
#include "embed/vips_handles.h"

#include <filesystem>
#include <functional>

namespace larkmoor::image_codecs::heif_decoder {

// Whether this build decodes HEIF files here rather than through libvips.
bool in_use();

// Whether `path` names a HEIF file by its suffix (.heic, .heif, .hif).
bool is_heif_name(const std::filesystem::path& path);

// The primary picture of the HEIF file read from `fd` (from its start), upright as the file's
// transformations say, 8-bit RGB or RGBA. Null with the libvips error set on failure.
// `before_pixels` hears the picture's size and bands once the header is read, before any pixel
// is decoded, and may throw to stop there.
using BeforePixels = std::function<void(int width, int height, int bands)>;
ImagePtr decode(int fd, const BeforePixels& before_pixels = {});

}  // namespace larkmoor::image_codecs::heif_decoder

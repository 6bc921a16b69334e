#pragma once
// What a file's first bytes say it is. A file is decoded only as one of the formats we index, and
// only by the loader of that format, whatever its name claims.
#include <optional>
#include <string_view>

namespace larkmoor::image_codecs {

enum class ImageKind { jpeg, png, gif, webp, bmp, heif, tiff };

// The format whose signature opens `head` (the file's first bytes; 32 are enough); nothing for
// anything else.
std::optional<ImageKind> sniff_image(std::string_view head);
// Reads the first bytes of `fd` (from its start) and sniffs them.
std::optional<ImageKind> sniff_image_file(int fd);

// Whether the libvips loader of class `loader` ("VipsForeignLoadPngSource"...) decodes `kind`.
bool loader_decodes(const char* loader, ImageKind kind);

}  // namespace larkmoor::image_codecs

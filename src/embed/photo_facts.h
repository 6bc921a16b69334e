#pragma once
// Facts about a photo read from its header through libvips (see image_codecs.h), without decoding
// its pixels.
#include <filesystem>
#include <string>

namespace larkmoor::image_codecs {

// What a photo's header tells, without decoding its pixels: its size as shown upright (EXIF
// orientations 5 to 8 turn it a quarter, so width and height swap) and the EXIF date it was taken.
struct PhotoFacts {
    int width = 0;
    int height = 0;
    std::string date_time_original;    // EXIF DateTimeOriginal, "YYYY:MM:DD HH:MM:SS"; "" when absent
    std::string offset_time_original;  // EXIF OffsetTimeOriginal, "+01:00"; "" when absent
};
// Throws as decode_rgb does. Where HEIF pictures are decoded by libheif (see heif_decoder.h) they
// are decoded whole, and their EXIF is not read.
PhotoFacts read_photo_facts(const std::filesystem::path& path);

}  // namespace larkmoor::image_codecs

#pragma once
// The small picture the scene filter compares frames by.
#include <string>
#include <vector>

namespace larkmoor::indexer {

inline constexpr int THUMBNAIL_SIZE = 64;

// 64 x 64 RGB values (0..255, row-major, 3 per pixel) of a JPEG frame, reduced bilinearly.
// The JPEG is decoded at a reduced scale first (libjpeg's DCT scaling, at most 1/4, keeping both
// sides at least 256 pixels), then a triangle filter that weighs every covered pixel brings it
// to 64 x 64. Throws OsError when the file cannot be read, ImageDecodeError for bad data.
std::vector<float> frame_thumbnail(const std::string& jpeg_path);

// Mean of all values.
double thumbnail_brightness(const std::vector<float>& thumbnail);
// Mean of the squared differences, value by value.
double thumbnail_mse(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace larkmoor::indexer

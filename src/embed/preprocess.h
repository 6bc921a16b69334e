#pragma once
// CLIP image preprocessing, equal to the Python reference built on PIL and numpy:
//   scale = 224 / min(w, h); resized = (round(w * scale), round(h * scale))   (half to even)
//   PIL bicubic resize, centre crop 224x224 at ((rw - 224) // 2, (rh - 224) // 2),
//   float32 v / 255, then (v - mean[c]) / std[c], laid out as [1, 3, 224, 224] (NCHW).
// The 8-bit crop is bit-identical to PIL's, and so is the tensor to numpy's float32 results.
#include <array>
#include <filesystem>
#include <vector>

#include "embed/image_codecs.h"

namespace larkmoor::preprocess {

inline constexpr int kInputSize = 224;
inline constexpr std::size_t kTensorSize = 3 * kInputSize * kInputSize;
inline constexpr std::array<float, 3> kMean{0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr std::array<float, 3> kStd{0.26862954f, 0.26130258f, 0.27577711f};

// Where an image of width x height lands: its resized size and the crop's top-left corner.
struct CropPlan {
    int resized_width = 0;
    int resized_height = 0;
    int left = 0;
    int top = 0;
};

// The size rule above. Throws std::invalid_argument for a non-positive size.
CropPlan plan_crop(int width, int height);

// The resized and centre-cropped 224x224 image, before any float conversion.
image_codecs::RgbImage resize_and_crop(const image_codecs::RgbImage& image);

// Writes the normalised NCHW tensor of a 224x224 image into `out` (kTensorSize floats).
void normalise_into(const image_codecs::RgbImage& cropped224, float* out);

// resize_and_crop then normalise_into.
void preprocess_into(const image_codecs::RgbImage& image, float* out);

// How a file is decoded before the resize.
enum class Decode {
    full,     // every pixel: the exact reference result
    reduced,  // a large JPEG at reduced scale, its shorter side kept at least twice the crop's
              // (image_codecs::RgbRowReader); close to the exact result at a fraction of the cost
};

// Decodes the file (see image_codecs::decode_rgb for its errors) and returns its tensor.
std::vector<float> preprocess_image(const std::filesystem::path& path, Decode decode = Decode::full);

// The 224x224 crop alone, before the float conversion, as preprocess_image makes it.
image_codecs::RgbImage preprocess_crop(const std::filesystem::path& path, Decode decode = Decode::full);

}  // namespace larkmoor::preprocess

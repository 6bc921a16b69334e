#include "embed/preprocess.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "embed/bicubic_resample.h"

namespace larkmoor::preprocess {
namespace {

// Python's round(): to nearest, ties to even, whatever the floating-point environment says.
double round_half_even(double v) {
    const double floor = std::floor(v);
    const double fraction = v - floor;
    if (fraction > 0.5) return floor + 1;
    if (fraction < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1;
}

// The normalised value of every byte in every channel, computed with the reference's float32
// operations ((v / 255) - mean) / std, so a lookup gives bit-identical results.
struct NormalisationTable {
    std::array<std::array<float, 256>, 3> value{};
    NormalisationTable() {
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 256; ++v) {
                const float scaled = static_cast<float>(v) / 255.0f;
                value[c][v] = (scaled - kMean[c]) / kStd[c];
            }
        }
    }
};

const NormalisationTable& normalisation_table() {
    static const NormalisationTable table;
    return table;
}

}  // namespace

CropPlan plan_crop(int width, int height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("plan_crop: image size " + std::to_string(width) + "x" +
                                    std::to_string(height) + " has no pixels");
    }
    const double scale = static_cast<double>(kInputSize) / std::min(width, height);
    const double resized_width = round_half_even(width * scale);
    const double resized_height = round_half_even(height * scale);
    // The short side lands on 224 (rounding cannot move it by a whole pixel); the long side of a
    // sliver-like image could still overflow an int.
    if (resized_width > 1e9 || resized_height > 1e9) {
        throw std::invalid_argument("plan_crop: image size " + std::to_string(width) + "x" +
                                    std::to_string(height) + " is too elongated");
    }
    CropPlan plan;
    plan.resized_width = static_cast<int>(resized_width);
    plan.resized_height = static_cast<int>(resized_height);
    plan.left = (plan.resized_width - kInputSize) / 2;
    plan.top = (plan.resized_height - kInputSize) / 2;
    return plan;
}

image_codecs::RgbImage resize_and_crop(const image_codecs::RgbImage& image) {
    const CropPlan plan = plan_crop(image.width, image.height);
    return resize_bicubic_crop(image, plan.resized_width, plan.resized_height, plan.left, plan.top, kInputSize,
                               kInputSize);
}

void normalise_into(const image_codecs::RgbImage& cropped224, float* out) {
    if (cropped224.width != kInputSize || cropped224.height != kInputSize ||
        cropped224.pixels.size() != kTensorSize) {
        throw std::invalid_argument("normalise_into: expected a 224x224 RGB image");
    }
    const auto& table = normalisation_table();
    constexpr std::size_t plane = static_cast<std::size_t>(kInputSize) * kInputSize;
    const std::uint8_t* in = cropped224.pixels.data();
    for (std::size_t i = 0; i < plane; ++i) {
        out[i] = table.value[0][in[i * 3 + 0]];
        out[plane + i] = table.value[1][in[i * 3 + 1]];
        out[2 * plane + i] = table.value[2][in[i * 3 + 2]];
    }
}

void preprocess_into(const image_codecs::RgbImage& image, float* out) {
    normalise_into(resize_and_crop(image), out);
}

image_codecs::RgbImage preprocess_crop(const std::filesystem::path& path, Decode decode) {
    // Decoded rows stream through the resampler: a full-size copy of a 12-megapixel photo costs more
    // in fresh memory than the resize itself.
    image_codecs::RgbRowReader reader(path, decode == Decode::reduced ? 2 * kInputSize : 0);
    const CropPlan plan = plan_crop(reader.width(), reader.height());
    BicubicCropper cropper(reader.width(), reader.height(), plan.resized_width, plan.resized_height, plan.left,
                           plan.top, kInputSize, kInputSize);
    constexpr int kBandRows = 64;
    std::vector<std::uint8_t> band(static_cast<std::size_t>(reader.width()) * 3 * kBandRows);
    // Decoding runs to the end even past the rows the crop needs, so a damaged file fails as with PIL.
    for (;;) {
        const int first = reader.next_row();
        const int rows = reader.read(band.data(), kBandRows);
        if (rows == 0) break;
        if (!cropper.complete()) cropper.add_rows(band.data(), first, rows);
    }
    return cropper.finish();
}

std::vector<float> preprocess_image(const std::filesystem::path& path, Decode decode) {
    std::vector<float> tensor(kTensorSize);
    normalise_into(preprocess_crop(path, decode), tensor.data());
    return tensor;
}

}  // namespace larkmoor::preprocess

// The crop geometry, and the resampler's own invariants: computing only the crop window equals
// resizing everything and cropping, and the SIMD kernels equal the plain ones, on sizes and
// windows chosen to hit every edge case of both.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <stdexcept>

#include "embed/bicubic_resample.h"
#include "embed/preprocess.h"

namespace larkmoor::preprocess {
namespace {

using image_codecs::RgbImage;

// Noise over gradients: every output pixel depends on all of its weights.
RgbImage random_image(int width, int height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const int base = static_cast<int>((i / 3) % static_cast<std::size_t>(width)) * 200 / width;
        image.pixels[i] = static_cast<std::uint8_t>(std::clamp(base + static_cast<int>(rng() % 120) - 60, 0, 255));
    }
    // Saturated extremes make the negative lobes overshoot, exercising the clipping.
    for (int x = 0; x < width; x += 7) image.pixels[static_cast<std::size_t>(x) * 3] = 255;
    return image;
}

RgbImage crop_of(const RgbImage& image, int left, int top, int width, int height) {
    RgbImage out{width, height, {}};
    for (int y = 0; y < height; ++y) {
        const auto* row = &image.pixels[(static_cast<std::size_t>(top + y) * image.width + left) * 3];
        out.pixels.insert(out.pixels.end(), row, row + static_cast<std::size_t>(width) * 3);
    }
    return out;
}

TEST(PreprocessPlan, FollowsTheReferenceSizeRule) {
    struct Case {
        int width, height;
        CropPlan expected;
    };
    const Case cases[] = {
        {640, 480, {299, 224, 37, 0}},
        {480, 640, {224, 299, 0, 37}},
        {449, 448, {224, 224, 0, 0}},    // 224.5 rounds half to even, down
        {451, 448, {226, 224, 1, 0}},    // 225.5 rounds half to even, up
        {100, 50, {448, 224, 112, 0}},
        {224, 224, {224, 224, 0, 0}},
        {4000, 3000, {299, 224, 37, 0}},
        {4000, 300, {2987, 224, 1381, 0}},
        {300, 4000, {224, 2987, 0, 1381}},
        {1, 1, {224, 224, 0, 0}},
        {3, 2, {336, 224, 56, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const CropPlan plan = plan_crop(c.width, c.height);
        EXPECT_EQ(plan.resized_width, c.expected.resized_width);
        EXPECT_EQ(plan.resized_height, c.expected.resized_height);
        EXPECT_EQ(plan.left, c.expected.left);
        EXPECT_EQ(plan.top, c.expected.top);
    }
    EXPECT_THROW(plan_crop(0, 10), std::invalid_argument);
    EXPECT_THROW(plan_crop(10, -1), std::invalid_argument);
}

TEST(BicubicResample, WindowEqualsFullResizeCroppedAndKernelsAgree) {
    struct Case {
        int width, height, resized_width, resized_height, left, top, out_width, out_height;
    };
    const Case cases[] = {
        {401, 303, 299, 224, 37, 0, 224, 224},     // downscale, both axes
        {1300, 97, 1000, 75, 0, 0, 1000, 75},      // whole image, window touching every edge
        {1300, 97, 1000, 75, 776, 51, 224, 24},    // window at the right and bottom edges
        {90, 61, 330, 224, 53, 0, 224, 224},       // upscale
        {77, 300, 77, 190, 0, 10, 77, 160},        // width kept: vertical pass only
        {350, 120, 200, 120, 0, 0, 200, 120},      // height kept: horizontal pass only
        {37, 29, 37, 29, 3, 4, 20, 20},            // nothing resized: a plain crop
        {3000, 40, 224, 3, 0, 0, 224, 3},          // very strong horizontal reduction
        {5, 900, 224, 40320, 0, 20048, 224, 224},  // a sliver blown up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " +
                     std::to_string(c.resized_width) + "x" + std::to_string(c.resized_height));
        const RgbImage image = random_image(c.width, c.height, static_cast<std::uint32_t>(c.width * 31 + c.height));
        const RgbImage window = resize_bicubic_crop(image, c.resized_width, c.resized_height, c.left, c.top,
                                                    c.out_width, c.out_height);
        ASSERT_EQ(window.pixels.size(), static_cast<std::size_t>(c.out_width) * c.out_height * 3);
        const RgbImage portable = resize_bicubic_crop(image, c.resized_width, c.resized_height, c.left, c.top,
                                                      c.out_width, c.out_height, ResampleKernels::portable);
        EXPECT_EQ(window.pixels, portable.pixels) << "SIMD and plain kernels disagree";
        if (static_cast<long long>(c.resized_width) * c.resized_height <= 2'000'000) {
            const RgbImage full = resize_bicubic_crop(image, c.resized_width, c.resized_height, 0, 0,
                                                      c.resized_width, c.resized_height, ResampleKernels::portable);
            EXPECT_EQ(window.pixels, crop_of(full, c.left, c.top, c.out_width, c.out_height).pixels)
                << "the window differs from the full resize cropped";
        }
    }
    const RgbImage same = random_image(64, 48, 5);
    EXPECT_EQ(resize_bicubic_crop(same, 64, 48, 0, 0, 64, 48).pixels, same.pixels);
}

TEST(BicubicResample, StreamedRowsGiveTheSameWindow) {
    // Bands of any size, overlapping re-sends and rows outside the window are all fine.
    const RgbImage image = random_image(530, 410, 9);
    const RgbImage whole = resize_bicubic_crop(image, 296, 229, 36, 2, 224, 224);
    for (const int band : {1, 7, 64, 410}) {
        SCOPED_TRACE("band of " + std::to_string(band) + " rows");
        BicubicCropper cropper(530, 410, 296, 229, 36, 2, 224, 224);
        for (int first = 0; first < 410; first += band) {
            const int rows = std::min(band, 410 - first);
            cropper.add_rows(&image.pixels[static_cast<std::size_t>(first) * 530 * 3], first, rows);
            if (first > 0 && band > 1) cropper.add_rows(&image.pixels[static_cast<std::size_t>(first - 1) * 530 * 3], first - 1, 1);
        }
        ASSERT_TRUE(cropper.complete());
        EXPECT_EQ(cropper.finish().pixels, whole.pixels);
    }

    BicubicCropper gap(530, 410, 296, 229, 36, 2, 224, 224);
    gap.add_rows(image.pixels.data(), 0, 100);
    EXPECT_THROW(gap.add_rows(&image.pixels[static_cast<std::size_t>(101) * 530 * 3], 101, 10), std::logic_error);
    EXPECT_FALSE(gap.complete());
    EXPECT_THROW(gap.finish(), std::logic_error);
}

TEST(BicubicResample, RejectsWindowsOutsideTheImage) {
    const RgbImage image = random_image(40, 30, 1);
    EXPECT_THROW(resize_bicubic_crop(image, 50, 40, 30, 0, 21, 10), std::invalid_argument);
    EXPECT_THROW(resize_bicubic_crop(image, 50, 40, 0, -1, 10, 10), std::invalid_argument);
    EXPECT_THROW(resize_bicubic_crop(image, 0, 40, 0, 0, 0, 10), std::invalid_argument);
    EXPECT_THROW(resize_bicubic_crop(RgbImage{40, 30, {}}, 50, 40, 0, 0, 10, 10), std::invalid_argument);
    EXPECT_THROW(normalise_into(image, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace larkmoor::preprocess

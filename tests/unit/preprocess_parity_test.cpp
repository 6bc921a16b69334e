// CLIP preprocessing against PIL and numpy: the 224x224 crop before normalisation, and the final
// tensor, on every fixture image.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "embed/bicubic_resample.h"
#include "embed/image_codecs.h"
#include "embed/preprocess.h"
#include "unit/image_test_fixtures.h"

namespace larkmoor::preprocess {
namespace {

using test_support::compare_bytes;
using test_support::read_bytes;

// Takes each fixture image down two routes: decoding it whole, then plan_crop, resize_and_crop and
// normalise_into, or handing its path to preprocess_image. The first test checks the crop
// geometry, holds the cropped bytes to a stored reference within a small tolerance, and requires
// both routes to yield equal floats. The second compares the tensor from the path route with
// stored floats, bit for bit. Both skip when the fixtures cannot be loaded.
TEST(PreprocessParity, CropMatchesPilOnEveryFixture) {
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    for (const auto& f : fixtures->images) {
        SCOPED_TRACE(f.file);
        const image_codecs::RgbImage image = image_codecs::decode_rgb(f.path);
        const CropPlan plan = plan_crop(image.width, image.height);
        EXPECT_EQ(plan.resized_width, f.resized_width);
        EXPECT_EQ(plan.resized_height, f.resized_height);
        EXPECT_EQ(plan.left, f.left);
        EXPECT_EQ(plan.top, f.top);

        const image_codecs::RgbImage crop = resize_and_crop(image);
        ASSERT_EQ(crop.width, kInputSize);
        ASSERT_EQ(crop.height, kInputSize);
        const auto d = compare_bytes(crop.pixels, read_bytes(f.path.string() + ".crop.rgb"));
        std::cout << "[ crop     ] " << f.file << ": max diff " << d.max << ", identical " << d.identical_percent
                  << "%\n";
        // No byte may be off by more than one level, and the second bound keeps even such small
        // differences rare.
        EXPECT_LE(d.max, 1);
        EXPECT_GE(d.identical_percent, 99.0);

        const image_codecs::RgbImage portable =
            resize_bicubic_crop(image, plan.resized_width, plan.resized_height, plan.left, plan.top, kInputSize,
                                kInputSize, ResampleKernels::portable);
        EXPECT_EQ(portable.pixels, crop.pixels) << "the plain kernels disagree with the SIMD ones";

        // The file path streams decoded rows through the resampler instead.
        std::vector<float> expected(kTensorSize);
        normalise_into(crop, expected.data());
        EXPECT_TRUE(preprocess_image(f.path) == expected) << "streamed preprocessing differs";
    }
}

TEST(PreprocessParity, TensorMatchesNumpyBitForBit) {
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    int compared = 0;
    for (const auto& f : fixtures->images) {
        const auto reference_path = f.path.string() + ".tensor.f32";
        if (!std::filesystem::exists(reference_path)) continue;
        SCOPED_TRACE(f.file);
        const auto reference = read_bytes(reference_path);
        // Fatal on purpose: the loop below reads kTensorSize floats out of this buffer, so a short
        // reference would be read past its end.
        ASSERT_EQ(reference.size(), kTensorSize * sizeof(float));
        const std::vector<float> tensor = preprocess_image(f.path);
        ASSERT_EQ(tensor.size(), kTensorSize);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < kTensorSize; ++i) {
            float expected;
            std::memcpy(&expected, reference.data() + i * sizeof(float), sizeof expected);
            // Comparing bytes rather than values tells 0.0 from -0.0 and lets identical NaN
            // patterns match; the bool adds 0 or 1.
            differing += std::memcmp(&expected, &tensor[i], sizeof expected) != 0;
        }
        EXPECT_EQ(differing, 0u) << "of " << kTensorSize << " values";
        ++compared;
    }
    // Images without a reference are skipped one by one, so a run that compared nothing has to
    // fail here.
    EXPECT_GT(compared, 0) << "no tensor references among the fixtures";
}

}  // namespace
}  // namespace larkmoor::preprocess

// Converting image files to JPEG for display: HEIC becomes viewable, EXIF orientation is applied,
// transparency is flattened onto white.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "embed/image_codecs.h"
#include "core/os_error.h"
#include "support/temp_dir.h"
#include "unit/image_test_fixtures.h"

namespace larkmoor::image_codecs {
namespace {

// Writes the JPEG bytes out and decodes them again, checking they form a JPEG file.
RgbImage decode_jpeg_bytes(const std::string& jpeg, const test_support::TempDir& dir) {
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    const auto path = dir / "out.jpg";
    std::ofstream(path, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    return decode_rgb(path);
}

TEST(ImageTranscode, HeicBecomesAJpegOfTheSamePicture) {
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    if (!fixtures->heic) GTEST_SKIP() << "no HEIC fixture: libheif's heif-enc/heif-convert are not installed";
    const test_support::TempDir dir;
    const RgbImage jpeg = decode_jpeg_bytes(transcode_to_jpeg(*fixtures->heic, 88), dir);
    const RgbImage original = decode_rgb(*fixtures->heic);
    ASSERT_EQ(jpeg.width, original.width);
    ASSERT_EQ(jpeg.height, original.height);
    double total = 0;
    for (std::size_t i = 0; i < jpeg.pixels.size(); ++i) total += std::abs(jpeg.pixels[i] - original.pixels[i]);
    EXPECT_LT(total / static_cast<double>(jpeg.pixels.size()), 6.0);
}

TEST(ImageTranscode, AppliesExifOrientation) {
    // Decoding for embeddings leaves the pixels as stored (as PIL does); the copy for display is upright.
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    const auto path = fixtures->dir / "orientation6_320x240.jpg";
    const test_support::TempDir dir;
    const RgbImage stored = decode_rgb(path);
    EXPECT_EQ(stored.width, 320);
    EXPECT_EQ(stored.height, 240);
    const RgbImage upright = decode_jpeg_bytes(transcode_to_jpeg(path, 88), dir);
    EXPECT_EQ(upright.width, 240);
    EXPECT_EQ(upright.height, 320);
}

TEST(ImageTranscode, FlattensTransparencyOntoWhite) {
    const auto fixtures = test_support::load_image_fixtures();
    LARKMOOR_SKIP_WITHOUT_IMAGE_FIXTURES(fixtures);
    const test_support::TempDir dir;
    // Its first 40 columns are fully transparent over dark colours.
    const RgbImage flat = decode_jpeg_bytes(transcode_to_jpeg(fixtures->dir / "alpha_300x260.png", 95), dir);
    ASSERT_EQ(flat.width, 300);
    int min_value = 255;
    for (int y = 0; y < flat.height; ++y) {
        for (int x = 0; x < 32; ++x) {
            for (int c = 0; c < 3; ++c) min_value = std::min<int>(min_value, flat.pixels[(y * 300 + x) * 3 + c]);
        }
    }
    EXPECT_GE(min_value, 240);
}

TEST(ImageTranscode, FailsLikeDecoding) {
    const test_support::TempDir dir;
    try {
        transcode_to_jpeg(dir / "missing.heic", 88);
        ADD_FAILURE() << "transcoded a missing file";
    } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    std::ofstream(dir / "text.heic") << "plain text";
    EXPECT_THROW(transcode_to_jpeg(dir / "text.heic", 88), ImageDecodeError);
}

}  // namespace
}  // namespace larkmoor::image_codecs

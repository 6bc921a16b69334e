// Indexing decodes a large JPEG at reduced scale and everything else as it is.
#include "embed/image_codecs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace larkmoor;

TEST(ReducedDecode, OnlyAJpegWithRoomToSpareIsReducedAndNeverBelowTheAskedSide) {
    test_support::TempDir dir;
    struct Case {
        int width, height;
        bool jpeg;
        int expected_width, expected_height;  // with a shorter side of at least 448 asked for
    };
    const std::vector<Case> cases = {
        {4000, 3000, true, 1000, 750},  // by 4: by 8 would leave 375
        {960, 900, true, 480, 450},
        {900, 960, true, 450, 480},
        {1155, 866, true, 1155, 866},  // halving would leave 433
        {960, 900, false, 960, 900},   // not a JPEG
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.jpeg ? " jpeg" : " png"));
        image_codecs::RgbImage image{c.width, c.height,
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(c.width) * c.height * 3, 90)};
        const auto file = dir.path() / (c.jpeg ? "picture.jpg" : "picture.ppm");
        if (c.jpeg) {
            std::ofstream(file, std::ios::binary) << image_codecs::encode_jpeg(image, 80);
        } else {
            std::ofstream(file, std::ios::binary) << "P6\n" << c.width << " " << c.height << "\n255\n"
                                                 << std::string(image.pixels.begin(), image.pixels.end());
        }
        image_codecs::RgbRowReader reduced(file, 448);
        EXPECT_EQ(reduced.width(), c.expected_width);
        EXPECT_EQ(reduced.height(), c.expected_height);
        image_codecs::RgbRowReader exact(file);
        EXPECT_EQ(exact.width(), c.width);
        EXPECT_EQ(exact.height(), c.height);
    }
}

// One decision per picture: what the indexer's decode refuses, the thumbnail refuses too, with the
// very same words, whatever the order of the two, and those words say what is wrong.
#include "embed/decode_budget.h"
#include "embed/image_codecs.h"
#include "embed/preprocess.h"
#include "support/damaged_pictures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

using namespace larkmoor;
using namespace larkmoor::image_codecs;
using larkmoor::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The refusal's text, or nothing when the picture was decoded.
std::optional<std::string> refusal(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const ImageDecodeError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

TEST(PictureRefusal, TheIndexerAndTheThumbnailRefuseTheSamePicturesWithTheSameWords) {
    const TempDir dir;
    for (const auto& picture : test_support::damaged_pictures()) {
        SCOPED_TRACE(picture.name);
        const fs::path file = dir / picture.name;
        write_bytes(file, picture.bytes);
        // The indexer's road: the picture at reduced scale, streamed to the end.
        const auto indexer = refusal([&] { preprocess::preprocess_image(file, preprocess::Decode::reduced); });
        ASSERT_TRUE(indexer) << "the indexer decoded it";
        EXPECT_NE(indexer->find(picture.reason), std::string::npos) << *indexer;
        EXPECT_EQ(indexer->find("unknown"), std::string::npos) << *indexer;
        EXPECT_EQ(refusal([&] { decode_rgb(file); }), indexer);
        // libvips' own threads once missed the missing end marker now and then: ask again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            EXPECT_EQ(refusal([&] { thumbnail_jpeg(file, 400, 400, 80); }), indexer) << "attempt " << attempt;
        }
    }
    EXPECT_EQ(decode_budget().held(), 0u);
}

TEST(PictureRefusal, SoundPicturesStillBecomeThumbnails) {
    const TempDir dir;
    const image_codecs::RgbImage noise = test_support::damaged_detail::noise(900, 500);
    write_bytes(dir / "sound.jpg", encode_jpeg(noise, 90));
    write_bytes(dir / "sound.png", test_support::damaged_detail::png_of(noise));
    for (const char* name : {"sound.jpg", "sound.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal([&] { preprocess::preprocess_image(dir / name, preprocess::Decode::reduced); }), std::nullopt);
        const fs::path thumb = dir / (std::string(name) + ".thumb.jpg");
        write_bytes(thumb, thumbnail_jpeg(dir / name, 400, 400, 80));
        const RgbImage small = decode_rgb(thumb);
        EXPECT_EQ(small.width, 400);
        EXPECT_EQ(small.height, 222);
    }
}

// A video's kept frames are embedded 16 at a time while the next 16 are decoded: vectors come
// out in frame order with their positions, and a frame that cannot be read fails its own batch
// only after the batches before it are stored. Real ffmpeg, generated models, real SQLite file.
#include "app/core_configuration.h"
#include "core/config.h"
#include "embed/embedding_service.h"
#include "embed/image_codecs.h"
#include "indexer/indexing_error.h"
#include "indexer/pipelines.h"
#include "unit/indexing_test_support.h"
#include "unit/video_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

class VideoBatches : public test_support::IndexingTest {
protected:
    void SetUp() override {
        IndexingTest::SetUp();
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
        use_generated_models();
        configure_core_once();
    }

    // Frames large enough that the reduced decode applies (shorter side 900: halved to 450).
    static void write_frame(const fs::path& file, int seed) {
        image_codecs::RgbImage image{960, 900, std::vector<std::uint8_t>(960 * 900 * 3)};
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            image.pixels[i] = static_cast<std::uint8_t>((i / 3 % 960) * (seed + 1) / 4 + (i % 3) * 60 + seed * 11);
        }
        write_bytes(file, image_codecs::encode_jpeg(image, 85));
    }

    static std::map<std::int64_t, std::vector<float>> stored(std::int64_t media_id) {
        std::map<std::int64_t, std::vector<float>> out;
        db::connect()->for_each("SELECT id, embedding FROM frame_embeddings WHERE media_file_id = :m", {{"m", media_id}},
                                [&](const db::Cursor& c) {
                                    auto [bytes, size] = c.blob(1);
                                    std::vector<float> v(size / sizeof(float));
                                    std::memcpy(v.data(), bytes, size);
                                    out.emplace(c.integer(0), std::move(v));
                                });
        return out;
    }
};

TEST_F(VideoBatches, FramesAreEmbeddedInOrderAndAnUnreadableOneFailsOnlyItsBatch) {
    const fs::path clip = files() / "clip.mp4";
    test_support::make_clip(clip, test_support::kH264);
    const auto media_id = add_media(clip.string(), "video");
    const fs::path frames_dir = _frames_dir_for(media_id);
    fs::remove_all(frames_dir);
    std::vector<fs::path> frames;
    for (int second = 0; second < 40; ++second) {
        char name[32];
        std::snprintf(name, sizeof name, "clip_t%06d.jpg", second);
        frames.push_back(frames_dir / name);
        write_frame(frames.back(), second);
    }

    _index_video(media_id, clip.string());
    auto vectors = stored(media_id);
    ASSERT_EQ(vectors.size(), 40u);
    for (int k = 0; k < 40; ++k) {
        const auto expected = embedding_service::embed_image_file(frames[k], preprocess::Decode::reduced);
        const auto& got = vectors.at(media_id * _POINT_ID_MULTIPLIER + k + 1);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4) << "frame " << k;
    }
    for (const char* range : {"1-16 / 40", "17-32 / 40", "33-40 / 40"}) {
        EXPECT_EQ(log().count("utils.indexer",
                              "media_id=" + std::to_string(media_id) + ": embedding batch " + range), 1u);
    }

    // The 35th frame is no picture any more: two batches stored, the third fails.
    write_bytes(frames[34], "not a picture");
    try {
        _index_video(media_id, clip.string());
        FAIL() << "a frame that cannot be read must fail the video";
    } catch (const IndexingError& e) {
        EXPECT_EQ(e.code(), "EMBED_FAILED");
        EXPECT_TRUE(e.detail().starts_with("Frame embedding failed: ")) << e.detail();
    }
    vectors = stored(media_id);
    ASSERT_EQ(vectors.size(), 32u);
    EXPECT_EQ(vectors.rbegin()->first, media_id * _POINT_ID_MULTIPLIER + 32);
    EXPECT_EQ(row(media_id).frames_indexed, 32);
    EXPECT_EQ(log().count_starting_with("utils.indexer",
                                        "media_id=" + std::to_string(media_id) + ": embedding failed at batch 32: "),
              1u);
}

}  // namespace
}  // namespace larkmoor::indexer

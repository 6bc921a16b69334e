// The worker decodes the next queued image while it processes the current media: rows still
// change one at a time in queue order, and a tensor made ahead is used only for the media and the
// file it was made from. Real worker, generated models, real SQLite file.
#include "indexer/indexer.h"

#include "embed/embedding_service.h"
#include "indexer/prefetch.h"
#include "unit/indexing_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::Rgb8;
using test_support::write_bytes;
using test_support::write_picture;

class IndexerPrefetch : public test_support::IndexingTest {
protected:
    void SetUp() override {
        IndexingTest::SetUp();
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
        use_generated_models();
    }

    std::string picture(const std::string& name, Rgb8 colour, int width = 48) {
        const fs::path file = files() / name;
        write_picture(file, width, 32, colour);
        return file.string();
    }

    // Every status any row was given, in the order given.
    static std::vector<std::pair<std::int64_t, std::string>> all_status_changes() {
        std::vector<std::pair<std::int64_t, std::string>> out;
        db::connect()->for_each("SELECT media_id, status FROM status_changes ORDER BY seq", {},
                                [&](const db::Cursor& c) { out.emplace_back(c.integer(0), c.text(1)); });
        return out;
    }

    static std::vector<float> stored_embedding(std::int64_t media_id) {
        std::vector<float> v;
        db::connect()->for_each("SELECT embedding FROM frame_embeddings WHERE media_file_id = :m", {{"m", media_id}},
                                [&](const db::Cursor& c) {
                                    auto [bytes, size] = c.blob(0);
                                    v.resize(size / sizeof(float));
                                    std::memcpy(v.data(), bytes, size);
                                });
        return v;
    }

    static void expect_embedding_of(std::int64_t media_id, const std::string& path) {
        const auto expected = embedding_service::embed_image_file(path, preprocess::Decode::reduced);
        const auto stored = stored_embedding(media_id);
        ASSERT_EQ(stored.size(), expected.size()) << path;
        for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_NEAR(stored[i], expected[i], 1e-5) << path << " " << i;
    }

    void TearDown() override {
        _set_turn_hook_for_tests(nullptr);
        IndexingTest::TearDown();
    }
};

TEST_F(IndexerPrefetch, EveryIdIsProcessedOnceInQueueOrder) {
    record_status_changes();
    const auto red = add_media(picture("red.ppm", {255, 0, 0}));
    const auto green = add_media(picture("green.ppm", {0, 255, 0}));
    const auto blue = add_media(picture("blue.ppm", {0, 0, 255}, 64));
    write_bytes(files() / "empty.ppm", "");
    const auto empty = add_media((files() / "empty.ppm").string());
    const auto grey = add_media(picture("grey.ppm", {128, 128, 128}));
    const auto before = _prefetch_counts();

    for (auto id : {red, green, blue, empty, grey, red}) enqueue_media(id);
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));

    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {red, "indexing"},   {red, "indexed"},  {green, "indexing"}, {green, "indexed"},
        {blue, "indexing"},  {blue, "indexed"}, {empty, "error"},    {grey, "indexing"},
        {grey, "indexed"},   {red, "indexing"}, {red, "indexed"}};
    EXPECT_EQ(all_status_changes(), expected);
    EXPECT_EQ(row(empty).error_code, "SOURCE_EMPTY");
    for (auto [id, name] : {std::pair{red, "red.ppm"}, {green, "green.ppm"}, {blue, "blue.ppm"}, {grey, "grey.ppm"}}) {
        expect_embedding_of(id, (files() / name).string());
    }
    // While the first image was indexed the rest were queued: from the second media on, each
    // image's tensor was made during its predecessor's turn.
    const auto after = _prefetch_counts();
    EXPECT_GE(after.used - before.used, 3u);
    EXPECT_EQ(after.prepared - before.prepared, (after.used - before.used) + (after.discarded - before.discarded));
}

TEST_F(IndexerPrefetch, ATensorOfADeletedOrChangedMediaIsNeverUsed) {
    // The first media's file is missing, so that no tensor is made for it: the only one made is
    // the next media's.
    const auto first = add_media((files() / "absent.ppm").string());
    const auto doomed = add_media(picture("doomed.ppm", {0, 255, 0}));
    const std::string changing_path = picture("changing.ppm", {0, 0, 255});
    const auto changing = add_media(changing_path);

    struct Case {
        const char* what;
        std::int64_t media_id;
        std::function<void()> meddle;  // between the tensor being made and the media's turn
    };
    const std::vector<Case> cases = {
        {"deleted", doomed, [&] { dao::delete_media_file(doomed); }},
        {"changed", changing,
         [&] {
             // A new file in its place, with other pixels.
             write_picture(files() / "replacement.ppm", 48, 32, {255, 255, 0});
             fs::rename(files() / "replacement.ppm", changing_path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = _prefetch_counts();
        // A media with no row holds the worker until both ids are queued; then, during the first
        // media's turn, once the next one's tensor is made, the next one is meddled with.
        constexpr std::int64_t kHolder = 987654;
        std::promise<void> queued;
        auto both_queued = queued.get_future().share();
        bool meddled = false;
        _set_turn_hook_for_tests([&, both_queued](std::int64_t media_id) {
            if (media_id == kHolder) both_queued.wait();
            if (media_id != first) return;
            meddled = eventually([&] { return _prefetch_counts().prepared > before.prepared; });
            c.meddle();
        });
        enqueue_media(kHolder);
        enqueue_media(first);
        enqueue_media(c.media_id);
        queued.set_value();
        ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));
        _set_turn_hook_for_tests(nullptr);
        EXPECT_TRUE(meddled);
        const auto after = _prefetch_counts();
        EXPECT_EQ(after.used, before.used);
        EXPECT_EQ(after.discarded, before.discarded + 1);
    }
    EXPECT_EQ(log().count("utils.indexer", "Media file " + std::to_string(doomed) + " not found, skipping"), 1u);
    EXPECT_TRUE(stored_embedding(doomed).empty());
    EXPECT_EQ(row(changing).status, "indexed");
    expect_embedding_of(changing, changing_path);
}

}  // namespace
}  // namespace larkmoor::indexer

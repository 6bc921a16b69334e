// Indexing an image end to end: the real worker, the generated CLIP-shaped models on ONNX
// Runtime, libvips decoding and a real SQLite file. A red picture must land next to the word
// "red".
#include "indexer/indexer.h"

#include "embed/embedding_service.h"
#include "unit/indexing_test_support.h"
#include "vector/vector_store.h"

#include <gtest/gtest.h>

#include <cstring>

namespace larkmoor::indexer {
namespace {

namespace fs = std::filesystem;
using test_support::Rgb8;
using test_support::write_bytes;
using test_support::write_picture;

constexpr Rgb8 kRed{255, 0, 0};
constexpr Rgb8 kGreen{0, 255, 0};
constexpr Rgb8 kBlue{0, 0, 255};

// One row of frame_embeddings as the tests read it back. The optionals keep SQL NULL apart from a
// real zero or an empty path.
struct StoredVector {
    std::int64_t id = 0;
    std::optional<double> timestamp_sec;
    std::optional<std::string> frame_path;
    std::vector<float> embedding;
};

class ImagePipeline : public test_support::IndexingTest {
protected:
    // The base fixture is set up first, and the model check comes before the models are put to
    // use. A skip raised in SetUp also keeps GoogleTest from running the test body.
    void SetUp() override {
        IndexingTest::SetUp();
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
        use_generated_models();
    }

    // Writes a 48 by 32 picture of one colour and returns its path. Calling it again with the same
    // name overwrites the file, which is how a test plays a user's edit.
    std::string picture(const std::string& name, Rgb8 colour) {
        const fs::path file = files() / name;
        write_picture(file, 48, 32, colour);  // libvips goes by content, not by the name's extension
        return file.string();
    }

    // Reads the table with plain SQL, so the tests see what was really stored. The cursor's column
    // numbers follow the order of the SELECT list.
    static std::vector<StoredVector> stored_vectors(std::int64_t media_id) {
        std::vector<StoredVector> out;
        db::connect()->for_each(
            "SELECT id, timestamp_sec, frame_path, embedding FROM frame_embeddings WHERE media_file_id = :m "
            "ORDER BY id",
            {{"m", media_id}}, [&](const db::Cursor& c) {
                StoredVector v;
                v.id = c.integer(0);
                if (!c.is_null(1)) v.timestamp_sec = c.real(1);
                if (!c.is_null(2)) v.frame_path = c.text(2);
                auto [bytes, size] = c.blob(3);
                // The blob is raw floats: 2048 bytes would become 512 values. The bytes are copied
                // out because SQLite keeps a blob pointer valid only until the statement moves on.
                v.embedding.resize(size / sizeof(float));
                std::memcpy(v.embedding.data(), bytes, size);
                out.push_back(std::move(v));
            });
        return out;
    }

    // The image media a text query finds first.
    static std::int64_t best_image_for(const std::string& text) {
        const auto query = embedding_service::embed_text_query(text);
        const auto hits = vector_store::search_vectors(query, 1, std::nullopt, true);
        // 0 stands for "nothing found", which a test can compare like any other id.
        return hits.empty() ? 0 : hits.front().media_file_id;
    }
};

TEST_F(ImagePipeline, AnImageBecomesOneVectorPointingAtTheUsersFile) {
    // Recording starts before anything is queued, so the first change to "indexing" is not missed.
    record_status_changes();
    const std::string red_path = picture("red.jpg", kRed);
    const auto red = add_media(red_path);
    const auto green = add_media(picture("green.png", kGreen));
    const auto blue = add_media(picture("blue.webp", kBlue));
    // Progress fields belong to videos; an image's indexing leaves them as they are.
    dao::update_media_progress(red, {7, 6, 5, 40});

    for (auto id : {red, green, blue}) enqueue_media(id);
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));

    const auto r = row(red);
    EXPECT_EQ(r.status, "indexed");
    EXPECT_FALSE(r.error_code);
    EXPECT_EQ(r.error_message, "");
    EXPECT_EQ(r.frames_total, 7);
    EXPECT_EQ(r.frames_extracted, 6);
    EXPECT_EQ(r.frames_indexed, 5);
    EXPECT_EQ(r.transcode_progress, 40);
    EXPECT_EQ(statuses(red), (std::vector<std::string>{"indexing", "indexed"}));

    const auto vectors = stored_vectors(red);
    ASSERT_EQ(vectors.size(), 1u);
    // The vector's id is derived from the media id: media 3 gets 30000000. Indexing the same image
    // again therefore arrives at the same id.
    EXPECT_EQ(vectors[0].id, red * 10000000);
    // A still image has no position in time, so the column must be NULL and not 0.
    EXPECT_FALSE(vectors[0].timestamp_sec);
    EXPECT_EQ(vectors[0].frame_path, red_path);
    // The same file is embedded again directly, and the stored floats must match within a small
    // tolerance. Sizes are asserted first because the loop indexes both vectors.
    const auto expected = embedding_service::embed_image_file(red_path);
    ASSERT_EQ(vectors[0].embedding.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(vectors[0].embedding[i], expected[i], 1e-6) << i;

    EXPECT_EQ(best_image_for("red"), red);
    EXPECT_EQ(best_image_for("green"), green);
    EXPECT_EQ(best_image_for("blue"), blue);
}

TEST_F(ImagePipeline, IndexingAgainReplacesTheVector) {
    const std::string path = picture("changing.jpg", kRed);
    const auto changing = add_media(path);
    // A second red picture gives the query "red" a right answer once the first one has turned
    // blue.
    const auto other_red = add_media(picture("other.jpg", kRed));
    // Called directly instead of through the queue, so the result can be checked as soon as the
    // call returns, without waiting for idle.
    _process_media(changing);
    _process_media(other_red);
    ASSERT_EQ(row(changing).status, "indexed");

    picture("changing.jpg", kBlue);  // the user edited the picture
    _process_media(changing);

    EXPECT_EQ(row(changing).status, "indexed");
    const auto vectors = stored_vectors(changing);
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(vectors[0].id, changing * 10000000);
    // One vector for each of the two media; a count of 3 would mean the old vector was kept beside
    // the new one.
    EXPECT_EQ(vector_store::count_embeddings(), 2);
    EXPECT_EQ(best_image_for("blue"), changing);
    EXPECT_EQ(best_image_for("red"), other_red);
}

// Two routes to the same error: a file that was indexed as a picture and then overwritten with
// text, and one that never held a picture. The first also shows that a failed run removes the
// earlier vector.
TEST_F(ImagePipeline, ContentThatIsNoImageFailsAndLeavesNoVector) {
    record_status_changes();
    const std::string was_picture = picture("was_picture.jpg", kGreen);
    const auto replaced = add_media(was_picture);
    _process_media(replaced);
    // Makes sure there is a vector to lose; otherwise the emptiness check at the end would pass
    // without proving anything.
    ASSERT_EQ(vector_ids(replaced).size(), 1u);
    write_bytes(was_picture, "these are notes, not a picture\n");  // same name, other content
    const std::string text_path = (files() / "notes.jpg").string();
    write_bytes(text_path, "plain text under a picture's name\n");
    const auto text = add_media(text_path);

    _process_media(replaced);
    enqueue_media(text);
    ASSERT_TRUE(_wait_until_idle(std::chrono::seconds(120)));

    for (auto id : {replaced, text}) {
        SCOPED_TRACE(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.error_code, "IMAGE_DECODE_FAILED");
        // Asserted because the next line dereferences the optional.
        ASSERT_TRUE(r.error_message);
        EXPECT_TRUE(r.error_message->starts_with("Could not read image: ")) << *r.error_message;
        EXPECT_TRUE(vector_ids(id).empty()) << "a vector of the old content survived";
    }
    // Only the text file is checked, as the other one already went through a successful run after
    // recording began.
    EXPECT_EQ(statuses(text), (std::vector<std::string>{"indexing", "error"}));
    // The green picture's vector was the only one stored, so with it gone the search has no hits
    // and returns 0.
    EXPECT_EQ(best_image_for("green"), 0);
}

}  // namespace
}  // namespace larkmoor::indexer

// Image and text embeddings from the generated CLIP-shaped models, whose outputs carry meaning:
// each palette colour has its own direction, shared by its colour word (see
// scripts/make_test_models.py). Real ONNX Runtime sessions, real image files.
#include "embed/embedding_service.h"
#include "embed/image_codecs.h"
#include "embed/tokenizer.h"
#include "core/os_error.h"

#include "unit/embedding_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

namespace larkmoor::embedding_service {
namespace {

using larkmoor::test_support::dot;
using larkmoor::test_support::LogCapture;
using larkmoor::test_support::norm;
using larkmoor::test_support::Rgb8;
using larkmoor::test_support::write_picture;
namespace fs = std::filesystem;

// Checks embeddings by meaning rather than by stored numbers: pictures of one colour and texts
// naming that colour must end up as nearly equal unit vectors. A test links the models into its
// private cache with use_models, writes small pictures into a temporary directory, and compares
// results from the single-image, batch and text calls. Variant vision models replace the regular
// one where a test needs all-zero outputs or needs to see how a batch was cut into runs. The last
// test needs no model and covers the conversion of embeddings to and from JSON text.
struct NamedColour {
    const char* word;
    Rgb8 rgb;
};

// The order matters: a colour's position serves as the expected index of its image, and
// many_images hands out these colours first.
const std::vector<NamedColour> kPalette = {
    {"red", {255, 0, 0}},     {"green", {0, 255, 0}},   {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}}, {"white", {255, 255, 255}}, {"black", {0, 0, 0}},
};

class Embeddings : public larkmoor::test_support::ModelHomeTest {
protected:
    void SetUp() override {
        ModelHomeTest::SetUp();
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
    }

    // Installs the models of `root` (the regular ones by default) as the user's model cache.
    void use_models(const fs::path& vision_root = larkmoor::test_support::generated_models()) {
        // Just the vision model can be swapped; the text model always comes from the regular root.
        // Call this once per test, because creating a link that already exists throws.
        larkmoor::test_support::install_model(vision_root, data_cache(), IMAGE_MODEL_SLUG);
        larkmoor::test_support::install_model(larkmoor::test_support::generated_models(), data_cache(), TEXT_MODEL_SLUG);
    }

    // The name identifies the file, so a second call with the same name in one test replaces the
    // first picture.
    fs::path image(const std::string& name, Rgb8 colour, int width = 40, int height = 30) {
        const fs::path file = images_ / (name + ".ppm");
        write_picture(file, width, height, colour);
        return file;
    }

    // Distinct images: a spread of colours, with every palette colour among them.
    std::vector<fs::path> many_images(std::size_t count) {
        std::vector<fs::path> paths;
        for (std::size_t i = 0; i < count; ++i) {
            // Past the palette the colour is computed from the index: image 6 gets 37*6 = 222,
            // 91*6 % 256 = 34 and 53*6 % 256 = 62.
            const Rgb8 colour = i < kPalette.size()
                                    ? kPalette[i].rgb
                                    : Rgb8{static_cast<unsigned char>(37 * i % 256), static_cast<unsigned char>(91 * i % 256),
                                           static_cast<unsigned char>(53 * i % 256)};
            // The width grows with the index, from 30 to 46 pixels for 17 images, so a batch mixes
            // pictures of different sizes.
            paths.push_back(image("img" + std::to_string(i), colour, 30 + static_cast<int>(i), 24));
        }
        return paths;
    }

    // Must stay above images_, whose initializer reads its path: members are initialized in the
    // order of declaration.
    larkmoor::test_support::TempDir images_dir_;
    fs::path images_ = images_dir_.path();
};

// The size check comes first so that the loop never reads past the expected vector. A failed
// ASSERT leaves this helper only; the calling test goes on. The tolerance allows for rounding
// differences between runs.
void expect_same_embedding(const Embedding& actual, const Embedding& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-6) << "at " << i;
}

TEST_F(Embeddings, EveryColourWordFindsItsColourImageFirst) {
    use_models();
    std::vector<Embedding> images;
    for (const auto& c : kPalette) {
        images.push_back(embed_image_file(image(c.word, c.rgb)));
        EXPECT_NEAR(norm(images.back()), 1.0, 1e-5) << c.word;
    }
    for (std::size_t q = 0; q < kPalette.size(); ++q) {
        SCOPED_TRACE(kPalette[q].word);
        // The colour word sits among words without a colour, so the test also shows that those do
        // not pull the result away.
        const Embedding text = embed_text_query(std::string("a photo of a ") + kPalette[q].word + " car");
        EXPECT_NEAR(norm(text), 1.0, 1e-5);
        std::vector<double> scores;
        for (const auto& img : images) scores.push_back(dot(text, img));
        EXPECT_EQ(std::max_element(scores.begin(), scores.end()) - scores.begin(), static_cast<std::ptrdiff_t>(q));
        // Both vectors have length 1, so the dot product is the cosine of their angle. Ranking
        // first alone could be a weak match; this asks for nearly the same direction.
        EXPECT_GT(scores[q], 0.99);
    }
}

TEST_F(Embeddings, TextIsTokenisedAsReceivedAndPaddingIsMaskedOut) {
    use_models();
    // Token id 0 (the padding id) has a direction of its own in the test model: a padding
    // position that escaped the mask would pull every embedding away from its colour.
    const Embedding red = embed_text_query("red");
    const Embedding red_image = embed_image_file(image("red", {255, 0, 0}));
    EXPECT_GT(dot(red, red_image), 0.999);
    // Case and white space are the tokenizer definition's business.
    expect_same_embedding(embed_text_query("  RED\tred "), red);
    // A text far past 77 tokens is cut, not refused.
    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += "red ";
    // Cutting leaves a shorter run of the same word, and its normalized embedding equals that of a
    // single "red".
    expect_same_embedding(embed_text_query(long_text), red);
    EXPECT_EQ(_get_tokenizer().encode(long_text).ids.size(), TEXT_CONTEXT_LENGTH);
    // The short text is filled up to the same length that the long one is cut to, so the model
    // gets a fixed width either way.
    EXPECT_EQ(_get_tokenizer().encode("red").attention_mask.size(), TEXT_CONTEXT_LENGTH);
}

TEST_F(Embeddings, AllZeroOutputsStayAllZero) {
    use_models(larkmoor::test_support::generated_models() / "variants" / "zero");
    // Compared exactly: dividing by a zero length would give NaN, which is not equal to anything,
    // so an unguarded normalization fails here.
    const Embedding zero(EMBEDDING_DIM, 0.0f);
    EXPECT_EQ(embed_image_file(image("white", {255, 255, 255})), zero);
    EXPECT_EQ(embed_image_batch({image("a", {1, 2, 3}), image("b", {4, 5, 6})}), (std::vector<Embedding>{zero, zero}));
    // No colour word: the text model's masked mean is all zero.
    EXPECT_EQ(embed_text_query("hello world"), zero);
}

TEST_F(Embeddings, BatchKeepsPathOrderAndMatchesSingleImages) {
    use_models();
    const auto paths = many_images(17);
    // Seventeen paths at 16 per slice make slices of 16 and 1, so the order is checked across a
    // slice boundary too.
    const auto batch = embed_image_batch(paths, 16);
    ASSERT_EQ(batch.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].filename().string());
        expect_same_embedding(batch[i], embed_image_file(paths[i]));
    }
    // Distinct images really are distinct, so the comparison above checks the order.
    EXPECT_LT(dot(batch[0], batch[1]), 0.5);
}

TEST_F(Embeddings, BatchRunsOneInferencePerSlice) {
    // The batch-size model answers each row with a one-hot vector at the index N, the batch size
    // of the run it was part of.
    use_models(larkmoor::test_support::generated_models() / "variants" / "batch-size");
    struct Case {
        std::size_t paths;
        std::size_t batch_size;
        std::vector<std::size_t> runs;
    };
    const auto all = many_images(17);
    // Twelve paths at 5 per slice must run as 5, 5 and 2: the last slice is short, not padded.
    // Sixteen at 16 must not cause an extra empty run.
    for (const Case& c : {Case{17, 16, {16, 1}}, Case{16, 16, {16}}, Case{12, 5, {5, 5, 2}}, Case{3, 1, {1, 1, 1}},
                          Case{2, 16, {2}}}) {
        SCOPED_TRACE(::testing::Message() << c.paths << " paths, batch size " << c.batch_size);
        const std::vector<fs::path> paths(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.paths));
        const auto result = embed_image_batch(paths, c.batch_size);
        std::vector<std::size_t> run_sizes;
        for (const auto& row : result) {
            const auto hot = static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
            // The value must be exactly 1, which makes the index a trustworthy batch size and
            // shows that normalizing a one-hot row leaves it unchanged.
            ASSERT_EQ(row[hot], 1.0f);
            run_sizes.push_back(hot);
        }
        std::vector<std::size_t> expected;
        // Repeats each run size once per row of that run: {5, 5, 2} becomes ten fives followed by
        // two twos, one entry per path.
        for (std::size_t run : c.runs) expected.insert(expected.end(), run, run);
        EXPECT_EQ(run_sizes, expected);
    }
    // Slices of zero paths could never cover the input, so this is an argument error rather than
    // an empty result.
    EXPECT_THROW(embed_image_batch(all, 0), std::invalid_argument);
}

TEST_F(Embeddings, EmptyBatchLoadsNoModel) {
    LogCapture log;  // no model files installed at all
    // A load attempt would throw here, so the plain return shows that the empty case is settled
    // before the model is looked up.
    EXPECT_TRUE(embed_image_batch({}).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Embeddings, MissingModelFailsBeforeTheImageIsRead) {
    // The unary plus turns both lambdas into plain function pointers of one type, which the braced
    // list needs to deduce its element type.
    for (auto call : {+[](const fs::path& p) { embed_image_file(p); },
                      +[](const fs::path& p) { embed_image_batch({p}); }}) {
        try {
            // The image is missing as well, so the error tells which step came first: a missing
            // image would carry ENOENT, a missing model carries no number.
            call("/nonexistent/image.jpg");
            FAIL() << "expected the missing model to fail";
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision");
            EXPECT_EQ(e.error_number(), std::nullopt);
        }
    }
}

TEST_F(Embeddings, ImageFailuresKeepTheirKind) {
    use_models();
    const fs::path not_an_image = images_ / "notes.jpg";
    larkmoor::test_support::write_text(not_an_image, "just some text, not a JPEG");
    const fs::path missing = images_ / "gone.png";
    const fs::path good = image("red", {255, 0, 0});

    EXPECT_THROW(embed_image_file(not_an_image), image_codecs::ImageDecodeError);
    // The bad file sits between two good ones: the call throws instead of skipping it or returning
    // the rest.
    EXPECT_THROW(embed_image_batch({good, not_an_image, good}), image_codecs::ImageDecodeError);
    for (auto call : {+[](const fs::path& p) { embed_image_file(p); },
                      +[](const fs::path& p) { embed_image_batch({p}); }}) {
        try {
            call(missing);
            FAIL() << "expected OsError";
        } catch (const OsError& e) {
            EXPECT_EQ(e.error_number(), ENOENT) << e.what();
        }
    }
    // A failure in the second slice fails the whole call too.
    auto paths = many_images(17);
    // Index 16 is the only path of the second slice, so the failure lies outside the first 16
    // images.
    paths.back() = missing;
    EXPECT_THROW(embed_image_batch(paths, 16), OsError);
}

TEST_F(Embeddings, ThreadsShareTheSessionsWithoutALock) {
    use_models();
    const auto paths = many_images(6);
    std::vector<Embedding> expected_images;
    // Computed on one thread before the others start. This also loads the image session, and the
    // next line the text session, so the threads below test concurrent runs and not loading.
    for (const auto& p : paths) expected_images.push_back(embed_image_file(p));
    const Embedding expected_text = embed_text_query("yellow");

    std::vector<std::thread> threads;
    // One counter per thread: distinct elements may be written concurrently without a lock, and
    // they are read after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Six paths at 4 per slice give runs of 4 and 2. The expected values come from
                // single-image runs, hence the tolerance for images, while the text call is
                // repeated identically and compared exactly.
                const auto batch = embed_image_batch(paths, 4);
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    for (std::size_t k = 0; k < EMBEDDING_DIM; ++k) {
                        if (std::abs(batch[i][k] - expected_images[i][k]) > 1e-6f) ++mismatches[t];
                    }
                }
                if (embed_text_query("yellow") != expected_text) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(EmbeddingBytes, RoundTripsThroughJsonText) {
    // Includes the lowest finite float and the smallest subnormal. The comparison below is exact,
    // so the decimal text must carry enough digits to restore the same float.
    const Embedding values = {0.1f, -0.5f, 1.0f, 0.0f, 1e-8f, -3.4028235e38f, std::numeric_limits<float>::denorm_min()};
    const std::string text = embedding_to_bytes(values);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(nlohmann::json::parse(text).size(), values.size());
    EXPECT_EQ(bytes_to_embedding(text), values);
    EXPECT_EQ(embedding_to_bytes({}), "[]");
    // Pins the spelling itself: a space after the comma, and whole numbers keep their ".0".
    EXPECT_EQ(embedding_to_bytes({0.5f, 2.0f}), "[0.5, 2.0]");
    // Broken JSON and valid JSON of the wrong shape, such as an object, a nested array or a bare
    // number, must end in the same exception type.
    for (const char* bad : {"", "{}", "[\"a\"]", "[1, [2]]", "not json", "1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(bytes_to_embedding(bad), std::invalid_argument);
    }
}

}  // namespace
}  // namespace larkmoor::embedding_service

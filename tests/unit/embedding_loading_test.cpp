// Loading the two CLIP sessions: thread configuration, log lines, one load under racing threads,
// and recovery after a failed load. Runs real ONNX Runtime sessions on the generated test models.
#include "core/config.h"
#include "embed/embedding_service.h"
#include "embed/tokenizer.h"
#include "core/os_error.h"

#include "unit/embedding_test_support.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <barrier>
#include <thread>

namespace larkmoor::embedding_service {
namespace {

using larkmoor::test_support::LogCapture;
using larkmoor::test_support::ScopedEnv;
namespace fs = std::filesystem;

// Drives the lazy loading of the image and text sessions and judges it by what can be observed:
// captured log lines, session addresses, exception types and the embeddings that follow. The
// fixture starts a test with an empty home and a reset service, so a test first puts model files
// into a cache root and then triggers a load through load_models or one of the getters. Sessions
// and the thread count live as long as the process, so a loop that needs a first load again calls
// _reset_for_tests at the top of its pass, before the threads or getters run.
class ModelLoading : public larkmoor::test_support::ModelHomeTest {
protected:
    void SetUp() override {
        ModelHomeTest::SetUp();
        // The skip macro returns from the function it is expanded in, and a skip during SetUp also
        // keeps the test body from running. It follows the base SetUp, so the service is already
        // reset when the test is skipped.
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
    }
    static fs::path generated(const std::string& slug) { return larkmoor::test_support::generated_models() / slug; }
    // Asks the service's own lookup, limited to one root, so that an expected path is spelled
    // exactly as the service logs it.
    static fs::path snapshot_of(const fs::path& root, const std::string& slug) {
        return _find_snapshot_dir(slug, {root});
    }
};

TEST_F(ModelLoading, LogsEachLoadWithItsThreadCount) {
    larkmoor::test_support::install_both_models(data_cache());
    const std::string image_snapshot = snapshot_of(data_cache(), IMAGE_MODEL_SLUG).string();
    const std::string text_snapshot = snapshot_of(data_cache(), TEXT_MODEL_SLUG).string();
    struct Case {
        std::optional<std::string> env;
        int threads;
        std::string label;
    };
    // Unset falls back to 2 threads. Zero is kept as 0 but logged as "auto", and white space
    // around the number is accepted, so " 1\n" counts as 1.
    for (const Case& c : {Case{std::nullopt, 2, "2"}, Case{"0", 0, "auto"}, Case{"4", 4, "4"}, Case{" 1\n", 1, "1"}}) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        // The reset has to come first: a thread count kept from the previous case would hide the
        // new value of the variable.
        _reset_for_tests();
        ScopedEnv threads("EMBED_THREADS", c.env);
        LogCapture log;
        load_models();
        EXPECT_EQ(_embed_threads(), c.threads);
        // Comparing the whole list fixes the order as well as the text: image before text, three
        // lines each, and nothing in between.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "Loading image embedding model: Qdrant/clip-ViT-B-32-vision",
                                   "Found model models--Qdrant--clip-ViT-B-32-vision at " + image_snapshot,
                                   "Image embedding model loaded (threads=" + c.label + ")",
                                   "Loading text embedding model: Qdrant/clip-ViT-B-32-text",
                                   "Found model models--Qdrant--clip-ViT-B-32-text at " + text_snapshot,
                                   "Text embedding model loaded (threads=" + c.label + ")",
                               }));
    }
}

TEST_F(ModelLoading, LoadedModelsAreKeptAndReturnedWithoutLoggingAgain) {
    larkmoor::test_support::install_both_models(data_cache());
    // Both first loads happen before the capture starts, so a line seen later could come only from
    // a second load.
    Ort::Session& image = _get_image_session();
    Ort::Session& text = _get_text_session();
    LogCapture log;
    load_models();
    // Addresses are compared, not contents: callers hold references, so a later call must hand out
    // the same object.
    EXPECT_EQ(&_get_image_session(), &image);
    EXPECT_EQ(&_get_text_session(), &text);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ModelLoading, ThreadCountIsReadOnceAtFirstLoad) {
    larkmoor::test_support::install_both_models(data_cache());
    {
        ScopedEnv threads("EMBED_THREADS", "3");
        // This stores 3 while the variable is set. The inner scope then ends and the variable
        // changes to 5 before a session is created, so a second read would log threads=5 and leave
        // the count below at 0.
        load_configuration();
    }
    ScopedEnv threads("EMBED_THREADS", "5");
    LogCapture log;
    _get_image_session();
    EXPECT_EQ(log.count_starting_with("Image embedding model loaded (threads=3)"), 1u);
}

TEST_F(ModelLoading, ThreadCountThatIsNotAWholeNumberIsAConfigurationError) {
    larkmoor::test_support::install_both_models(data_cache());
    // "2.5" is a number but not a whole one, and "4 threads" starts with a valid number, so
    // reading just the leading digits is not enough.
    for (const char* value : {"abc", "2.5", "", "4 threads"}) {
        SCOPED_TRACE(value);
        _reset_for_tests();
        ScopedEnv threads("EMBED_THREADS", value);
        LogCapture log;
        EXPECT_THROW(load_configuration(), config::ConfigError);
        // The failed load_configuration must not leave a usable value behind: both getters meet
        // the same error again, and they do so before their "Loading" line is logged.
        EXPECT_THROW(_get_image_session(), config::ConfigError);
        EXPECT_THROW(_get_text_session(), config::ConfigError);
        EXPECT_TRUE(log.lines().empty()) << "nothing is loaded with a bad configuration";
    }
}

TEST_F(ModelLoading, FailedLoadIsRetriedOnTheNextCall) {
    LogCapture log;
    // No reset between the attempts. A remembered failure would skip the second search, and the
    // "Loading image" count would stay at 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            load_models();
            FAIL() << "expected the missing vision model to fail";
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision");
            // No error number, because a search that finds no snapshot is not a failed system
            // call. A file missing inside a snapshot is reported differently, with ENOENT.
            EXPECT_EQ(e.error_number(), std::nullopt);
        }
    }
    EXPECT_EQ(log.count_starting_with("Loading image embedding model"), 2u);
    EXPECT_EQ(log.count_starting_with("Loading text embedding model"), 0u) << "text is not tried after image failed";

    // The files appear (an installer ran): no restart needed.
    larkmoor::test_support::install_both_models(legacy_cache());
    // The same capture has been running since the first attempt, so a count of 1 also shows that
    // neither failed attempt claimed success.
    load_models();
    EXPECT_EQ(log.count_starting_with("Image embedding model loaded"), 1u);
    EXPECT_EQ(log.count_starting_with("Text embedding model loaded"), 1u);
}

TEST_F(ModelLoading, BrokenModelFilesLeaveTheModelUnloaded) {
    // The vision snapshot holds a file that is not a model; the text snapshot lacks its tokenizer.
    const fs::path vision = data_cache() / IMAGE_MODEL_SLUG / "snapshots" / "s1";
    // These are real directories rather than links to the generated models, so single files can be
    // broken or left out without touching the shared originals.
    const fs::path text = data_cache() / TEXT_MODEL_SLUG / "snapshots" / "s1";
    larkmoor::test_support::write_text(vision / "model.onnx", "not a model");
    fs::create_directories(text);
    fs::copy_file(snapshot_of(larkmoor::test_support::generated_models(), TEXT_MODEL_SLUG) / "model.onnx",
                  text / "model.onnx");

    LogCapture log;
    EXPECT_THROW(_get_image_session(), Ort::Exception);
    try {
        _get_text_session();
        FAIL() << "expected the missing tokenizer.json to fail";
    } catch (const OsError& e) {
        // The snapshot directory exists here and it is the file inside that cannot be opened,
        // hence a system error number.
        EXPECT_EQ(e.error_number(), ENOENT) << e.what();
    }
    EXPECT_EQ(log.count_starting_with("Image embedding model loaded"), 0u);
    // The text model.onnx is valid, yet the model does not count as loaded until its tokenizer is
    // there too.
    EXPECT_EQ(log.count_starting_with("Text embedding model loaded"), 0u);

    // Without overwrite_existing the copy would fail on the broken file already at this path.
    fs::copy_file(snapshot_of(larkmoor::test_support::generated_models(), IMAGE_MODEL_SLUG) / "model.onnx",
                  vision / "model.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(snapshot_of(larkmoor::test_support::generated_models(), TEXT_MODEL_SLUG) / "tokenizer.json",
                  text / "tokenizer.json");
    load_models();
    EXPECT_EQ(_get_tokenizer().encode("red").ids.size(), TEXT_CONTEXT_LENGTH);
}

TEST_F(ModelLoading, ModelsFromDifferentRootsLoadTogether) {
    larkmoor::test_support::install_model(larkmoor::test_support::generated_models(), legacy_cache(), IMAGE_MODEL_SLUG);
    larkmoor::test_support::install_model(larkmoor::test_support::generated_models(), base_cache(), TEXT_MODEL_SLUG);
    LogCapture log;
    load_models();
    // The prefix ends at the cache root, which shows where the model was found and leaves the
    // snapshot directory's name open.
    EXPECT_EQ(log.count_starting_with("Found model models--Qdrant--clip-ViT-B-32-vision at " + legacy_cache().string()),
              1u);
    EXPECT_EQ(log.count_starting_with("Found model models--Qdrant--clip-ViT-B-32-text at " + base_cache().string()), 1u);
}

TEST_F(ModelLoading, RacingFirstCallsLoadTheTextModelOnce) {
    larkmoor::test_support::install_both_models(data_cache());
    constexpr int kThreads = 4;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        _reset_for_tests();
        LogCapture log;
        // Holds the threads until all four have arrived, so that their first calls overlap as
        // closely as possible. The rounds repeat the race because one pass may happen to run in
        // sequence.
        std::barrier start(kThreads);
        std::vector<Ort::Session*> sessions(kThreads);
        std::vector<Embedding> embeddings(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop variable moves on. The vectors are
            // captured by reference and already have their full size, so a thread writes its own
            // element and nothing reallocates; the joins below come before the first read.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                sessions[t] = &_get_text_session();
                // The tokenizer must be ready as soon as the session is visible.
                embeddings[t] = embed_text_query("a red car");
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(log.count_starting_with("Loading text embedding model"), 1u);
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(sessions[t], sessions[0]);
            EXPECT_EQ(embeddings[t], embeddings[0]);
        }
        EXPECT_EQ(embeddings[0].size(), EMBEDDING_DIM);
    }
}

TEST_F(ModelLoading, ImageAndTextLoadsShareOneLock) {
    // Both loaders racing from a fresh state still log each model's lines as one uninterrupted
    // block: the loads never overlap.
    larkmoor::test_support::install_both_models(data_cache());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        _reset_for_tests();
        LogCapture log;
        std::barrier start(2);
        std::thread image([&] {
            start.arrive_and_wait();
            _get_image_session();
        });
        std::thread text([&] {
            start.arrive_and_wait();
            _get_text_session();
        });
        image.join();
        text.join();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 6u);
        // A block is Loading, Found, loaded, starting at index 0 or 3. Either model may win the
        // race, so the first line of a block decides which ending is expected. With interleaved
        // loads, such as image Loading, text Loading, image Found, index 2 would hold a Found line
        // and fail.
        for (std::size_t block : {0u, 3u}) {
            const bool is_image = lines[block].rfind("Loading image", 0) == 0;
            EXPECT_EQ(lines[block + 2].rfind(is_image ? "Image embedding model loaded" : "Text embedding model loaded", 0),
                      0u)
                << lines[block + 2];
        }
    }
}

}  // namespace
}  // namespace larkmoor::embedding_service

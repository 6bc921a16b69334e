// Parity with reference encodings of the real CLIP tokenizer.json, and the same results when
// many threads encode at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "embed/tokenizer.h"

namespace larkmoor::tokenizer {
namespace {

// Compares the tokenizer with recorded encodings, each holding a text, its ids at natural length,
// and its ids and mask at length 77. The fixture reads them afresh for each test and skips the
// test when the files are absent. One test goes through them in sequence with a natural and a
// fixed-length tokenizer; the other shares a single tokenizer between threads.
struct ReferenceCase {
    std::string text;
    std::vector<int64_t> ids;
    std::vector<int64_t> ids_77;
    std::vector<int64_t> attention_mask_77;
};

std::filesystem::path clip_dir() { return std::filesystem::path(LARKMOOR_SHARED_DIR) / "fixtures" / "clip"; }

class ClipTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(clip_dir() / "tokenizer.json") ||
            !std::filesystem::exists(clip_dir() / "tokenizer-cases.json")) {
            // A skip in SetUp also returns from it and keeps the test body from running, so the
            // files are not opened below.
            GTEST_SKIP() << "CLIP tokenizer fixtures not found in " << clip_dir()
                         << " (the shared fixtures folder is absent)";
        }
        std::ifstream in(clip_dir() / "tokenizer-cases.json");
        const auto reference = nlohmann::json::parse(in);
        for (const auto& c : reference.at("cases")) {
            cases_.push_back({c.at("text"), c.at("ids"), c.at("ids_77"), c.at("attention_mask_77")});
        }
        // With no cases the loops in the tests would run zero times and pass without having
        // checked anything.
        ASSERT_FALSE(cases_.empty());
    }

    std::vector<ReferenceCase> cases_;
};

TEST_F(ClipTokenizerTest, MatchesReferenceEncodingsAtNaturalAndFixedLength) {
    const Tokenizer natural = Tokenizer::from_file(clip_dir() / "tokenizer.json");
    Tokenizer fixed = Tokenizer::from_file(clip_dir() / "tokenizer.json");
    // Changes this tokenizer for good, which is why the natural one is loaded separately.
    fixed.enable_fixed_length(77, 0);

    for (const auto& c : cases_) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const Encoding plain = natural.encode(c.text);
        EXPECT_EQ(plain.ids, c.ids);
        // Nothing is padded at natural length, so the mask is 1 for each id.
        EXPECT_EQ(plain.attention_mask, std::vector<int64_t>(c.ids.size(), 1));

        const Encoding padded = fixed.encode(c.text);
        EXPECT_EQ(padded.ids, c.ids_77);
        EXPECT_EQ(padded.attention_mask, c.attention_mask_77);
    }
}

TEST_F(ClipTokenizerTest, ConcurrentEncodesAgreeWithReference) {
    Tokenizer tokenizer = Tokenizer::from_file(clip_dir() / "tokenizer.json");
    // Relies on the default arguments giving length 77 and the same padding, since the results are
    // held against ids_77.
    tokenizer.enable_fixed_length();

    // Every thread walks all cases from a different starting point, so the same words are
    // merged and cached by several threads at the same moment.
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // Sized before the threads start and never resized, so each thread appends to its own element
    // and no lock is needed.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t i = 0; i < cases_.size(); ++i) {
                    // Thread 2 starts at case 6, for instance, and the remainder wraps it round to
                    // the beginning.
                    const auto& c = cases_[(i + static_cast<std::size_t>(t) * 3) % cases_.size()];
                    if (tokenizer.encode(c.text).ids != c.ids_77) failures[t].push_back(c.text);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The message is evaluated when the check fails, and then the list has a first element; for an
    // empty list the index is not touched.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << "thread " << t << " first: " << failures[t][0];
}

}  // namespace
}  // namespace larkmoor::tokenizer

// The BPE model: merge order, both merge notations, subword prefixes and unknown characters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "embed/tokenizer_bpe.h"
#include "embed/tokenizer_errors.h"
#include "tokenizer_test_definitions.h"

namespace larkmoor::tokenizer {
namespace {

using nlohmann::json;
using Ids = std::vector<int64_t>;
using testing::bpe_model;

// Runs single words through the BPE model and compares the token ids that come out. Each test
// builds a small model definition as JSON, sometimes adds an option to it, and constructs the
// model from that; this helper then gives every word a fresh, empty id list. The vocabularies give
// joined pieces ids of their own, so the ids tell which merges took place. The last test turns to
// definitions that must be refused on construction, before any word is seen.
Ids tokenize(const BpeModel& model, std::string_view word) {
    Ids ids;
    model.tokenize(word, ids);
    return ids;
}

// A braced list of pairs that start with a string becomes a JSON object, here from token to id.
const json kAbcVocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}};

// The pair notation spells out json::array because plain braces around pairs of strings would
// build an object instead of a list.
TEST(TokenizerBpe, LowestRankedPairMergesFirstInEitherMergeNotation) {
    // "b c" outranks "a b", so "abc" ends as a + bc even though "ab c" would reach "abc".
    const std::vector<std::pair<const char*, json>> notations = {
        {"string", json{"b c", "a b", "ab c"}},
        {"pair", json::array({json::array({"b", "c"}), json::array({"a", "b"}), json::array({"ab", "c"})})},
    };
    for (const auto& [name, merges] : notations) {
        SCOPED_TRACE(name);
        const BpeModel model(bpe_model(kAbcVocab, merges));
        EXPECT_EQ(tokenize(model, "abc"), (Ids{0, 4}));
        // "b a" is no merge, so the two joined "ab" pieces stay side by side.
        EXPECT_EQ(tokenize(model, "abab"), (Ids{3, 3}));
        EXPECT_EQ(tokenize(model, "cab"), (Ids{2, 3}));
    }
}

TEST(TokenizerBpe, MergesAgainAfterEachJoin) {
    // With "a b" ranked first, "abc" becomes ab + c and then abc; "b c" finds no separate b any
    // more.
    const BpeModel model(bpe_model(kAbcVocab, json{"a b", "ab c", "b c"}));
    EXPECT_EQ(tokenize(model, "abc"), (Ids{5}));
    // Repeated words come from the cache and must not change.
    EXPECT_EQ(tokenize(model, "abc"), (Ids{5}));
    EXPECT_EQ(tokenize(model, ""), Ids{});
}

TEST(TokenizerBpe, ContinuingSubwordPrefixMarksNonInitialCharacters) {
    // The prefix of the right-hand part disappears in a join: "a" and "##b" give "ab", not "a##b".
    json definition = bpe_model(
        {{"a", 0}, {"b", 1}, {"##a", 2}, {"##b", 3}, {"##c", 4}, {"ab", 5}, {"abc", 6}}, json{"a ##b", "ab ##c"});
    definition["continuing_subword_prefix"] = "##";
    const BpeModel model(definition);
    EXPECT_EQ(tokenize(model, "abc"), (Ids{6}));
    EXPECT_EQ(tokenize(model, "ba"), (Ids{1, 2}));
    // The characters start as a, ##b, ##a, ##b. The first two join, but no merge covers "##a ##b",
    // so they stay apart as 2 and 3.
    EXPECT_EQ(tokenize(model, "abab"), (Ids{5, 2, 3}));
}

TEST(TokenizerBpe, EndOfWordSuffixMarksTheLastCharacter) {
    json definition =
        bpe_model({{"a", 0}, {"b", 1}, {"a</w>", 2}, {"b</w>", 3}, {"ab</w>", 4}}, json::array({json::array({"a", "b</w>"})}));
    definition["end_of_word_suffix"] = "</w>";
    const BpeModel model(definition);
    EXPECT_EQ(tokenize(model, "ab"), (Ids{4}));
    EXPECT_EQ(tokenize(model, "ba"), (Ids{1, 2}));
    // Splits into a, a and b</w>. The merge needs the suffixed b, so it joins the last two
    // characters and leaves the first a alone.
    EXPECT_EQ(tokenize(model, "aab"), (Ids{0, 4}));
}

struct UnknownCase {
    const char* name;
    json unk_token;
    bool fuse_unk;
    Ids expected;
};

// The two unknown characters stand next to each other, so fusing has a run to shorten: 9, 9
// becomes 9. A null unknown token makes them vanish without a trace.
TEST(TokenizerBpe, CharactersOutsideTheVocabulary) {
    // "x" and the two-byte "é" are unknown; 9 is the unknown token.
    const std::vector<UnknownCase> cases = {
        {"one unknown token per character", "[UNK]", false, {0, 9, 9, 1}},
        {"fused unknown run", "[UNK]", true, {0, 9, 1}},
        {"dropped without an unknown token", nullptr, false, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json definition = bpe_model({{"a", 0}, {"b", 1}, {"[UNK]", 9}}, json::array());
        definition["unk_token"] = c.unk_token;
        definition["fuse_unk"] = c.fuse_unk;
        const BpeModel model(definition);
        // The literal is split before "b" because b is a hex digit and would be read as part of
        // the escape.
        EXPECT_EQ(tokenize(model, "ax\xC3\xA9" "b"), c.expected);
    }
}

// The extra object is laid over the definition, so a case can add an option without spelling out a
// whole model. The message part need not be the full message.
struct BadModelCase {
    const char* name;
    json merges;
    json extra;
    std::string message_part;
};

TEST(TokenizerBpe, RejectsModelsItCannotHonour) {
    const std::vector<BadModelCase> cases = {
        {"three-part merge", json{"a b c"}, json::object(), "Malformed BPE merge 1"},
        {"merges as an object", json{{"a", "b"}}, json::object(), "merges must be a list"},
        {"merge of an unknown token", json{"a z"}, json::object(), "not in the vocabulary: z"},
        {"merge result outside vocabulary", json{"b a"}, json::object(), "not in the vocabulary: ba"},
        {"dropout", json::array(), {{"dropout", 0.1}}, "dropout"},
        {"byte fallback", json::array(), {{"byte_fallback", true}}, "byte_fallback"},
        {"unknown token outside vocabulary", json::array(), {{"unk_token", "<unk>"}}, "unk_token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared vocabulary knows a, b and c but neither "z" nor "ba", so "b a" has two known
        // parts and fails on its result alone.
        json definition = bpe_model(kAbcVocab, c.merges);
        definition.update(c.extra);
        try {
            BpeModel model(definition);
            // Reached when the constructor did not throw. An exception of another type is not
            // caught below and fails the test too.
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerLoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace larkmoor::tokenizer

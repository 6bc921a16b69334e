// Normalizers and pre-tokenizers: how text is rewritten and cut into words before BPE.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "embed/tokenizer_normalizers.h"
#include "embed/tokenizer_pre_tokenizers.h"

namespace larkmoor::tokenizer {
namespace {

using nlohmann::json;
using Pieces = std::vector<std::string>;

struct NormalizerCase {
    const char* name;
    json definition;
    std::string input;
    std::string expected;
};

// Each case builds its normalizer from a JSON definition. In the literal case the dot matches only
// a dot, and "$0" goes in as written, not as a reference to the match. The sequence case fails if
// the steps swap: "Aa" goes through "aa" to "XX", whereas replacing first would give "AX" and then
// "ax".
TEST(TokenizerNormalizer, RewritesText) {
    const std::vector<NormalizerCase> cases = {
        {"nfc composes a combining accent", {{"type", "NFC"}}, "e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"nfc keeps compatibility characters", {{"type", "NFC"}}, "\xEF\xAC\x81ve", "\xEF\xAC\x81ve"},
        {"lowercase ascii and accented", {{"type", "Lowercase"}}, "MiXeD \xC3\x89T\xC3\x89", "mixed \xC3\xa9t\xC3\xa9"},
        {"lowercase dotted capital I becomes two characters", {{"type", "Lowercase"}}, "\xC4\xB0", "i\xCC\x87"},
        {"replace regex collapses unicode whitespace",
         {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
         "a\t\n b\xE3\x80\x80" "c",
         "a b c"},
        {"replace string is literal, not a pattern",
         {{"type", "Replace"}, {"pattern", {{"String", "."}}}, {"content", "$0"}},
         "a.b+c",
         "a$0b+c"},
        {"sequence applies steps in order",
         {{"type", "Sequence"},
          {"normalizers",
           {{{"type", "Lowercase"}}, {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "X"}}}}},
         "Aa",
         "XX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make_normalizer(c.definition)->normalize(c.input), c.expected);
    }
}

struct SplitCase {
    const char* behavior;
    bool invert;
    Pieces expected;
};

// The doubled dash tells the behaviours apart. MergedWithPrevious joins its first dash to "final",
// and the second stands alone because the piece before it is itself a delimiter; Contiguous joins
// both into "--", while Isolated keeps them separate.
TEST(TokenizerPreTokenizer, SplitBehavioursOnRepeatedDelimiters) {
    const std::vector<SplitCase> cases = {
        {"Removed", false, {"the", "final", "countdown"}},
        {"Isolated", false, {"the", "-", "final", "-", "-", "countdown"}},
        {"MergedWithPrevious", false, {"the-", "final-", "-", "countdown"}},
        {"MergedWithNext", false, {"the", "-final", "-", "-countdown"}},
        {"Contiguous", false, {"the", "-", "final", "--", "countdown"}},
        // Inverted, the words are the delimiters.
        {"Removed", true, {"-", "-", "-"}},
        {"MergedWithPrevious", true, {"the", "-final", "-", "-countdown"}},
        {"MergedWithNext", true, {"the-", "final-", "-", "countdown"}},
    };
    for (const auto& c : cases) {
        // A behaviour can appear both plain and inverted, so the trace adds the flag to tell the
        // two apart.
        SCOPED_TRACE(std::string(c.behavior) + (c.invert ? " inverted" : ""));
        const json definition = {
            {"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
        EXPECT_EQ(make_pre_tokenizer(definition)->pre_tokenize({"the-final--countdown"}), c.expected);
    }
}

// With Removed and invert the matches are kept and the gaps, here the spaces, dropped. The 's
// alternative must come before the last one, or the quote would match there alone and leave the s
// to the letter class. The digit class has no plus, so 42 gives "4" and "2".
TEST(TokenizerPreTokenizer, InvertedRegexKeepsOnlyMatchesAndUsesUnicodeClasses) {
    const json definition = {{"type", "Split"},
                             {"pattern", {{"Regex", "'s|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}}},
                             {"behavior", "Removed"},
                             {"invert", true}};
    EXPECT_EQ(make_pre_tokenizer(definition)->pre_tokenize({"caf\xC3\xA9's 42\xD9\xA3?!  x"}),
              (Pieces{"caf\xC3\xA9", "'s", "4", "2", "\xD9\xA3", "?!", "x"}));
}

TEST(TokenizerPreTokenizer, CaseInsensitiveGroupInSplitPattern) {
    const json definition = {
        {"type", "Split"}, {"pattern", {{"Regex", "(?i:'s|'t)"}}}, {"behavior", "Isolated"}, {"invert", false}};
    // The pattern is in lower case yet cuts off 'S too. Text between matches is kept as it is, so
    // the space stays in " it".
    EXPECT_EQ(make_pre_tokenizer(definition)->pre_tokenize({"IT'S it's"}), (Pieces{"IT", "'S", " it", "'s"}));
}

TEST(TokenizerPreTokenizer, EmptyMatchesCutBetweenCharactersWithoutLooping) {
    const json definition = {
        {"type", "Split"}, {"pattern", {{"Regex", "x*"}}}, {"behavior", "Isolated"}, {"invert", false}};
    // x* matches the empty string before a and before b, which cuts there without adding an empty
    // piece, while "xx" is a match with text and becomes a piece of its own.
    EXPECT_EQ(make_pre_tokenizer(definition)->pre_tokenize({"abxxc"}), (Pieces{"a", "b", "xx", "c"}));
}

TEST(TokenizerPreTokenizer, EmptyPiecesVanish) {
    const json definition = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}};
    // Prefixing the empty pieces too would leave a lone U+0120 on each side of the expected piece.
    EXPECT_EQ(make_pre_tokenizer(definition)->pre_tokenize({"", "a", ""}), (Pieces{"\xC4\xA0" "a"}));
}

struct ByteLevelCase {
    const char* name;
    bool add_prefix_space;
    bool use_regex;
    std::string input;
    Pieces expected;
};

// Each input byte becomes one character, so the two bytes of é come out as two characters of two
// bytes each. Of the two spaces after Hello, the first is a piece alone and the second starts the
// next word.
TEST(TokenizerPreTokenizer, ByteLevelMapsBytesAndSplitsLikeGpt2) {
    // Space is U+0120 (Ġ); é (C3 A9) becomes Ã ©; a tab (09) is U+0109.
    const std::vector<ByteLevelCase> cases = {
        {"regex keeps one space for the next word", false, true, "Hello  world's\t!",
         {"Hello", "\xC4\xA0", "\xC4\xA0world", "'s", "\xC4\x89", "!"}},
        {"prefix space added once", true, true, "Hi there", {"\xC4\xA0Hi", "\xC4\xA0there"}},
        {"prefix space not doubled", true, true, " Hi", {"\xC4\xA0Hi"}},
        {"without regex the piece stays whole", false, false, "a b\xC3\xA9", {"a\xC4\xA0" "b\xC3\x83\xC2\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json definition = {
            {"type", "ByteLevel"}, {"add_prefix_space", c.add_prefix_space}, {"use_regex", c.use_regex}};
        EXPECT_EQ(make_pre_tokenizer(definition)->pre_tokenize({c.input}), c.expected);
    }
}

}  // namespace
}  // namespace larkmoor::tokenizer

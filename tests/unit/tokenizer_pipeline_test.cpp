// The whole tokenizer on small inline definitions: added tokens, post-processors, fixed length
// and the errors a caller sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "embed/tokenizer.h"
#include "core/os_error.h"
#include "tokenizer_test_definitions.h"

namespace larkmoor::tokenizer {
namespace {

using nlohmann::json;
using Ids = std::vector<int64_t>;
using testing::bpe_model;
using testing::definition;
using testing::load;

// Character-level vocabulary: without a pre-tokenizer each stretch of text is one BPE word.
const json kCharVocab = {{"a", 0}, {"b", 1}, {" ", 2}, {"r", 3}, {"w", 4}, {"[", 5}, {"]", 6}, {"c", 7}};

// Builds an added-token entry with the matching options off, then lays the given flags over it:
// passing {{"single_word", true}} changes that one key and leaves the others as they are.
json added(const std::string& content, int64_t id, json flags = json::object()) {
    json token = {{"id", id},       {"content", content}, {"single_word", false}, {"lstrip", false},
                  {"rstrip", false}, {"normalized", false}, {"special", true}};
    token.update(flags);
    return token;
}

struct TextCase {
    const char* text;
    Ids expected;
};

TEST(TokenizerPipeline, AddedTokensMatchRawOrNormalisedText) {
    const json tokens = {
        added("<MASK>", 50, {{"normalized", true}}),
        added("[RAW]", 51),
        added("ab", 60, {{"single_word", true}}),
        added("<x>", 61, {{"lstrip", true}, {"rstrip", true}}),
        added("<y>", 62),
        added("<y><y>", 63),
    };
    // The Lowercase normalizer is what tells the two kinds of token apart: text reaches the
    // normalised tokens in lower case, while raw ones have been looked for before.
    const Tokenizer tokenizer = load(definition(bpe_model(kCharVocab, json::array()), {{"type", "Lowercase"}},
                                                nullptr, nullptr, tokens));
    // In "ab cab ab" the outer two become 60, but the middle one follows a c and is spelled out as
    // 7, 0, 1. In "<y><y><y>" the double token 63 takes the first two and leaves 62 for the third.
    const std::vector<TextCase> cases = {
        // A normalised token is matched after the normalizer ran, so any letter case matches.
        {"a<MASK>b", {0, 50, 1}},
        {"a<mask>b", {0, 50, 1}},
        // A raw token is matched before normalising, exactly as written.
        {"a[RAW]b", {0, 51, 1}},
        {"a[raw]b", {0, 5, 3, 0, 4, 6, 1}},
        // single_word: not when glued to a word character.
        {"ab cab ab", {60, 2, 7, 0, 1, 2, 60}},
        // lstrip/rstrip swallow the surrounding spaces; a plain token keeps them.
        {"a  <x> b", {0, 61, 1}},
        {"a <y> b", {0, 2, 62, 2, 1}},
        // The longest of the tokens starting at the same place wins.
        {"<y><y><y>", {63, 62}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text).ids, c.expected);
    }
}

// Holds what one text gives with the same definition, once at its natural length and once at a
// fixed one.
struct PostProcessorCase {
    const char* name;
    json post_processor;
    Ids natural;
    Ids fixed_ids;
    Ids fixed_mask;
};

TEST(TokenizerPipeline, PostProcessorsWrapAndFixedLengthKeepsTheirTokens) {
    // "</s>" stands for two ids, so one special token in the template takes up two places in the
    // result.
    const json special_tokens = {{"<s>", {{"id", "<s>"}, {"ids", {100}}, {"tokens", {"<s>"}}}},
                                 {"</s>", {{"id", "</s>"}, {"ids", {101, 102}}, {"tokens", {"</s>", "</s>"}}}}};
    const json template_processing = {
        {"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"pair", json::array()},
        {"special_tokens", special_tokens}};
    // Needs no template: cls goes in front of the text and sep behind it.
    const json roberta = {{"type", "RobertaProcessing"},
                          {"sep", {"</s>", 101}},
                          {"cls", {"<s>", 100}},
                          {"trim_offsets", false},
                          {"add_prefix_space", false}};

    // "abcab" is five tokens; fixed length 5 with pad id -1.
    const std::vector<PostProcessorCase> cases = {
        {"roberta", roberta, {100, 0, 1, 7, 0, 1, 101}, {100, 0, 1, 7, 101}, {1, 1, 1, 1, 1}},
        {"template with a two-id token", template_processing, {100, 0, 1, 7, 0, 1, 101, 102},
         {100, 0, 1, 101, 102}, {1, 1, 1, 1, 1}},
        {"none", nullptr, {0, 1, 7, 0, 1}, {0, 1, 7, 0, 1}, {1, 1, 1, 1, 1}},
    };
    // The fixed length of 5 is shared with the special tokens. Roberta adds two and leaves room
    // for 0, 1, 7; the template adds three and leaves room for 0, 1; without a post-processor all
    // five text tokens fit. It is the end of the text that is cut, never the closing token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json json_definition = definition(bpe_model(kCharVocab, json::array()), nullptr, nullptr, c.post_processor);
        const Tokenizer natural = load(json_definition);
        EXPECT_EQ(natural.encode("abcab").ids, c.natural);

        Tokenizer fixed = load(json_definition);
        // The results fill all five places, so a -1 in them would mean that the text had been cut
        // too short.
        fixed.enable_fixed_length(5, -1);
        const Encoding encoding = fixed.encode("abcab");
        EXPECT_EQ(encoding.ids, c.fixed_ids);
        EXPECT_EQ(encoding.attention_mask, c.fixed_mask);
    }
}

TEST(TokenizerPipeline, FixedLengthPadsShortTextAndNeedsRoomForSpecialTokens) {
    Tokenizer tokenizer = load(definition(bpe_model(kCharVocab, json::array()), nullptr, nullptr,
                                          {{"type", "RobertaProcessing"}, {"sep", {"</s>", 101}}, {"cls", {"<s>", 100}}}));
    // The post-processor adds two tokens, and a length of 1 could not hold both.
    EXPECT_THROW(tokenizer.enable_fixed_length(1), std::invalid_argument);

    tokenizer.enable_fixed_length(4, 9);
    // One text token and two special ones make three, so a single pad of 9 fills up to four, and
    // the mask marks it with 0.
    EXPECT_EQ(tokenizer.encode("a").ids, (Ids{100, 0, 101, 9}));
    EXPECT_EQ(tokenizer.encode("a").attention_mask, (Ids{1, 1, 1, 0}));

    // The length may be set again on the same tokenizer. Two is the smallest that is accepted
    // here: it leaves no room for text, and the special tokens stand alone.
    tokenizer.enable_fixed_length(2);
    EXPECT_EQ(tokenizer.encode("abc").ids, (Ids{100, 101}));
}

// The message is searched for as a part of the error text, so a case can leave out details that
// follow it.
struct LoadErrorCase {
    const char* name;
    json definition;
    std::string message;
};

// Takes the base by value and changes the copy, so the cases can start from the same intact
// definition.
json with(json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
}

TEST(TokenizerPipeline, UnsupportedComponentsFailToLoadNamingTheType) {
    const json base = definition(bpe_model(kCharVocab, json::array()));
    // A component inside a sequence must be named itself: NFC is accepted there, so the message
    // has to point to NFKC and not to the sequence. The last case has no model at all and must
    // still give a load error and not a raw JSON one.
    const std::vector<LoadErrorCase> cases = {
        {"normalizer", with(base, "normalizer", {{"type", "Foo"}}), "Unsupported tokenizer normalizer type: Foo"},
        {"normalizer inside a sequence",
         with(base, "normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "NFKC"}}}}}),
         "Unsupported tokenizer normalizer type: NFKC"},
        {"pre-tokenizer", with(base, "pre_tokenizer", {{"type", "Whitespace"}}),
         "Unsupported tokenizer pre-tokenizer type: Whitespace"},
        {"split behaviour",
         with(base, "pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Shuffled"}}),
         "Unsupported tokenizer split behavior: Shuffled"},
        {"pattern form",
         with(base, "pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Glob", "*"}}}, {"behavior", "Removed"}}),
         "Unsupported tokenizer pattern"},
        {"model", with(base, "model", {{"type", "WordPiece"}, {"vocab", json::object()}}),
         "Unsupported tokenizer model type: WordPiece"},
        {"post-processor", with(base, "post_processor", {{"type", "BertProcessing"}}),
         "Unsupported tokenizer post-processor type: BertProcessing"},
        {"bad regex",
         with(base, "normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "(["}}}, {"content", ""}}),
         "Invalid tokenizer pattern '(['"},
        {"missing model", json{{"version", "1.0"}}, "Malformed tokenizer definition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load(c.definition);
            // Without this line a definition that loads would let the case pass in silence.
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerLoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(TokenizerPipeline, UnreadableOrInvalidFiles) {
    try {
        Tokenizer::from_file(std::filesystem::path(LARKMOOR_TEST_DATA_DIR) / "no-such-dir" / "tokenizer.json");
        ADD_FAILURE() << "loaded";
    } catch (const OsError& e) {
        // A missing file keeps the system's error number and is reported apart from a file whose
        // content is wrong.
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    // The text breaks off in the middle; the parser's own exception type must not reach the
    // caller.
    EXPECT_THROW(Tokenizer::from_json("{\"model\": "), TokenizerLoadError);
}

// encode has to refuse such text with an exception; returning ids for it would hide the broken
// input.
TEST(TokenizerPipeline, RejectsTextThatIsNotUtf8) {
    const Tokenizer tokenizer = load(definition(bpe_model(kCharVocab, json::array())));
    // In order: a two-byte character cut short, an overlong form of "/", a surrogate (U+D800), a
    // byte that UTF-8 never uses, and a value above U+10FFFF. The fourth literal is split because
    // "a" would count as a hex digit of the escape.
    for (const std::string bad : {"a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF" "a", "\xF4\x90\x80\x80"}) {
        // PrintToString escapes the broken bytes, so a failure message stays readable.
        EXPECT_THROW(tokenizer.encode(bad), std::invalid_argument) << ::testing::PrintToString(bad);
    }
}

}  // namespace
}  // namespace larkmoor::tokenizer

#pragma once
// The "added_tokens" section of tokenizer.json: strings (such as <|startoftext|>) that map
// straight to one id wherever they occur, bypassing normalisation-sensitive splitting and BPE.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::tokenizer {

class Normalizer;

struct AddedToken {
    std::string content;
    int64_t id = 0;
    bool single_word = false;  // only when not inside a word
    bool lstrip = false;       // swallows the whitespace before it
    bool rstrip = false;       // swallows the whitespace after it
    bool normalized = true;    // matched in the normalised text rather than the raw text
};

// A stretch of input: either text still to be tokenized or one added token.
struct Segment {
    std::string text;
    std::optional<int64_t> token_id;
};

class AddedVocabulary {
public:
    AddedVocabulary() = default;
    // `normalizer` (may be null) rewrites the content of normalised tokens so they match the
    // normalised text.
    AddedVocabulary(const nlohmann::json& definitions, const Normalizer* normalizer);

    // Cuts out the tokens matched in the raw text.
    std::vector<Segment> split_raw(std::string_view text) const { return split(text, raw_); }
    // Cuts out the tokens matched in normalised text.
    std::vector<Segment> split_normalized(std::string_view text) const { return split(text, normalized_); }

private:
    std::vector<Segment> split(std::string_view text, const std::vector<AddedToken>& tokens) const;

    std::vector<AddedToken> raw_;
    std::vector<AddedToken> normalized_;
};

}  // namespace larkmoor::tokenizer

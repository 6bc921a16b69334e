/*
 * Cuts text into segments around the added tokens. The constructor sorts the definitions into two
 * lists, by whether a token is sought in raw or in normalised text. split() walks a text from left
 * to right with one list and returns, in text order, segments that carry either a plain stretch or
 * a token id.
 */
#include "embed/tokenizer_added_tokens.h"

#include <nlohmann/json.hpp>

#include "embed/tokenizer_normalizers.h"
#include "embed/tokenizer_unicode.h"

namespace larkmoor::tokenizer {
namespace {

// Byte offsets into the searched text, `end` exclusive. `token` points into the list that was
// searched, so that list must not change while a Match is in use.
struct Match {
    std::size_t begin;
    std::size_t end;
    const AddedToken* token;
};

// The leftmost occurrence at or after `from`, the longest one when several start there.
std::optional<Match> find_leftmost_longest(std::string_view text, std::size_t from,
                                           const std::vector<AddedToken>& tokens) {
    std::optional<Match> best;
    for (const auto& token : tokens) {
        const auto pos = text.find(token.content, from);
        if (pos == std::string_view::npos) continue;
        const auto end = pos + token.content.size();
        // With tokens "ab" and "abc" in "xabc" both start at 1, and "abc" wins by ending at 4
        // rather than 3. On a full tie the earlier entry stays.
        if (!best || pos < best->begin || (pos == best->begin && end > best->end)) best = Match{pos, end, &token};
    }
    return best;
}

bool optional_flag(const nlohmann::json& definition, const char* key, bool fallback) {
    auto it = definition.find(key);
    return it == definition.end() || it->is_null() ? fallback : it->get<bool>();
}

}  // namespace

AddedVocabulary::AddedVocabulary(const nlohmann::json& definitions, const Normalizer* normalizer) {
    for (const auto& definition : definitions) {
        AddedToken token;
        token.content = definition.at("content").get<std::string>();
        token.id = definition.at("id").get<int64_t>();
        token.single_word = optional_flag(definition, "single_word", false);
        token.lstrip = optional_flag(definition, "lstrip", false);
        token.rstrip = optional_flag(definition, "rstrip", false);
        token.normalized = optional_flag(definition, "normalized", true);
        if (token.content.empty()) continue;
        if (token.normalized) {
            // Sought in normalised text, so the content must take the same form: under a
            // lowercasing normalizer "<ABC>" is stored as "<abc>".
            if (normalizer != nullptr) token.content = normalizer->normalize(std::move(token.content));
            normalized_.push_back(std::move(token));
        } else {
            raw_.push_back(std::move(token));
        }
    }
}

std::vector<Segment> AddedVocabulary::split(std::string_view text, const std::vector<AddedToken>& tokens) const {
    std::vector<Segment> segments;
    std::size_t emitted = 0;  // end of the last segment
    std::size_t search = 0;
    while (!tokens.empty()) {
        auto match = find_leftmost_longest(text, search, tokens);
        if (!match) break;
        search = match->end;
        const AddedToken& token = *match->token;
        if (token.single_word) {
            const bool word_before = unicode::ends_with_word_char(text.substr(0, match->begin));
            const bool word_after = unicode::starts_with_word_char(text.substr(match->end));
            // `emitted` stays put, so the rejected token's text joins the next plain segment:
            // "cat" found in "cats" is left as ordinary text.
            if (word_before || word_after) continue;
        }
        std::size_t begin = match->begin;
        std::size_t end = match->end;
        // The bound stops whitespace from being claimed twice. In "A  B", where A strips right and
        // B strips left, A ends at 3; B's whitespace would reach back to 1 but is held at 3.
        if (token.lstrip) begin = std::max(unicode::trailing_whitespace_start(text.substr(0, begin)), emitted);
        if (token.rstrip) end += unicode::leading_whitespace_length(text.substr(end));
        if (emitted < begin) segments.push_back({std::string(text.substr(emitted, begin - emitted)), std::nullopt});
        segments.push_back({std::string(), token.id});
        emitted = end;
        search = end;
    }
    // A text without matches comes back whole as one segment, and an empty text gives none.
    if (emitted < text.size()) segments.push_back({std::string(text.substr(emitted)), std::nullopt});
    return segments;
}

}  // namespace larkmoor::tokenizer

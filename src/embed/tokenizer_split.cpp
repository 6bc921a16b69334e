/*
 * Cuts a text at the matches of a pattern in two steps. First the text is laid out as byte ranges
 * that cover it from end to end, with each one flagged as delimiter or not. Then the chosen
 * behaviour drops, keeps or joins neighbouring ranges. Both steps work on offsets into the
 * caller's text, and strings are copied out only at the end.
 */
#include "embed/tokenizer_split.h"

#include <algorithm>

#include "embed/tokenizer_errors.h"

namespace larkmoor::tokenizer {
namespace {

struct Span {
    ByteRange range;
    bool is_delimiter = false;
};

// The whole text as alternating delimiter and non-delimiter spans.
std::vector<Span> classify(std::string_view text, const Regex& pattern, bool invert) {
    std::vector<Span> spans;
    if (text.empty()) return spans;
    std::size_t previous = 0;
    // For "a-b" cut at "-" this gives [0,1) as text, [1,2) as delimiter and [2,3) as text.
    // `invert` swaps the flags and leaves the ranges alone.
    for (const auto& m : pattern.find_all(text)) {
        // Matches that touch leave no gap, so two delimiter spans can stand side by side. The
        // merging behaviours track the flag of the neighbouring span for that reason.
        if (previous != m.begin) spans.push_back({{previous, m.begin}, invert});
        spans.push_back({m, !invert});
        previous = m.end;
    }
    if (previous != text.size()) spans.push_back({{previous, text.size()}, invert});
    return spans;
}

}  // namespace

SplitBehavior parse_split_behavior(const std::string& name) {
    if (name == "Removed") return SplitBehavior::Removed;
    if (name == "Isolated") return SplitBehavior::Isolated;
    if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (name == "Contiguous") return SplitBehavior::Contiguous;
    throw TokenizerLoadError("Unsupported tokenizer split behavior: " + name);
}

std::vector<std::string> split_text(std::string_view text, const Regex& pattern, SplitBehavior behavior,
                                    bool invert) {
    const auto spans = classify(text, pattern, invert);
    std::vector<ByteRange> pieces;
    pieces.reserve(spans.size());
    switch (behavior) {
        case SplitBehavior::Removed:
            for (const auto& s : spans) {
                if (!s.is_delimiter) pieces.push_back(s.range);
            }
            break;
        case SplitBehavior::Isolated:
            for (const auto& s : spans) pieces.push_back(s.range);
            break;
        case SplitBehavior::Contiguous: {
            // Neighbouring spans of the same kind join.
            bool previous_delimiter = false;
            for (const auto& s : spans) {
                // "a--b" cut at each "-" becomes "a", "--", "b".
                if (!pieces.empty() && s.is_delimiter == previous_delimiter) {
                    pieces.back().end = s.range.end;
                } else {
                    pieces.push_back(s.range);
                }
                previous_delimiter = s.is_delimiter;
            }
            break;
        }
        case SplitBehavior::MergedWithPrevious: {
            bool previous_delimiter = false;
            for (const auto& s : spans) {
                // Only the first delimiter of a run joins the text before it: "a--b" becomes "a-",
                // "-", "b". A delimiter at the very start has nothing to join and stands alone.
                if (!pieces.empty() && s.is_delimiter && !previous_delimiter) {
                    pieces.back().end = s.range.end;
                } else {
                    pieces.push_back(s.range);
                }
                previous_delimiter = s.is_delimiter;
            }
            break;
        }
        case SplitBehavior::MergedWithNext: {
            // Mirror image of MergedWithPrevious: walk backwards, then restore the order.
            bool next_delimiter = false;
            // "a--b" is seen as "b", "-", "-", "a". The first "-" extends "b" to the left, the
            // second starts its own piece, and the result after reversing is "a", "-", "-b".
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (!pieces.empty() && it->is_delimiter && !next_delimiter) {
                    pieces.back().begin = it->range.begin;
                } else {
                    pieces.push_back(it->range);
                }
                next_delimiter = it->is_delimiter;
            }
            std::reverse(pieces.begin(), pieces.end());
            break;
        }
    }
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto& p : pieces) {
        // An empty match still separates its neighbours in the steps above; only its own
        // zero-length piece is dropped here.
        if (p.end > p.begin) out.emplace_back(text.substr(p.begin, p.end - p.begin));
    }
    return out;
}

}  // namespace larkmoor::tokenizer

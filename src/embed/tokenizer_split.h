#pragma once
// Cutting a string at pattern matches, with the delimiter behaviours of tokenizer.json.
#include <string>
#include <string_view>
#include <vector>

#include "embed/tokenizer_regex.h"

namespace larkmoor::tokenizer {

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Parses "Removed", "Isolated", ...; throws TokenizerLoadError for anything else.
SplitBehavior parse_split_behavior(const std::string& name);

// The non-empty pieces of `text` cut at the matches of `pattern`. With `invert` the matches are
// the pieces between the delimiters rather than the delimiters.
std::vector<std::string> split_text(std::string_view text, const Regex& pattern, SplitBehavior behavior,
                                    bool invert);

}  // namespace larkmoor::tokenizer

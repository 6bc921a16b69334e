#pragma once
// A pattern field of tokenizer.json: {"Regex": "..."} or {"String": "..."}.
#include <nlohmann/json_fwd.hpp>

#include "embed/tokenizer_regex.h"

namespace larkmoor::tokenizer {

// Throws TokenizerLoadError for any other form.
Regex make_pattern(const nlohmann::json& definition);

}  // namespace larkmoor::tokenizer

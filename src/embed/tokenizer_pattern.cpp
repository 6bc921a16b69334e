/*
 * Turns a one-key pattern definition into a compiled regular expression or a literal matcher, and
 * throws for other shapes.
 */
#include "embed/tokenizer_pattern.h"

#include <nlohmann/json.hpp>

#include "embed/tokenizer_errors.h"

namespace larkmoor::tokenizer {

Regex make_pattern(const nlohmann::json& definition) {
    // The size check refuses an object that names both forms.
    if (definition.is_object() && definition.size() == 1) {
        if (auto it = definition.find("Regex"); it != definition.end()) return Regex::compile(it->get<std::string>());
        if (auto it = definition.find("String"); it != definition.end()) return Regex::literal(it->get<std::string>());
    }
    throw TokenizerLoadError("Unsupported tokenizer pattern: " + definition.dump());
}

}  // namespace larkmoor::tokenizer

#pragma once
// The "normalizer" section of tokenizer.json: text rewrites applied before splitting.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace larkmoor::tokenizer {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // `text` is valid UTF-8; so is the result.
    virtual std::string normalize(std::string text) const = 0;
};

// Builds a normalizer from its definition (Sequence, NFC, Replace, Lowercase). Throws
// TokenizerLoadError for any other type.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& definition);

}  // namespace larkmoor::tokenizer

#pragma once
// The "pre_tokenizer" section of tokenizer.json: splits normalised text into the words the
// model encodes one by one.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace larkmoor::tokenizer {

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Splits each piece further (and may rewrite it); empty pieces are dropped.
    virtual std::vector<std::string> pre_tokenize(std::vector<std::string> pieces) const = 0;
};

// Builds a pre-tokenizer from its definition (Sequence, Split, ByteLevel). Throws
// TokenizerLoadError for any other type or an unknown Split behaviour.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& definition);

}  // namespace larkmoor::tokenizer

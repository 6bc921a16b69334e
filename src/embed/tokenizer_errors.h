#pragma once
// Failures of the text tokenizer: a definition it cannot load, or input it cannot encode.
#include <stdexcept>
#include <string>

namespace larkmoor::tokenizer {

// A tokenizer.json that is malformed or uses a component this layer does not implement.
class TokenizerLoadError : public std::runtime_error {
public:
    explicit TokenizerLoadError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace larkmoor::tokenizer

#pragma once
// The "post_processor" section of tokenizer.json: wraps a single encoded sequence in the
// model's special tokens.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace larkmoor::tokenizer {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // How many ids `process` adds to a single sequence; truncation leaves room for them.
    virtual std::size_t added_tokens() const = 0;
    virtual std::vector<int64_t> process(const std::vector<int64_t>& ids) const = 0;
};

// Builds a post-processor from its definition (RobertaProcessing, TemplateProcessing). Throws
// TokenizerLoadError for any other type.
std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& definition);

}  // namespace larkmoor::tokenizer

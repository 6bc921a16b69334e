#pragma once
// Text → token ids for the text encoder, driven by a Hugging Face tokenizer.json (the file a
// model snapshot ships). Implements the components CLIP's definition uses: normalizers
// Sequence/NFC/Replace/Lowercase, pre-tokenizers Sequence/Split/ByteLevel, the BPE model,
// added tokens and the RobertaProcessing/TemplateProcessing post-processors. The decoder,
// offsets and pair encodings are not needed here and are not implemented.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/tokenizer_added_tokens.h"
#include "embed/tokenizer_errors.h"

namespace larkmoor::tokenizer {

class Normalizer;
class PreTokenizer;
class BpeModel;
class PostProcessor;

struct Encoding {
    std::vector<int64_t> ids;
    std::vector<int64_t> attention_mask;  // 1 for real tokens, 0 for padding
};

class Tokenizer {
public:
    // A real definition is a few MB; anything far larger is refused before it is read.
    static constexpr std::uint64_t MAX_DEFINITION_BYTES = 64ull << 20;

    // Throw TokenizerLoadError for a malformed definition or an unsupported component (the
    // message names the component type); from_file throws OsError when the file cannot be read, and
    // TokenizerLoadError for anything but a regular file or one over MAX_DEFINITION_BYTES.
    static Tokenizer from_file(const std::filesystem::path& path);
    static Tokenizer from_json(const std::string& json_text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The ids of `text` with the post-processor's special tokens; natural length unless fixed
    // length is enabled. Safe to call from many threads at once. Throws std::invalid_argument
    // when `text` is not valid UTF-8.
    Encoding encode(std::string_view text) const;

    // From now on every encoding has exactly `length` ids: longer texts lose their tail (the
    // special tokens stay), shorter ones are padded with `pad_id` (mask 0). Throws
    // std::invalid_argument when `length` leaves no room for the special tokens. Not thread-safe:
    // call it before the tokenizer is shared.
    void enable_fixed_length(std::size_t length = 77, int64_t pad_id = 0);

private:
    Tokenizer();
    void tokenize_segment(std::string_view normalized, std::vector<int64_t>& ids) const;

    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PreTokenizer> pre_tokenizer_;
    std::unique_ptr<BpeModel> model_;
    std::unique_ptr<PostProcessor> post_processor_;
    AddedVocabulary added_vocabulary_;

    struct FixedLength {
        std::size_t length;
        int64_t pad_id;
    };
    std::optional<FixedLength> fixed_length_;
};

}  // namespace larkmoor::tokenizer

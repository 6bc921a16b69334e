/*
 * Turns text into token ids as a JSON tokenizer definition prescribes. from_json builds the
 * stages, of which only the model is mandatory, and from_file feeds it from disk. encode() cuts
 * added tokens out of the raw text, normalises the stretches between them, cuts again, and sends
 * what is left through pre-tokenizer and model; truncation, special tokens and padding follow in
 * that order. enable_fixed_length alone changes a tokenizer once it is loaded, while encode() only
 * reads it.
 */
#include "embed/tokenizer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "embed/tokenizer_bpe.h"
#include "embed/tokenizer_normalizers.h"
#include "embed/tokenizer_post_processors.h"
#include "embed/tokenizer_pre_tokenizers.h"
#include "embed/tokenizer_unicode.h"
#include "core/os_error.h"
#include "platform/opened_file.h"
#include "platform/paths.h"

namespace larkmoor::tokenizer {
namespace {

// Read from the one descriptor whose size was checked: a file swapped or grown meanwhile is
// never read past that size.
std::string read_file(const std::filesystem::path& path) {
    const auto file = OpenedFile::open(path);
    if (!file->is_regular()) throw TokenizerLoadError(paths::text(path) + " is not a regular file");
    if (file->size() > Tokenizer::MAX_DEFINITION_BYTES) {
        throw TokenizerLoadError(paths::text(path) + " holds " + std::to_string(file->size() >> 20) +
                                 " MB, more than a tokenizer definition may (" +
                                 std::to_string(Tokenizer::MAX_DEFINITION_BYTES >> 20) + " MB)");
    }
    std::string text(file->size(), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t got = file->read_at(done, text.data() + done, text.size() - done);
        // The file ended before its checked size. The resize below then drops the zero bytes that
        // were never filled, so the parser does not see them.
        if (got == 0) break;
        done += got;
    }
    text.resize(done);
    return text;
}

// An explicit null counts as absent, so "normalizer": null leaves the stage out just as a missing
// key does.
bool present(const nlohmann::json& definition, const char* key) {
    auto it = definition.find(key);
    return it != definition.end() && !it->is_null();
}

void check_model_type(const nlohmann::json& model) {
    // Files written by old versions leave out the type of a BPE model.
    const auto type = model.contains("type") ? model.at("type").get<std::string>() : std::string("BPE");
    if (type != "BPE") throw TokenizerLoadError("Unsupported tokenizer model type: " + type);
}

}  // namespace

// Defaulted here because the header only declares the stage classes, and a unique_ptr needs the
// complete type to delete what it owns.
Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    try {
        return from_json(text);
    } catch (const TokenizerLoadError& e) {
        // from_json does not know where its text came from, so the path is put in front of its
        // message here.
        throw TokenizerLoadError(paths::text(path) + ": " + e.what());
    }
}

Tokenizer Tokenizer::from_json(const std::string& json_text) {
    Tokenizer tokenizer;
    try {
        const auto definition = nlohmann::json::parse(json_text);
        if (present(definition, "normalizer")) tokenizer.normalizer_ = make_normalizer(definition["normalizer"]);
        if (present(definition, "pre_tokenizer")) {
            tokenizer.pre_tokenizer_ = make_pre_tokenizer(definition["pre_tokenizer"]);
        }
        // at() throws when the key is missing, unlike the optional stages around it, and the
        // handler below reports that as a malformed definition.
        const auto& model = definition.at("model");
        check_model_type(model);
        tokenizer.model_ = std::make_unique<BpeModel>(model);
        if (present(definition, "post_processor")) {
            tokenizer.post_processor_ = make_post_processor(definition["post_processor"]);
        }
        // Needs the normalizer built above: added tokens that are sought in normalised text have
        // their own content normalised while they are loaded.
        if (present(definition, "added_tokens")) {
            tokenizer.added_vocabulary_ = AddedVocabulary(definition["added_tokens"], tokenizer.normalizer_.get());
        }
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerLoadError(std::string("Malformed tokenizer definition: ") + e.what());
    }
    return tokenizer;
}

void Tokenizer::enable_fixed_length(std::size_t length, int64_t pad_id) {
    const std::size_t added = post_processor_ ? post_processor_->added_tokens() : 0;
    // Keeps the subtraction in encode() from wrapping below zero. With two special tokens a length
    // of 1 is refused, while 2 is accepted and leaves no ids for the text itself.
    if (length < added) {
        throw std::invalid_argument("Fixed length " + std::to_string(length) + " leaves no room for the " +
                                    std::to_string(added) + " special tokens");
    }
    fixed_length_ = FixedLength{length, pad_id};
}

void Tokenizer::tokenize_segment(std::string_view normalized, std::vector<int64_t>& ids) const {
    if (normalized.empty()) return;
    // Without a pre-tokenizer the whole stretch goes to the model as one word. The ids are
    // appended, so the caller's earlier ones stay in front.
    std::vector<std::string> words{std::string(normalized)};
    if (pre_tokenizer_) words = pre_tokenizer_->pre_tokenize(std::move(words));
    for (const auto& word : words) model_->tokenize(word, ids);
}

Encoding Tokenizer::encode(std::string_view text) const {
    if (!unicode::is_valid_utf8(text)) throw std::invalid_argument("Text to tokenize is not valid UTF-8");

    // Added tokens are cut out first: those matched on raw text before normalising, the rest in
    // each normalised stretch between them.
    std::vector<int64_t> ids;
    for (auto& raw : added_vocabulary_.split_raw(text)) {
        if (raw.token_id) {
            ids.push_back(*raw.token_id);
            continue;
        }
        std::string normalized = normalizer_ ? normalizer_->normalize(std::move(raw.text)) : std::move(raw.text);
        for (const auto& segment : added_vocabulary_.split_normalized(normalized)) {
            if (segment.token_id) {
                ids.push_back(*segment.token_id);
            } else {
                tokenize_segment(segment.text, ids);
            }
        }
    }

    if (fixed_length_) {
        const std::size_t added = post_processor_ ? post_processor_->added_tokens() : 0;
        // Cut before the post-processor runs, so that the tail of the text is lost and not a
        // special token. With length 77 and two special tokens, 80 ids become 75, and the
        // post-processor brings them to 77.
        if (ids.size() + added > fixed_length_->length) ids.resize(fixed_length_->length - added);
    }
    Encoding encoding;
    encoding.ids = post_processor_ ? post_processor_->process(ids) : std::move(ids);
    // The mask is filled with ones before padding, so special tokens count as real. Five text ids
    // with two special tokens give seven ones, and a fixed length of 77 then adds 70 pad ids with
    // mask 0.
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    if (fixed_length_ && encoding.ids.size() < fixed_length_->length) {
        encoding.ids.resize(fixed_length_->length, fixed_length_->pad_id);
        encoding.attention_mask.resize(fixed_length_->length, 0);
    }
    return encoding;
}

}  // namespace larkmoor::tokenizer

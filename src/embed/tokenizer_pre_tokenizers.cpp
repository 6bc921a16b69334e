#include "embed/tokenizer_pre_tokenizers.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "embed/tokenizer_byte_level.h"
#include "embed/tokenizer_errors.h"
#include "embed/tokenizer_pattern.h"
#include "embed/tokenizer_split.h"

namespace larkmoor::tokenizer {
namespace {

// The GPT-2 word pattern: contractions, letter runs, digit runs and symbol runs each with one
// optional leading space, then whitespace (leaving the last space to the following word).
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    std::vector<std::string> pre_tokenize(std::vector<std::string> pieces) const override {
        for (const auto& step : steps_) pieces = step->pre_tokenize(std::move(pieces));
        return pieces;
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

class SplitPreTokenizer final : public PreTokenizer {
public:
    SplitPreTokenizer(Regex pattern, SplitBehavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    std::vector<std::string> pre_tokenize(std::vector<std::string> pieces) const override {
        std::vector<std::string> out;
        for (const auto& piece : pieces) {
            auto parts = split_text(piece, pattern_, behavior_, invert_);
            // The parts are temporary, so their strings are moved rather than copied.
            out.insert(out.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
        }
        return out;
    }

private:
    Regex pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
        : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {
        // Compiled once here and reused for each call; pattern_ stays empty when use_regex_ is
        // false, so it may be dereferenced only after checking that flag.
        if (use_regex_) pattern_.emplace(Regex::compile(kByteLevelPattern));
    }
    std::vector<std::string> pre_tokenize(std::vector<std::string> pieces) const override {
        std::vector<std::string> out;
        for (auto& piece : pieces) {
            // Must come before the prefix step: front() is undefined on an empty string, and an
            // added space would turn nothing into a word.
            if (piece.empty()) continue;
            // Applies to each piece, not just the first: {"Hello", "world"} becomes {" Hello", "
            // world"}. A piece starting with a tab still gets a space.
            if (add_prefix_space_ && piece.front() != ' ') piece.insert(piece.begin(), ' ');
            if (!use_regex_) {
                out.push_back(bytes_to_unicode(piece));
                continue;
            }
            // Splitting comes before the byte mapping because the pattern tests for real letters,
            // digits and spaces. " Hello world" splits into " Hello" and " world", which are then
            // written as "ĠHello" and "Ġworld".
            for (const auto& part : split_text(piece, *pattern_, SplitBehavior::Isolated, false)) {
                out.push_back(bytes_to_unicode(part));
            }
        }
        return out;
    }

private:
    bool add_prefix_space_;
    bool use_regex_;
    std::optional<Regex> pattern_;
};

// An explicit null counts as missing and gives the fallback.
bool optional_flag(const nlohmann::json& definition, const char* key, bool fallback) {
    auto it = definition.find(key);
    return it == definition.end() || it->is_null() ? fallback : it->get<bool>();
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& definition) {
    const auto type = definition.at("type").get<std::string>();
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (const auto& step : definition.at("pretokenizers")) steps.push_back(make_pre_tokenizer(step));
        return std::make_unique<SequencePreTokenizer>(std::move(steps));
    }
    if (type == "Split") {
        return std::make_unique<SplitPreTokenizer>(make_pattern(definition.at("pattern")),
                                                   parse_split_behavior(definition.at("behavior").get<std::string>()),
                                                   optional_flag(definition, "invert", false));
    }
    if (type == "ByteLevel") {
        // Both flags default to true, so a definition with only the type adds the leading space
        // and splits by the built-in pattern.
        return std::make_unique<ByteLevelPreTokenizer>(optional_flag(definition, "add_prefix_space", true),
                                                       optional_flag(definition, "use_regex", true));
    }
    throw TokenizerLoadError("Unsupported tokenizer pre-tokenizer type: " + type);
}

}  // namespace larkmoor::tokenizer

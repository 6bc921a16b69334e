/*
 * Builds text rewriters from a JSON definition and applies them to a string. make_normalizer
 * chooses by "type" and calls itself for the members of a Sequence, so sequences can nest. Text is
 * handed from step to step by value, and the normalizers keep no state that changes between calls.
 */
#include "embed/tokenizer_normalizers.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "embed/tokenizer_errors.h"
#include "embed/tokenizer_pattern.h"
#include "embed/tokenizer_unicode.h"

namespace larkmoor::tokenizer {
namespace {

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    std::string normalize(std::string text) const override {
        // Order matters, since each step sees the output of the one before; with no steps the text
        // comes back unchanged.
        for (const auto& step : steps_) text = step->normalize(std::move(text));
        return text;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

class NfcNormalizer final : public Normalizer {
public:
    std::string normalize(std::string text) const override { return unicode::nfc(text); }
};

class LowercaseNormalizer final : public Normalizer {
public:
    std::string normalize(std::string text) const override { return unicode::lowercase(text); }
};

// Replaces every match with `content` taken literally (no group references).
class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(Regex pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    std::string normalize(std::string text) const override {
        // All matches are found in the original text before anything is replaced, so inserted
        // content is never matched again.
        auto matches = pattern_.find_all(text);
        if (matches.empty()) return text;
        std::string out;
        out.reserve(text.size());
        std::size_t copied = 0;
        for (const auto& m : matches) {
            // Copies the gap before the match, which relies on matches coming in ascending order.
            // Replacing "--" with "_" in "a--b" finds the range 1 to 3 and builds "a", "_", then
            // "b" from the tail.
            out.append(text, copied, m.begin - copied);
            out += content_;
            copied = m.end;
        }
        out.append(text, copied, std::string::npos);
        return out;
    }

private:
    Regex pattern_;
    std::string content_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& definition) {
    const auto type = definition.at("type").get<std::string>();
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> steps;
        // An unsupported step at any depth throws from here and so fails the whole definition.
        for (const auto& step : definition.at("normalizers")) steps.push_back(make_normalizer(step));
        return std::make_unique<SequenceNormalizer>(std::move(steps));
    }
    if (type == "NFC") return std::make_unique<NfcNormalizer>();
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (type == "Replace") {
        return std::make_unique<ReplaceNormalizer>(make_pattern(definition.at("pattern")),
                                                   definition.at("content").get<std::string>());
    }
    throw TokenizerLoadError("Unsupported tokenizer normalizer type: " + type);
}

}  // namespace larkmoor::tokenizer

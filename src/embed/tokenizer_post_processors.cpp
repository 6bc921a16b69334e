/*
 * Puts fixed special-token ids around an encoded sequence, following a layout read from JSON. Both
 * supported definitions are reduced to the same list of pieces, so a single class carries out
 * either one. Special ids are resolved while loading, which leaves only copying to do for each
 * sequence.
 */
#include "embed/tokenizer_post_processors.h"

#include <nlohmann/json.hpp>

#include <string>

#include "embed/tokenizer_errors.h"

namespace larkmoor::tokenizer {
namespace {

// A single-sequence layout: the sequence (an empty `ids` marks its place) among fixed ids.
struct TemplatePiece {
    // When set, process inserts the caller's ids here and ignores `ids`.
    bool is_sequence = false;
    std::vector<int64_t> ids;
};

class TemplatePostProcessor final : public PostProcessor {
public:
    explicit TemplatePostProcessor(std::vector<TemplatePiece> pieces) : pieces_(std::move(pieces)) {
        // Sequence pieces hold no ids and add zero, so the sum counts just the special tokens: 2
        // for the cls and sep layout.
        for (const auto& piece : pieces_) added_ += piece.ids.size();
    }
    std::size_t added_tokens() const override { return added_; }
    std::vector<int64_t> process(const std::vector<int64_t>& ids) const override {
        std::vector<int64_t> out;
        out.reserve(ids.size() + added_);
        // With cls 0 and sep 2, the ids {5, 6} become {0, 5, 6, 2}, and an empty input still gives
        // {0, 2}.
        for (const auto& piece : pieces_) {
            const auto& source = piece.is_sequence ? ids : piece.ids;
            out.insert(out.end(), source.begin(), source.end());
        }
        return out;
    }

private:
    std::vector<TemplatePiece> pieces_;
    std::size_t added_ = 0;
};

// RobertaProcessing: {"cls": ["<s>", 0], "sep": ["</s>", 2]} → cls, sequence, sep.
std::vector<TemplatePiece> roberta_pieces(const nlohmann::json& definition) {
    // Each entry is a [text, id] pair; element 1 is the id, and the text isn't used.
    auto special_id = [&definition](const char* key) { return definition.at(key).at(1).get<int64_t>(); };
    return {{false, {special_id("cls")}}, {true, {}}, {false, {special_id("sep")}}};
}

// Reads the "single" layout in its listed order, which becomes the output order.
std::vector<TemplatePiece> template_pieces(const nlohmann::json& definition) {
    const auto& specials = definition.at("special_tokens");
    std::vector<TemplatePiece> pieces;
    for (const auto& piece : definition.at("single")) {
        if (auto it = piece.find("Sequence"); it != piece.end()) {
            const auto sequence = it->at("id").get<std::string>();
            // A single layout has one input, so there would be nothing to put in the place of
            // another sequence.
            if (sequence != "A") {
                throw TokenizerLoadError("TemplateProcessing single template uses sequence " + sequence);
            }
            pieces.push_back({true, {}});
        } else if (auto special = piece.find("SpecialToken"); special != piece.end()) {
            const auto name = special->at("id").get<std::string>();
            auto entry = specials.find(name);
            if (entry == specials.end()) {
                throw TokenizerLoadError("TemplateProcessing special token is not defined: " + name);
            }
            // One special token may stand for several ids; all of them are inserted and counted in
            // added_.
            pieces.push_back({false, entry->at("ids").get<std::vector<int64_t>>()});
        } else {
            throw TokenizerLoadError("Unsupported TemplateProcessing piece: " + piece.dump());
        }
    }
    return pieces;
}

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& definition) {
    const auto type = definition.at("type").get<std::string>();
    if (type == "RobertaProcessing") return std::make_unique<TemplatePostProcessor>(roberta_pieces(definition));
    if (type == "TemplateProcessing") return std::make_unique<TemplatePostProcessor>(template_pieces(definition));
    throw TokenizerLoadError("Unsupported tokenizer post-processor type: " + type);
}

}  // namespace larkmoor::tokenizer

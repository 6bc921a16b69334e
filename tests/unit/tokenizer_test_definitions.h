/*
 * Builds small tokenizer.json documents in memory so that a test spells out only the sections it
 * cares about: a model goes into definition(), which fills in the rest, and load() serialises the
 * result and hands the text to Tokenizer::from_json.
 */
#pragma once
// Small inline tokenizer.json definitions for tokenizer tests.
#include <nlohmann/json.hpp>

#include <string>

#include "embed/tokenizer.h"

namespace larkmoor::tokenizer::testing {

inline nlohmann::json bpe_model(nlohmann::json vocab, nlohmann::json merges) {
    // Each inner pair starts with a string, so nlohmann::json reads the outer braces as an object
    // rather than an array of arrays.
    return {{"type", "BPE"}, {"dropout", nullptr},        {"unk_token", nullptr},
            {"vocab", std::move(vocab)}, {"merges", std::move(merges)}};
}

// A whole definition; null sections are left out as real files do with `null`.
inline nlohmann::json definition(nlohmann::json model, nlohmann::json normalizer = nullptr,
                                 nlohmann::json pre_tokenizer = nullptr, nlohmann::json post_processor = nullptr,
                                 nlohmann::json added_tokens = nlohmann::json::array()) {
    return {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", std::move(added_tokens)},
            {"normalizer", std::move(normalizer)},
            {"pre_tokenizer", std::move(pre_tokenizer)},
            {"post_processor", std::move(post_processor)},
            {"decoder", nullptr},
            {"model", std::move(model)}};
}

inline Tokenizer load(const nlohmann::json& json) { return Tokenizer::from_json(json.dump()); }

}  // namespace larkmoor::tokenizer::testing
